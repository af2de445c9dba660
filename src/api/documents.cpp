#include "api/documents.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "api/json_reader.hpp"
#include "platform/try.hpp"

namespace calderix::api {

// The records inside the documents, read by the same member rules: every
// one refuses unknown, repeated and missing required members.

json::Status read(JsonReader& r, core::WorkspaceResources& out) {
  return read_record(r, "Workspace resources",
                     {required("cpu_cores", out.cpu_cores), required("memory_mb", out.memory_mb),
                      required("disk_gb", out.disk_gb)});
}

json::Status read(JsonReader& r, core::DeploymentResources& out) {
  return read_record(r, "resources", {required("cpu_millis", out.cpu_millis), required("memory_mb", out.memory_mb)});
}

json::Status read(JsonReader& r, core::DeploymentVolume& out) {
  return read_record(r, "volume",
                     {required("id", out.id), required("mount_path", out.mount_path),
                      required("read_only", out.read_only)});
}

json::Status read(JsonReader& r, core::DeploymentServiceBinding& out) {
  return read_record(r, "service binding",
                     {required("service_id", out.service_id),
                      required("environment_variable", out.environment_variable)});
}

json::Status read(JsonReader& r, core::DeploymentConfig& out) {
  // Without "services" the Deployment binds no Service.
  return read_record(r, "config",
                     {required("name", out.name), required("resources", out.resources),
                      required("volumes", out.volumes), optional("services", out.services)});
}

json::Status read(JsonReader& r, core::BuildRecipe& out) {
  return read_record(r, "recipe", {required("context", out.context), required("dockerfile", out.dockerfile)});
}

namespace {

// A member of a tagged object held back until the whole object was read:
// its name and the text of its value.
struct Kept {
  std::string name;
  std::string_view value;
};

// Reads an object tagged by its member "kind". The tag's value is read and
// checked by read_kind when it is met; every other member is read in full
// (so that a syntax fault anywhere in the object comes first) and kept, in
// text order, for the caller to read once the kind is known.
template <class ReadKind>
json::Result<std::vector<Kept>> read_tagged(JsonReader& r, std::string_view what, ReadKind&& read_kind) {
  if (r.peek() != JsonReader::Next::Object) return std::unexpected(r.wrong_type(what));
  CALDERIX_CHECK(r.begin_object());
  std::vector<Kept> kept;
  bool kind_seen = false;
  std::string name;
  for (bool first = true;; first = false) {
    CALDERIX_TRY(more, r.next_member(first, name));
    if (!more) break;
    if (name == "kind") {
      if (kind_seen) return std::unexpected(r.data("a repeated member `kind`"));
      kind_seen = true;
      CALDERIX_CHECK(r.colon());
      CALDERIX_CHECK(read_kind(r));
      continue;
    }
    CALDERIX_CHECK(r.colon());
    CALDERIX_TRY(value, r.skip_value());
    kept.push_back(Kept{std::move(name), value});
  }
  if (!kind_seen) return std::unexpected(r.data("a missing member `kind`"));
  return kept;
}

// Reads the kept members of a tagged object as the record of `fields`.
// Their text was read once already, so only data failures are left.
json::Status read_kept(const JsonReader& outer, const std::vector<Kept>& kept, std::size_t depth,
                       std::initializer_list<Field> fields) {
  FieldSet set(fields);
  for (const Kept& member : kept) {
    JsonReader r(member.value, depth);
    CALDERIX_TRY(field, set.take(r, member.name));
    CALDERIX_CHECK(field->read(r));
    CALDERIX_CHECK(r.finish());
  }
  return set.finish(outer);
}

// The value of a "kind" member: one of `kinds`, answered by its index.
template <std::size_t N>
json::Status read_kind(JsonReader& r, const std::array<std::string_view, N>& kinds, std::size_t& out) {
  std::string text;
  CALDERIX_CHECK(r.read_string(text));
  for (std::size_t i = 0; i < N; ++i) {
    if (kinds[i] == text) {
      out = i;
      return {};
    }
  }
  return std::unexpected(r.data("an unknown kind"));
}

json::Status read_reference(JsonReader& r, Reference& out) {
  static constexpr std::array<std::string_view, 4> kinds{"default_branch", "branch", "tag", "commit"};
  std::size_t kind = 0;
  const std::size_t depth = r.depth() + 1;
  CALDERIX_TRY(kept, read_tagged(r, "a reference", [&](JsonReader& inner) { return read_kind(inner, kinds, kind); }));
  Reference reference;
  reference.kind = static_cast<Reference::Kind>(kind);
  // The default branch has no value: whatever else its object holds was
  // read and is dropped.
  if (reference.kind != Reference::Kind::DefaultBranch) {
    CALDERIX_CHECK(read_kept(r, kept, depth, {required("value", reference.value)}));
  }
  out = std::move(reference);
  return {};
}

json::Status read_source(JsonReader& r, std::optional<Source>& out) {
  if (r.peek() == JsonReader::Next::Null) {
    out.reset();
    return r.read_null();
  }
  static constexpr std::array<std::string_view, 1> kinds{"git"};
  std::size_t kind = 0;
  const std::size_t depth = r.depth() + 1;
  CALDERIX_TRY(kept, read_tagged(r, "a source", [&](JsonReader& inner) { return read_kind(inner, kinds, kind); }));
  Source source;
  CALDERIX_CHECK(read_kept(
      r, kept, depth,
      {required("repository_url", source.repository_url),
       Field{"reference", true, [&](JsonReader& inner) { return read_reference(inner, source.reference); }}}));
  out = std::move(source);
  return {};
}

// A document of one member, "desired_state", holding one of the desired
// state texts.
template <class T>
json::Result<T> decode_desired(std::string_view text) {
  return read_document<T>(text, [](JsonReader& r) -> json::Result<T> {
    T out;
    CALDERIX_CHECK(read_record(r, "a desired-state document", {required("desired_state", out.desired_state)}));
    return out;
  });
}

// Reads a document of type T whose members are listed by fields_of(out).
template <class T, class Fields>
json::Result<T> decode_record(std::string_view text, std::string_view what, Fields&& fields_of) {
  return read_document<T>(text, [&](JsonReader& r) -> json::Result<T> {
    T out{};
    CALDERIX_CHECK(fields_of(r, what, out));
    return out;
  });
}

}  // namespace

template <>
json::Result<ProjectCreate> decode<ProjectCreate>(std::string_view text) {
  return decode_record<ProjectCreate>(text, "a Project", [](JsonReader& r, std::string_view what, ProjectCreate& out) {
    // An absent source and a null one both mean none.
    return read_record(r, what,
                       {required("name", out.name),
                        Field{"source", false, [&](JsonReader& inner) { return read_source(inner, out.source); }}});
  });
}

template <>
json::Result<WorkspaceCreate> decode<WorkspaceCreate>(std::string_view text) {
  return decode_record<WorkspaceCreate>(
      text, "a Workspace", [](JsonReader& r, std::string_view what, WorkspaceCreate& out) {
        return read_record(r, what,
                           {required("name", out.name), required("resources", out.resources),
                            optional("containers_enabled", out.containers_enabled),
                            required("user_ssh_keys", out.user_ssh_keys)});
      });
}

template <>
json::Result<DeploymentCreate> decode<DeploymentCreate>(std::string_view text) {
  return read_document<DeploymentCreate>(text, [](JsonReader& r) -> json::Result<DeploymentCreate> {
    std::string name;
    std::optional<core::GitRevision> revision;
    core::BuildRecipe recipe;
    core::DeploymentConfig config;
    // A revision exists only once it passed its rule: 40 or 64 hexadecimal
    // digits, kept in lower case.
    const auto read_revision = [&](JsonReader& inner) -> json::Status {
      std::string digits;
      CALDERIX_CHECK(inner.read_string(digits));
      revision = core::GitRevision::create(digits);
      if (!revision) return std::unexpected(inner.data("not a Git revision"));
      return {};
    };
    CALDERIX_CHECK(read_record(r, "a Deployment",
                               {required("name", name), Field{"revision", true, read_revision},
                                required("recipe", recipe), required("config", config)}));
    return DeploymentCreate{std::move(name), *revision, std::move(recipe), std::move(config)};
  });
}

template <>
json::Result<ManagedServiceCreate> decode<ManagedServiceCreate>(std::string_view text) {
  return decode_record<ManagedServiceCreate>(
      text, "a Service", [](JsonReader& r, std::string_view what, ManagedServiceCreate& out) {
        return read_record(r, what,
                           {required("name", out.name), required("kind", out.kind),
                            required("major_version", out.major_version), required("resources", out.resources)});
      });
}

template <>
json::Result<DesiredState> decode<DesiredState>(std::string_view text) {
  return decode_desired<DesiredState>(text);
}

template <>
json::Result<DeploymentDesired> decode<DeploymentDesired>(std::string_view text) {
  return decode_desired<DeploymentDesired>(text);
}

template <>
json::Result<ManagedServiceDesired> decode<ManagedServiceDesired>(std::string_view text) {
  return decode_desired<ManagedServiceDesired>(text);
}

template <>
json::Result<DeviceKeyRegister> decode<DeviceKeyRegister>(std::string_view text) {
  return decode_record<DeviceKeyRegister>(
      text, "a device key", [](JsonReader& r, std::string_view what, DeviceKeyRegister& out) {
        return read_record(r, what, {required("name", out.name), required("public_key", out.public_key)});
      });
}

template <>
json::Result<Retry> decode<Retry>(std::string_view text) {
  // The empty object and nothing else: any member is unknown.
  return decode_record<Retry>(text, "an empty object",
                              [](JsonReader& r, std::string_view what, Retry&) { return read_record(r, what, {}); });
}

}  // namespace calderix::api
