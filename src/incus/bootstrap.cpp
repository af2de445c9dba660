/*
 * Prepares an Incus host for one node and yields the fingerprint of the virtual machine image to
 * use. prepare_with drives it: it validates the record, checks the host and the storage directory,
 * then has the pool, network and project created or found, and last settles the image. What is
 * created carries the record's id, and whatever is found must carry the same id and the expected
 * settings, so a repeated run verifies earlier work instead of redoing it. The tasks share no
 * state; each gets its own client and record by value, and the first error ends the run.
 */
#include "incus/bootstrap.hpp"
#include "incus/members.hpp"

#include <dirent.h>

#include <array>
#include <cerrno>

#include "platform/event_loops.hpp"
#include "platform/try.hpp"

namespace calderix::incus::bootstrap {
namespace {

namespace json = platform::json;

// Gives a bare std::unexpected, which converts to the result type of each caller whatever its
// value type is.
std::unexpected<BootstrapError> conflict(std::string_view kind) {
  return std::unexpected(BootstrapError::conflict(kind));
}

// Keeps the members in the order given and does not look for duplicate keys. Values are copied,
// since the elements of an initializer list are const.
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object out;
  out.reserve(members.size());
  for (const auto& [key, value] : members) out.push_back(json::Member{std::string(key), value});
  return json::Value(std::move(out));
}

// A missing member and one that is not a string both count as a mismatch, so callers can pass the
// result of member() without checking it.
bool is_text(const json::Value* value, std::string_view expected) {
  const auto* text = value ? value->if_string() : nullptr;
  return text && *text == expected;
}

// Incus keeps configuration values as strings, so a flag is compared with the text "true" and not
// with a JSON boolean.
bool config_is(const json::Value& description, std::string_view key, std::string_view expected) {
  const auto* config = member(description, "config");
  return config && is_text(member(*config, key), expected);
}

// Digits only, at most `max`; none otherwise.
std::optional<unsigned> decimal(std::string_view text, unsigned max) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value cannot overflow on long input: with a maximum of 255
    // it never passes 2559. "256" goes 2, 25, 256 and is refused. Leading zeros are accepted here.
    if (value > max) return std::nullopt;
  }
  return value;
}

bool is_ipv4_address(std::string_view text) {
  for (int octet = 0; octet < 4; ++octet) {
    const auto dot = text.find('.');
    const bool last = octet == 3;
    // The first three pieces must end at a dot and the fourth must not contain one. "10.0.0" fails
    // at the third piece and "1.2.3.4.5" at the fourth.
    if (last != (dot == std::string_view::npos)) return false;
    const std::string_view piece = last ? text : text.substr(0, dot);
    // A leading zero would read as octal elsewhere: refused.
    if (piece.size() > 3 || (piece.size() > 1 && piece.front() == '0') || !decimal(piece, 255)) return false;
    if (!last) text.remove_prefix(dot + 1);
  }
  return true;
}

// Whether the directory has any entry; an entry that cannot be read counts
// as one. None when it cannot be opened for listing.
std::optional<bool> has_entries(const std::filesystem::path& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return std::nullopt;
  bool found = false;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      found = errno != 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// What ensure needs for one resource: `kind` labels errors and selects the checks in
// verify_resource, `collection` is the part of the API path. Both are views, so their text must
// outlive the task.
struct Resource {
  std::string_view kind;
  std::string_view collection;
  std::string name;
  json::Value body;
};

// Looks the resource up, creates it if it is absent, then reads it again and verifies that answer.
// The parameters are values because a coroutine may be suspended long after its caller's
// temporaries are gone.
platform::Task<std::expected<void, BootstrapError>> ensure(IncusClient client, NodeBootstrap record, Resource resource) {
  const std::string path = "/1.0/" + std::string(resource.collection) + "/" + resource.name;
  auto looking = lookup(client, path, resource.kind);
  CALDERIX_CO_TRY(found, co_await std::move(looking));
  if (!found) {
    auto creating = client.mutate(Method::Post, "/1.0/" + std::string(resource.collection), std::move(resource.body));
    auto created = co_await std::move(creating);
    // Made in the meantime by someone else: read and verified below like
    // any existing resource.
    if (!created && !created.error().is_api(409)) {
      co_return std::unexpected(BootstrapError::request(resource.kind, std::move(created.error())));
    }
  }
  // Read again in both cases, so that a new resource is judged by what Incus stored and not by
  // what was sent.
  auto reading = lookup(client, path, resource.kind);
  CALDERIX_CO_TRY(fresh, co_await std::move(reading));
  // Gone again between creation and this read: somebody else is changing it, so it is a conflict.
  if (!fresh) co_return conflict(resource.kind);
  co_return verify_resource(record, resource.kind, resource.name, *fresh);
}

// The host must trust the daemon, run virtual machines with cloud-init and
// be x86_64; its architecture is the one the image must have.
std::expected<std::string, BootstrapError> check_host(const json::Value& server) {
  const auto prerequisites = std::unexpected(BootstrapError::prerequisites());
  // Incus answers this request for clients it does not trust as well, so a successful answer alone
  // proves nothing.
  if (!is_text(member(server, "auth"), "trusted")) return prerequisites;
  const auto* extensions_value = member(server, "api_extensions");
  const auto* extensions = extensions_value ? extensions_value->if_array() : nullptr;
  if (!extensions || extensions->empty()) return prerequisites;
  // Both extensions are required; a missing one ends the check whatever the other says.
  for (std::string_view required : {"virtual-machines", "cloud_init"}) {
    bool present = false;
    for (const auto& e : *extensions) present = present || is_text(&e, required);
    if (!present) return prerequisites;
  }
  const auto* environment = member(server, "environment");
  const auto* architecture_value = environment ? member(*environment, "kernel_architecture") : nullptr;
  const auto* architecture = architecture_value ? architecture_value->if_string() : nullptr;
  if (!architecture || *architecture != "x86_64") return prerequisites;
  // Returned so that prepare_with can compare it with the architecture of the image.
  return *architecture;
}

// A recorded storage directory that is not empty must already back the
// pool: an earlier run handed it over. Anything else there is not ours.
platform::Task<std::expected<void, BootstrapError>> check_storage_directory(IncusClient client, NodeBootstrap record) {
  // Without a recorded path Incus chooses the place itself, and there is nothing to look at.
  if (!record.storage_path) co_return std::expected<void, BootstrapError>();
  auto listing = [dir = *record.storage_path] { return has_entries(dir); };
  // Listing a directory can block, so it runs on the blocking pool with its own copy of the path.
  auto listed = co_await platform::run_blocking(std::move(listing));
  // Fails when the job did not finish or the directory could not be opened; the flag inside is
  // looked at only after that.
  if (!listed || !*listed) co_return std::unexpected(BootstrapError::invalid());
  if (!**listed) co_return std::expected<void, BootstrapError>();
  auto looking = lookup(client, "/1.0/storage-pools/" + record.name(), pool);
  CALDERIX_CO_TRY(found, co_await std::move(looking));
  // Only the pool's existence is asked for here. Whether it has this node's mark and this
  // directory as its source is verified later by ensure.
  if (!found) co_return std::unexpected(BootstrapError::invalid());
  co_return std::expected<void, BootstrapError>();
}

// The fingerprint of the node's pulled image, pulling it when its alias is
// missing.
platform::Task<std::expected<std::string, BootstrapError>> resolve_alias(IncusClient client, NodeBootstrap record) {
  const std::string path = "/1.0/images/aliases/" + alias_name(record);
  auto looking = lookup(client, path, image_alias);
  CALDERIX_CO_TRY(found, co_await std::move(looking));
  if (!found) {
    auto pulling = client.mutate(Method::Post, "/1.0/images", pull_body(record));
    auto pulled = co_await std::move(pulling);
    if (!pulled) co_return std::unexpected(BootstrapError::request(image_pull, std::move(pulled.error())));
  }
  // Read with get_value and not lookup: at this point the alias must exist, so a 404 is an error
  // like the others.
  auto reading = client.get_value(path);
  auto alias = co_await std::move(reading);
  if (!alias) co_return std::unexpected(BootstrapError::request(image_alias_inspection, std::move(alias.error())));
  // An alias has no configuration to hold the ownership key, so its description carries the
  // record's id, as pull_body writes it.
  if (!is_text(member(*alias, "description"), record.id.to_string()) ||
      !is_text(member(*alias, "type"), "virtual-machine")) {
    co_return conflict(image_alias);
  }
  const auto* target_value = member(*alias, "target");
  const auto* target = target_value ? target_value->if_string() : nullptr;
  // The target becomes part of a request path in prepare_with, so its form is checked before it is
  // returned.
  if (!target || !is_fingerprint(*target)) co_return std::unexpected(BootstrapError::invalid());
  co_return *target;
}

}  // namespace

std::expected<IncusClient, BootstrapError> client(const NodeBootstrap& record, const ClientLimits& limits) {
  CALDERIX_TRY(config, record.client_config());
  // The caller's limits replace whatever timeouts the record's configuration came with.
  config.request_timeout = limits.request_timeout;
  config.operation_timeout = limits.operation_timeout;
  auto made = IncusClient::make(std::move(config), ClientOptions{.poll_interval = limits.poll_interval});
  if (!made) return std::unexpected(BootstrapError::incus(std::move(made.error())));
  return std::move(*made);
}

// resolve_alias looks the image up under this name and pull_body registers it, so both must take
// it from here.
std::string alias_name(const NodeBootstrap& record) { return std::string(alias_prefix) + record.id.to_string(); }

// Without a storage path no "source" is sent, and verify_resource then expects the default root
// followed by the pool's name.
json::Value pool_body(const NodeBootstrap& record) {
  json::Object config{json::Member{std::string(ownership_key), record.id.to_string()}};
  // A path that is not UTF-8 never passes the record's validation.
  if (record.storage_path) config.push_back(json::Member{"source", record.storage_path->string()});
  return object({{"name", record.name()}, {"driver", "dir"}, {"config", json::Value(std::move(config))}});
}

// Incus replaces "auto" with the subnet it picked, which is why verify_resource checks the form of
// the address and not this text. The other values must stay equal to those it compares.
json::Value network_body(const NodeBootstrap& record) {
  return object({{"name", record.network()},
                 {"type", "bridge"},
                 {"config", object({{ownership_key, record.id.to_string()},
                                    {"ipv4.address", "auto"},
                                    {"ipv4.nat", "true"},
                                    {"ipv4.dhcp", "true"},
                                    {"ipv6.address", "none"}})}});
}

// With these features off the project uses the images, profiles, networks and volumes of the
// default project, so an image pulled there needs no copy. verify_resource checks the same four
// keys.
json::Value project_body(const NodeBootstrap& record) {
  return object({{"name", record.name()},
                 {"config", object({{ownership_key, record.id.to_string()},
                                    {"features.images", "false"},
                                    {"features.profiles", "false"},
                                    {"features.networks", "false"},
                                    {"features.storage.volumes", "false"}})}});
}

// The two flags here are JSON booleans, unlike the text values in configurations. With auto_update
// off, Incus does not exchange the image for a newer one on its own.
json::Value pull_body(const NodeBootstrap& record) {
  return object({{"public", false},
                 {"auto_update", false},
                 {"aliases", json::Array{object({{"name", alias_name(record)}, {"description", record.id.to_string()}})}},
                 {"source", object({{"type", "image"},
                                    {"mode", "pull"},
                                    {"server", std::string(default_image_server)},
                                    {"protocol", "simplestreams"},
                                    {"alias", std::string(default_image_alias)},
                                    {"image_type", "virtual-machine"}})}});
}

// Three outcomes: the value, an empty optional for a 404, and an error labelled with `label` for
// everything else. Absence is thus an ordinary answer that callers can act on.
platform::Task<std::expected<std::optional<json::Value>, BootstrapError>> lookup(IncusClient client, std::string path,
                                                                             std::string_view label) {
  auto reading = client.get_value(std::move(path));
  auto found = co_await std::move(reading);
  if (found) co_return std::optional<json::Value>(std::move(*found));
  if (found.error().is_api(404)) co_return std::optional<json::Value>();
  co_return std::unexpected(BootstrapError::request(label, std::move(found.error())));
}

bool is_ipv4_subnet(std::string_view text) {
  const auto slash = text.find('/');
  // Also turns away "none" and "auto", which have no slash.
  if (slash == std::string_view::npos || !is_ipv4_address(text.substr(0, slash))) return false;
  std::string_view prefix = text.substr(slash + 1);
  if (prefix.starts_with('+')) prefix.remove_prefix(1);
  const auto length = decimal(prefix, 255);
  // "/24" passes; "/33" gets through decimal with its limit of 255 and fails here; "/256" has
  // already failed there. Host bits are not looked at, since Incus stores the bridge's own
  // address.
  return length && *length <= 32;
}

// Compares an existing resource with what the matching body function asks for. The name and the
// ownership mark come first for each kind, then the settings that kind depends on; other settings
// are ignored.
std::expected<void, BootstrapError> verify_resource(const NodeBootstrap& record, std::string_view kind,
                                                    std::string_view name, const json::Value& description) {
  // A resource with another node's mark, or none, is never adopted.
  if (!is_text(member(description, "name"), name) || !config_is(description, ownership_key, record.id.to_string())) {
    return conflict(kind);
  }
  if (kind == pool) {
    // The source Incus is expected to report: the recorded directory or, if none was recorded, the
    // default root plus the name.
    const std::string source =
        record.storage_path ? record.storage_path->string() : std::string(default_pool_root) + std::string(name);
    if (is_text(member(description, "driver"), "dir") && config_is(description, "source", source)) return {};
    return conflict(kind);
  }
  if (kind == network) {
    const auto* managed = member(description, "managed");
    const auto* config = member(description, "config");
    const auto* address = config ? member(*config, "ipv4.address") : nullptr;
    const auto* subnet = address ? address->if_string() : nullptr;
    // `managed` is a JSON boolean, so it is compared as a value and not as text.
    if (is_text(member(description, "type"), "bridge") && managed && *managed == json::Value(true) &&
        config_is(description, "ipv4.nat", "true") && config_is(description, "ipv4.dhcp", "true") &&
        config_is(description, "ipv6.address", "none") && subnet && is_ipv4_subnet(*subnet)) {
      return {};
    }
    return conflict(kind);
  }
  if (kind == project) {
    for (std::string_view feature :
         {"features.images", "features.profiles", "features.networks", "features.storage.volumes"}) {
      if (!config_is(description, feature, "false")) return conflict(kind);
    }
    return {};
  }
  // A kind without checks of its own is a conflict, so a new one is not accepted until its checks
  // are added here.
  return conflict(kind);
}

platform::Task<std::expected<std::string, BootstrapError>> prepare_with(NodeBootstrap record, IncusClient client) {
  // Comes first because the record's names and id go into request paths and bodies below.
  CALDERIX_CO_CHECK(record.validate());

  auto inspecting = client.get_value("/1.0");
  auto server = co_await std::move(inspecting);
  if (!server) co_return std::unexpected(BootstrapError::request(host_inspection, std::move(server.error())));
  CALDERIX_CO_TRY(architecture, check_host(*server));

  // Must run before the pool is created: afterwards the pool would exist and a directory with
  // foreign content would pass.
  auto checking = check_storage_directory(client, record);
  CALDERIX_CO_CHECK(co_await std::move(checking));

  std::array<Resource, 3> resources{
      Resource{pool, "storage-pools", record.name(), pool_body(record)},
      Resource{network, "networks", record.network(), network_body(record)},
      Resource{project, "projects", record.name(), project_body(record)},
  };
  // One after the other, stopping at the first failure. What was created by then stays, and the
  // next run finds and verifies it.
  for (auto& resource : resources) {
    auto ensuring = ensure(client, record, std::move(resource));
    CALDERIX_CO_CHECK(co_await std::move(ensuring));
  }

  std::string fingerprint;
  if (record.image) {
    // A pinned image must already be there; it is never pulled.
    fingerprint = *record.image;
  } else {
    auto resolving = resolve_alias(client, record);
    CALDERIX_CO_TRY(resolved, co_await std::move(resolving));
    fingerprint = std::move(resolved);
  }

  // Pinned and pulled images meet here and pass the same checks.
  auto reading = client.get_value("/1.0/images/" + fingerprint);
  auto image_description = co_await std::move(reading);
  if (!image_description) {
    co_return std::unexpected(BootstrapError::request(image_inspection, std::move(image_description.error())));
  }
  // Incus also finds an image by a shortened fingerprint, so the full one in the answer must equal
  // the one asked for. The architecture must be the host's, here "x86_64".
  if (!is_text(member(*image_description, "fingerprint"), fingerprint) ||
      !is_text(member(*image_description, "type"), "virtual-machine") ||
      !is_text(member(*image_description, "architecture"), architecture)) {
    co_return conflict(image);
  }
  co_return fingerprint;
}

}  // namespace calderix::incus::bootstrap
