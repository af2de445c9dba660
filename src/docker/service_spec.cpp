/*
 * Derives from a request and the node's id the full description of a PostgreSQL or Redis
 * container, and compares inspected Docker objects with that same description. create_body
 * assembles image, labels, environment, health check, mount and limits into the create request;
 * verify_container calls the same helpers again and matches their results against the inspect
 * answer. A change to a value that verification compares therefore alters both sides at once, and
 * containers created before it are reported as conflicts. redis_config stands apart and packs the
 * server's configuration as a tar archive in memory. No mutable state is shared, so the functions
 * need no particular call order.
 */
#include "docker/service_spec.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/try.hpp"
#include "platform/crypto.hpp"
#include "docker/objects.hpp"

namespace calderix::docker {

namespace json = platform::json;

namespace {

// verify_container compares this text with the image name stored in the container, so another tag
// turns existing containers into conflicts. The major version also appears in PGDATA, in
// environment, and has to stay in step with it.
constexpr std::string_view postgres_image = "postgres:18-alpine";
constexpr std::string_view redis_image = "redis:8-alpine";

// In microseconds, so 100 ms. The quota is cpu_millis * 100: 1000 millis give 100000, one full CPU
// per period, and 1500 give 150000, one and a half.
constexpr std::int64_t cpu_period = 100000;
constexpr std::int64_t pids_limit = 256;
// Given back after CapDrop removes ALL: enough for a process starting as root to take over files
// on the data volume and switch to another user. The names must stay distinct, because
// verify_container proves equality by list size plus membership.
constexpr std::array<std::string_view, 5> added_capabilities{"CHOWN", "DAC_OVERRIDE", "FOWNER", "SETGID", "SETUID"};
constexpr std::string_view no_new_privileges = "no-new-privileges:true";

constexpr std::string_view identity_conflict = "managed service container identity/configuration";
constexpr std::string_view isolation_conflict = "managed service isolation/limits/volume";

constexpr std::int64_t seconds_ns(std::int64_t s) { return s * 1000000000; }

bool is_redis(const runtime::ManagedServiceRequest& request) {
  return request.config.kind == core::ManagedServiceKind::Redis;
}

json::Value strings(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

// --- reading inspect answers -------------------------------------------------

// Present and not null.
const json::Value* present(const json::Value* v) { return v && !v->is_null() ? v : nullptr; }

// A missing value or one of another type counts as a mismatch, so callers can pass the result of
// member straight in without testing it first.
bool string_equals(const json::Value* v, std::string_view expected) {
  const std::string* s = v ? v->if_string() : nullptr;
  return s && *s == expected;
}

// A parsed number may be held signed or unsigned, so both forms are tried. The sign test comes
// before the cast because -1 would otherwise turn into 18446744073709551615 and could equal a huge
// unsigned value. A number held in any other form never matches.
bool integer_equals(const json::Value* v, std::int64_t expected) {
  if (!v) return false;
  if (const auto* i = std::get_if<std::int64_t>(&v->data)) return *i == expected;
  if (const auto* u = std::get_if<std::uint64_t>(&v->data)) {
    return expected >= 0 && *u == static_cast<std::uint64_t>(expected);
  }
  return false;
}

bool is_true(const json::Value* v) {
  const bool* b = v ? std::get_if<bool>(&v->data) : nullptr;
  return b && *b;
}

// Not the negation of is_true: a missing or non-boolean value is neither. Privileged must
// therefore be reported as false, while PublishAllPorts also passes when it is absent.
bool is_false(const json::Value* v) {
  const bool* b = v ? std::get_if<bool>(&v->data) : nullptr;
  return b && !*b;
}

// Absent, null, or an empty list or object.
bool absent_or_empty(const json::Value* v) {
  if (!present(v)) return true;
  if (const auto* a = v->if_array()) return a->empty();
  if (const auto* o = v->if_object()) return o->empty();
  // A scalar is not a shape expected here; treating it as not empty makes the verification fail
  // instead of ignoring it.
  return false;
}

// Other entries in the list are ignored, so a caller that needs an exact set has to check the size
// as well.
bool list_contains(const json::Value* v, std::string_view entry) {
  const json::Array* a = v ? v->if_array() : nullptr;
  if (!a) return false;
  for (const auto& item : *a) {
    if (string_equals(&item, entry)) return true;
  }
  return false;
}

}  // namespace

// Kind and version are matched as a pair: PostgreSQL 18 passes, PostgreSQL 8 does not. The
// returned view points at a constant with static lifetime, so it may outlive the configuration
// passed in.
std::expected<std::string_view, DockerError> managed_service_image(const core::ManagedServiceConfig& config) {
  if (config.kind == core::ManagedServiceKind::Postgres && config.major_version == 18) return postgres_image;
  if (config.kind == core::ManagedServiceKind::Redis && config.major_version == 8) return redis_image;
  return std::unexpected(DockerError::invalid_config("unsupported managed service image"));
}

std::expected<std::int64_t, DockerError> managed_service_memory_bytes(const core::ManagedServiceConfig& config) {
  // The largest megabyte count whose byte value still fits, 2^43 - 1. Checking before the shift
  // keeps the result from wrapping to a small or negative limit. For example, 512 MB passes and
  // becomes 536870912 bytes.
  constexpr std::uint64_t most_mb = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) >> 20;
  if (config.resources.memory_mb > most_mb) {
    return std::unexpected(DockerError::invalid_config("managed service memory"));
  }
  return static_cast<std::int64_t>(config.resources.memory_mb << 20);
}

// The three values go into one array in a fixed order, and the text is hashed byte for byte.
// Reordering them or changing how the configuration is written gives every request a new digest,
// and since labels stores the digest on the container, existing ones would no longer match.
std::expected<std::string, DockerError> managed_service_digest(const runtime::ManagedServiceRequest& request) {
  std::string text;
  text.reserve(128);
  json::Writer w(text);
  w.begin_array();
  write_json(w, request.service_id);
  write_json(w, request.project_id);
  write_json(w, request.config);
  w.end_array();
  if (!w.ok()) return std::unexpected(DockerError::invalid_output("managed service digest"));
  return platform::crypto::sha256_hex(text);
}

// Builds header, file and padding in memory. The fixed text takes 56 bytes, so a 32-character
// password gives an 88-byte file: 512 bytes of header, 88 of content, 424 of padding and 1024 of
// end marker make 2048. The result holds the password in plain text.
std::expected<std::string, DockerError> redis_config(const runtime::ServiceSecret& password) {
  const std::string file = "requirepass " + password.text() + "\nappendonly yes\nappenddirname appendonlydir\n";

  // One GNU tar header: the ustar layout with the GNU magic "ustar  \0".
  std::array<char, 512> header{};
  // Copies without a bounds check or a terminator. Offsets and lengths are the caller's
  // responsibility, and unused bytes of a field keep the zeros the header started with.
  auto put = [&header](std::size_t offset, std::string_view text) {
    std::memcpy(header.data() + offset, text.data(), text.size());
  };
  // A numeric field: zero-padded octal filling all but the last byte, which
  // stays NUL.
  auto put_octal = [&header](std::size_t offset, std::size_t width, std::uint64_t value) -> bool {
    char digits[32];
    const int n = std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1),
                                static_cast<unsigned long long>(value));
    // snprintf returns the length it needed, so a value with too many octal digits gives a larger
    // n and is refused rather than cut short. With width 12, a size of 88 is written as
    // 00000000130; with width 8, mode 0444 becomes 0000444.
    if (n != static_cast<int>(width - 1)) return false;
    std::memcpy(header.data() + offset, digits, width - 1);
    return true;
  };
  put(0, "calderix.conf");
  bool ok = put_octal(100, 8, 0444);
  ok = ok && put_octal(108, 8, 0);              // uid
  ok = ok && put_octal(116, 8, 0);              // gid
  ok = ok && put_octal(124, 12, file.size());   // size
  ok = ok && put_octal(136, 12, 0);             // mtime
  // The type byte (156) stays 0: a regular file. Link name, user and group
  // names and device numbers stay empty.
  put(257, std::string_view("ustar  \0", 8));
  if (!ok) return std::unexpected(DockerError::invalid_output("Redis configuration archive"));

  // The checksum counts its own field as eight spaces and is written as six
  // octal digits, a NUL and a space.
  put(148, "        ");
  // Every other field must be in place by now, since a later change would invalidate the sum.
  // Bytes are added as unsigned because char may be signed. The total is at most 512 * 255 =
  // 130560, which fits in six octal digits.
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum & 0777777u);
  std::memcpy(header.data() + 148, checksum, 6);
  header[154] = '\0';
  header[155] = ' ';

  std::string archive(header.data(), header.size());
  archive += file;
  // The outer remainder matters when the file is an exact multiple of 512: the inner expression is
  // then 512, and without it a whole block of zeros would be added.
  archive.append((512 - file.size() % 512) % 512, '\0');
  archive.append(1024, '\0');  // the end-of-archive marker
  return archive;
}

// Used both to create the container and to recognise it. The Redis variable is read by the health
// check, while the PostgreSQL ones are read by the image and the health check. PGDATA lies below
// the mount target /var/lib/postgresql, which puts the database files on the data volume.
std::vector<std::string> ManagedServiceSpec::environment(const runtime::ManagedServiceRequest& request) const {
  const std::string& password = request.password.text();
  if (is_redis(request)) return {"CALDERIX_REDIS_PASSWORD=" + password};
  return {"POSTGRES_USER=" + request.username, "POSTGRES_PASSWORD=" + password, "POSTGRES_DB=" + request.database,
          "PGDATA=/var/lib/postgresql/18/docker"};
}

// verify_container requires every one of these entries, so adding or renaming a key makes existing
// containers conflicts. It fails only when the digest cannot be computed.
std::expected<std::map<std::string, std::string>, DockerError> ManagedServiceSpec::labels(
    const runtime::ManagedServiceRequest& request) const {
  CALDERIX_TRY(digest, managed_service_digest(request));
  return std::map<std::string, std::string>{
      {std::string(label::node), node_id_.to_string()},
      {std::string(label::project), request.project_id.to_string()},
      {"io.calderix.service-id", request.service_id.to_string()},
      {std::string(label::role), "managed-service"},
      {"io.calderix.kind", std::string(json::name_of(request.config.kind))},
      {std::string(label::request), std::move(digest)},
  };
}

// Exactly one mount, on which verify_container relies: it demands a single entry and compares it
// with the first one here. A second mount would need changes there too.
std::vector<ServiceMount> ManagedServiceSpec::mounts(const runtime::ManagedServiceRequest& request) const {
  return {ServiceMount{"volume", volume_name(request.project_id, request.config.data_volume),
                       is_redis(request) ? "/data" : "/var/lib/postgresql", false}};
}

ServiceHealthConfig ManagedServiceSpec::health_config(const runtime::ManagedServiceRequest& request) const {
  // The commands name the variables and let the container's shell expand
  // them, so the password never appears in the health-check settings.
  std::string command =
      is_redis(request)
          ? R"(REDISCLI_AUTH="$CALDERIX_REDIS_PASSWORD" redis-cli PING | grep -qx PONG)"
          : R"(PGPASSWORD="$POSTGRES_PASSWORD" psql -U "$POSTGRES_USER" -d "$POSTGRES_DB" -c 'SELECT 1' >/dev/null)";
  // The values are positional: probe every 2 s, 5 s timeout, 30 retries, 20 s start period with
  // probes every 1 s. For Redis the pipeline's status is that of grep, so an error reply fails
  // even if redis-cli itself exits with zero. verify_container compares the command but not the
  // timings, so only a changed command affects existing containers.
  return ServiceHealthConfig{{"CMD-SHELL", std::move(command)}, seconds_ns(2), seconds_ns(5), 30, seconds_ns(20),
                             seconds_ns(1)};
}

// Fails before any JSON is built if the memory size, the image or the digest is unusable. Fields
// that verify_container compares must be changed there as well, unless both sides take them from a
// shared helper or constant.
std::expected<json::Value, DockerError> ManagedServiceSpec::create_body(
    const runtime::ManagedServiceRequest& request) const {
  CALDERIX_TRY(memory, managed_service_memory_bytes(request.config));
  CALDERIX_TRY(image, managed_service_image(request.config));
  CALDERIX_TRY(label_map, labels(request));

  json::Object label_object;
  for (auto& [key, value] : label_map) label_object.push_back({key, json::Value(value)});

  const ServiceHealthConfig health = health_config(request);
  json::Object healthcheck{
      {"Test", strings(health.test)},
      {"Interval", json::Value(health.interval)},
      {"Timeout", json::Value(health.timeout)},
      {"Retries", json::Value(health.retries)},
      {"StartPeriod", json::Value(health.start_period)},
      {"StartInterval", json::Value(health.start_interval)},
  };

  json::Array mount_list;
  for (const auto& m : mounts(request)) {
    mount_list.emplace_back(json::Object{{"Type", json::Value(m.type)},
                                         {"Source", json::Value(m.source)},
                                         {"Target", json::Value(m.target)},
                                         {"ReadOnly", json::Value(m.read_only)}});
  }
  json::Array cap_add;
  for (auto cap : added_capabilities) cap_add.emplace_back(std::string(cap));

  // MemorySwap is the total of memory and swap, so setting it equal to Memory leaves the container
  // no swap. No ports are published: the Service is reached through the Project network alone, and
  // verify_container rejects a container with port bindings.
  json::Object host{
      {"Memory", json::Value(memory)},
      {"MemorySwap", json::Value(memory)},
      {"CpuPeriod", json::Value(cpu_period)},
      {"CpuQuota", json::Value(static_cast<std::int64_t>(request.config.resources.cpu_millis) * 100)},
      {"PidsLimit", json::Value(pids_limit)},
      {"NetworkMode", json::Value(network_name(request.project_id))},
      {"Mounts", json::Value(std::move(mount_list))},
      {"CapDrop", json::Value(json::Array{json::Value("ALL")})},
      {"CapAdd", json::Value(std::move(cap_add))},
      {"SecurityOpt", json::Value(json::Array{json::Value(std::string(no_new_privileges))})},
      {"Privileged", json::Value(false)},
  };

  json::Object body;
  body.push_back({"Image", json::Value(std::string(image))});
  body.push_back({"Env", strings(environment(request))});
  // The path joins the directory /run with the entry name redis_config writes, so both must change
  // together. PostgreSQL keeps the image's own command.
  if (is_redis(request)) {
    body.push_back({"Cmd", json::Value(json::Array{json::Value("redis-server"), json::Value("/run/calderix.conf")})});
  }
  body.push_back({"Labels", json::Value(std::move(label_object))});
  body.push_back({"Healthcheck", json::Value(std::move(healthcheck))});
  body.push_back({"HostConfig", json::Value(std::move(host))});
  return json::Value(std::move(body));
}

// Checks in two stages, identity first and isolation second, each with its own conflict text, so
// the message tells which half differed. A missing Config or HostConfig is InvalidOutput instead:
// the answer cannot be judged, which says nothing about who owns the container.
std::expected<void, DockerError> ManagedServiceSpec::verify_container(const runtime::ManagedServiceRequest& request,
                                                                      const json::Value& container) const {
  CALDERIX_TRY(expected_labels, labels(request));
  CALDERIX_TRY(image, managed_service_image(request.config));

  const json::Value* config = present(member(container, "Config"));
  if (!config) return std::unexpected(DockerError::invalid_output("managed service container config"));

  // Identity: who made it, from what, for which request and credentials.
  bool identity = string_equals(member(container, "Name"), "/" + service_container_name(request.service_id)) &&
                  string_equals(member(*config, "Image"), image);
  // Only the expected labels and variables are looked up. Extra ones are accepted, because an
  // image contributes its own, such as PATH.
  const json::Value* labels_found = present(member(*config, "Labels"));
  for (const auto& [key, value] : expected_labels) {
    identity = identity && has_label(labels_found, key, value);
  }
  const json::Value* env = member(*config, "Env");
  for (const auto& entry : environment(request)) {
    identity = identity && list_contains(env, entry);
  }
  const json::Value* test = member(*config, {"Healthcheck", "Test"});
  const json::Array* test_list = test ? test->if_array() : nullptr;
  const std::vector<std::string> expected_test = health_config(request).test;
  identity = identity && test_list && test_list->size() == expected_test.size();
  // The identity test in the condition protects the indexing: it holds only if the list exists and
  // has the expected length. It also stops the loop at the first difference, so a later match
  // cannot overwrite a failure.
  for (std::size_t i = 0; identity && i < expected_test.size(); ++i) {
    identity = string_equals(&(*test_list)[i], expected_test[i]);
  }
  if (!identity) return std::unexpected(DockerError::conflict(identity_conflict));

  const json::Value* host = present(member(container, "HostConfig"));
  if (!host) return std::unexpected(DockerError::invalid_output("managed service host config"));
  CALDERIX_TRY(memory, managed_service_memory_bytes(request.config));

  // Isolation, limits and the data volume.
  const std::string network = network_name(request.project_id);
  const auto field = [host](std::string_view key) { return member(*host, key); };
  // Limits are compared with the numbers create_body sends: 512 MB and 1500 millis must read back
  // as 536870912 for both memory fields and 150000 for the quota. Binds must be empty because such
  // mounts are listed apart from Mounts and would escape the check below.
  bool isolated = integer_equals(field("Memory"), memory) && integer_equals(field("MemorySwap"), memory) &&
                  integer_equals(field("CpuPeriod"), cpu_period) &&
                  integer_equals(field("CpuQuota"),
                                 static_cast<std::int64_t>(request.config.resources.cpu_millis) * 100) &&
                  integer_equals(field("PidsLimit"), pids_limit) && is_false(field("Privileged")) &&
                  string_equals(field("NetworkMode"), network) && absent_or_empty(field("PortBindings")) &&
                  !is_true(field("PublishAllPorts")) && absent_or_empty(field("Binds")) &&
                  list_contains(field("CapDrop"), "ALL") &&
                  list_contains(field("SecurityOpt"), no_new_privileges);

  const json::Value* cap_add = field("CapAdd");
  const json::Array* caps = cap_add ? cap_add->if_array() : nullptr;
  // Five distinct names all found in a list of exactly five means the same set in whatever order,
  // with no additional capability granted.
  isolated = isolated && caps && caps->size() == added_capabilities.size();
  for (auto cap : added_capabilities) isolated = isolated && list_contains(cap_add, cap);

  // NetworkMode records only the network chosen at creation. The container can be attached to more
  // networks later, so the actual attachments must be exactly the Project network.
  const json::Value* networks = member(container, {"NetworkSettings", "Networks"});
  const json::Object* attached = networks ? networks->if_object() : nullptr;
  isolated = isolated && attached && attached->size() == 1 && attached->front().key == network;

  const json::Value* mount_value = field("Mounts");
  const json::Array* mount_list = mount_value ? mount_value->if_array() : nullptr;
  const std::vector<ServiceMount> expected_mounts = mounts(request);
  isolated = isolated && mount_list && mount_list->size() == 1;
  // Only here is the list known to exist and hold one element, which makes front() valid. A
  // missing ReadOnly reads as not read-only and so matches the expected false.
  if (isolated) {
    const json::Value& found = mount_list->front();
    const ServiceMount& want = expected_mounts.front();
    // The expected mount sets all three, so each must be present and equal.
    isolated = string_equals(member(found, "Type"), want.type) &&
               string_equals(member(found, "Source"), want.source) &&
               string_equals(member(found, "Target"), want.target) &&
               is_true(member(found, "ReadOnly")) == want.read_only;
  }
  if (!isolated) return std::unexpected(DockerError::conflict(isolation_conflict));
  return {};
}

// Ownership is tied to this node, the Project and the configured volume name, the same name mounts
// turns into the mount source. Any difference is a conflict, with no hint as to which part
// differed.
std::expected<void, DockerError> ManagedServiceSpec::verify_volume(const runtime::ManagedServiceRequest& request,
                                                                   const json::Value& name, const json::Value& driver,
                                                                   const json::Value& options,
                                                                   const json::Value& labels) const {
  if (!volume_matches(name, driver, options, labels, node_id_, request.project_id, request.config.data_volume)) {
    return std::unexpected(DockerError::conflict("managed service data volume ownership/configuration"));
  }
  return {};
}

// Takes the Project rather than a request, because the network belongs to the Project and does not
// depend on a single Service's configuration.
std::expected<void, DockerError> ManagedServiceSpec::verify_network(const json::Value& network,
                                                                    const core::ProjectId& project) const {
  if (!network_matches(network, node_id_, project)) {
    return std::unexpected(DockerError::conflict("managed service Project network ownership/configuration"));
  }
  return {};
}

}  // namespace calderix::docker
