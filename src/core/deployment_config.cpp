/*
 * Checks the documents that describe a Deployment and turns them to and from JSON. Reading and
 * checking are separate steps: a reader settles only the shape of a document, and validate() then
 * judges the values, so a freshly read record still has to be validated.
 * DeploymentConfig::validate() runs the checks of its parts and adds those between entries, while
 * BuildSpec::validate() ends with its recipe. Mount paths and repository paths share one rule for
 * their components.
 */
#include "core/deployment_config.hpp"

#include <cstddef>

#include "platform/text.hpp"
#include "platform/try.hpp"

namespace calderix::core {

namespace {

// These bounds count bytes, so a name with multi-byte characters reaches its limit with fewer
// characters.
constexpr std::size_t max_name_bytes = 63;
constexpr std::size_t max_path_bytes = 1024;
constexpr std::size_t max_environment_variable_bytes = 128;

// Every slash-separated component is a real name: not empty, ".", or "..".
bool has_plain_components(std::string_view path) {
  // Each pass checks the text up to the next slash, then drops both. "a/b" passes as "a" and "b";
  // "a//b" and "a/" fail on an empty component, as does an empty path.
  while (true) {
    std::size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    path.remove_prefix(slash + 1);
  }
}

bool is_upper_or_underscore(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }


// One mount path lies inside the other: it continues the other at a slash.
bool nested(std::string_view outer, std::string_view inner) {
  // The size test comes first so that inner[outer.size()] exists. "/data" contains "/data/logs"
  // but not "/database", where the byte after the prefix is "b".
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

// One volume may not be mounted twice, even at unrelated paths. Nesting is tried both ways because
// either mount may be the outer one.
bool mounts_clash(const DeploymentVolume& a, const DeploymentVolume& b) {
  return a.id == b.id || a.mount_path == b.mount_path || nested(a.mount_path, b.mount_path) ||
         nested(b.mount_path, a.mount_path);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_environment_variable_name(std::string_view name) {
  if (name.empty() || name.size() > max_environment_variable_bytes ||
      !is_upper_or_underscore(name.front())) {
    return false;
  }
  for (char c : name.substr(1)) {
    if (!is_upper_or_underscore(c) && !(c >= '0' && c <= '9')) {
      return false;
    }
  }
  return true;
}

std::expected<void, std::string_view> DeploymentResources::validate() const {
  if (cpu_millis < min_cpu_millis || cpu_millis > max_cpu_millis || memory_mb < min_memory_mb ||
      memory_mb > max_memory_mb) {
    return std::unexpected("CPU/memory limits");
  }
  return {};
}

std::expected<void, std::string_view> DeploymentResources::validate_new() const {
  // validate() has already settled the upper bounds and the memory; only the CPU minimum is raised
  // here, so 5 millis pass validate() and fail this check.
  CALDERIX_CHECK(validate());
  if (cpu_millis < least_runnable_cpu_millis) return std::unexpected("CPU/memory limits");
  return {};
}

std::expected<void, std::string_view> DeploymentVolume::validate() const {
  static constexpr std::string_view label = "managed volume mount";
  std::string_view path = mount_path;
  // The length tests run first, so front() and substr(1) have at least two bytes to work on. "/"
  // alone is refused, "/data" is checked as "data", and "/data/" fails on the empty component
  // after its last slash.
  if (id.is_nil() || path.size() > max_path_bytes || path.size() < 2 || path.front() != '/' ||
      path.find('\\') != std::string_view::npos || platform::text::has_control_character(path) ||
      !has_plain_components(path.substr(1))) {
    return std::unexpected(label);
  }
  return {};
}

std::expected<void, std::string_view> DeploymentConfig::validate() const {
  if (name.size() > max_name_bytes || platform::text::is_blank(name) || platform::text::has_control_character(name)) {
    return std::unexpected("name");
  }
  CALDERIX_CHECK(resources.validate());
  // Bounding the counts before the pairwise loops below keeps each of them to at most 120 pairs.
  // The labels spell out the number, so they must change together with the constants.
  if (volumes.size() > max_volumes) {
    return std::unexpected("at most 16 volumes");
  }
  if (services.size() > max_services) {
    return std::unexpected("at most 16 services");
  }
  for (std::size_t i = 0; i < services.size(); ++i) {
    const auto& binding = services[i];
    if (binding.service_id.is_nil() || !is_environment_variable_name(binding.environment_variable)) {
      return std::unexpected("service binding environment variable");
    }
    for (std::size_t j = 0; j < i; ++j) {
      // Either half repeated is a duplicate: one service under two variables, or two services
      // under one variable.
      if (services[j].service_id == binding.service_id ||
          services[j].environment_variable == binding.environment_variable) {
        return std::unexpected("duplicate service binding");
      }
    }
  }
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    // Validating a volume before comparing it means mounts_clash() sees plain paths only. With no
    // "..", doubled or trailing slashes left, comparing the text is enough to find an overlap.
    CALDERIX_CHECK(volumes[i].validate());
    for (std::size_t j = 0; j < i; ++j) {
      if (mounts_clash(volumes[j], volumes[i])) {
        return std::unexpected("duplicate/overlapping mounts");
      }
    }
  }
  return {};
}

bool is_repository_relative(std::string_view path) {
  return !path.empty() && path.size() <= max_path_bytes && path.front() != '/' &&
         path.find_first_of("\\:") == std::string_view::npos && !platform::text::has_control_character(path) &&
         has_plain_components(path);
}

std::expected<void, std::string_view> BuildRecipe::validate() const {
  // "." needs its own test because is_repository_relative() refuses it as a component. The
  // Dockerfile has to name a file, so it gets no such exception.
  if ((context != "." && !is_repository_relative(context)) || !is_repository_relative(dockerfile)) {
    return std::unexpected("repository-relative build paths");
  }
  return {};
}

std::expected<void, std::string_view> BuildSpec::validate() const {
  if (platform::text::is_blank(source.repository_url)) {
    return std::unexpected("Git source");
  }
  // The two are compared only when a commit was asked for. Letter case does not matter, but the
  // lengths must agree, so an abbreviated commit does not match a full revision.
  if (source.reference.kind == GitReference::Kind::Commit &&
      !equal_ignoring_ascii_case(revision.text(), source.reference.value)) {
    return std::unexpected("captured revision conflicts with requested commit");
  }
  return recipe.validate();
}

// ---------------------------------------------------------------------------

void write_json(platform::json::Writer& w, const DeploymentResources& r) {
  // Member names and their order, here and in the writers below, go into the stored and hashed
  // text: renaming or reordering them changes the hash of an unchanged value.
  w.begin_object();
  platform::json::write_member(w, "cpu_millis", r.cpu_millis);
  platform::json::write_member(w, "memory_mb", r.memory_mb);
  w.end_object();
}

platform::json::Status read(const platform::json::Value& v, DeploymentResources& out) {
  // Reading into a local record and assigning it only on success leaves out as it was when a
  // member is missing, wrong or unknown. The readers below that fill a local do the same.
  DeploymentResources r;
  auto st = platform::json::read_object(v, "DeploymentResources", platform::json::Unknown::Refuse,
                              {platform::json::required("cpu_millis", r.cpu_millis),
                               platform::json::required("memory_mb", r.memory_mb)});
  if (st) out = r;
  return st;
}

void write_json(platform::json::Writer& w, const DeploymentVolume& v) {
  w.begin_object();
  platform::json::write_member(w, "id", v.id);
  platform::json::write_member(w, "mount_path", v.mount_path);
  platform::json::write_member(w, "read_only", v.read_only);
  w.end_object();
}

platform::json::Status read(const platform::json::Value& v, DeploymentVolume& out) {
  DeploymentVolume d;
  auto st = platform::json::read_object(v, "DeploymentVolume", platform::json::Unknown::Refuse,
                              {platform::json::required("id", d.id), platform::json::required("mount_path", d.mount_path),
                               platform::json::required("read_only", d.read_only)});
  if (st) out = std::move(d);
  return st;
}

void write_json(platform::json::Writer& w, const DeploymentServiceBinding& b) {
  w.begin_object();
  platform::json::write_member(w, "service_id", b.service_id);
  platform::json::write_member(w, "environment_variable", b.environment_variable);
  w.end_object();
}

platform::json::Status read(const platform::json::Value& v, DeploymentServiceBinding& out) {
  DeploymentServiceBinding b;
  auto st = platform::json::read_object(v, "DeploymentServiceBinding", platform::json::Unknown::Refuse,
                              {platform::json::required("service_id", b.service_id),
                               platform::json::required("environment_variable", b.environment_variable)});
  if (st) out = std::move(b);
  return st;
}

void write_json(platform::json::Writer& w, const DeploymentConfig& c) {
  w.begin_object();
  platform::json::write_member(w, "name", c.name);
  platform::json::write_member(w, "resources", c.resources);
  platform::json::write_member(w, "volumes", c.volumes);
  platform::json::write_member(w, "services", c.services);
  w.end_object();
}

platform::json::Status read(const platform::json::Value& v, DeploymentConfig& out) {
  DeploymentConfig c;
  // "services" is the one optional member, so a document without it is still accepted; the writer
  // above names it every time.
  auto st = platform::json::read_object(v, "DeploymentConfig", platform::json::Unknown::Refuse,
                              {platform::json::required("name", c.name), platform::json::required("resources", c.resources),
                               platform::json::required("volumes", c.volumes),
                               platform::json::optional("services", c.services)});
  if (st) out = std::move(c);
  return st;
}

void write_json(platform::json::Writer& w, const BuildRecipe& r) {
  w.begin_object();
  platform::json::write_member(w, "context", r.context);
  platform::json::write_member(w, "dockerfile", r.dockerfile);
  w.end_object();
}

platform::json::Status read(const platform::json::Value& v, BuildRecipe& out) {
  BuildRecipe r;
  auto st = platform::json::read_object(v, "BuildRecipe", platform::json::Unknown::Refuse,
                              {platform::json::required("context", r.context),
                               platform::json::required("dockerfile", r.dockerfile)});
  if (st) out = std::move(r);
  return st;
}

void write_json(platform::json::Writer& w, const BuildSpec& s) {
  w.begin_object();
  platform::json::write_member(w, "source", s.source);
  platform::json::write_member(w, "revision", s.revision);
  platform::json::write_member(w, "recipe", s.recipe);
  w.end_object();
}

platform::json::Result<BuildSpec> read_new(const platform::json::Value& v, std::type_identity<BuildSpec>) {
  GitSource source;
  std::optional<GitRevision> revision;
  BuildRecipe recipe;
  // The revision waits in an optional because it has no empty value to start from. A failed read
  // returns here, so *revision is present when it is moved out below.
  CALDERIX_CHECK(platform::json::read_object(
      v, "BuildSpec", platform::json::Unknown::Refuse,
      {platform::json::required("source", source), platform::json::required_value("revision", revision),
       platform::json::required("recipe", recipe)}));
  return BuildSpec{std::move(source), std::move(*revision), std::move(recipe)};
}

platform::json::Status read(const platform::json::Value& v, BuildSpec& out) { return platform::json::read_into(v, out); }

}  // namespace calderix::core
