/*
 * Derives a node's resource names and Incus configurations from its bootstrap record, and checks
 * the record on the way. Both factories end in validate(), and both configuration methods begin
 * with it, so a record from read(), which checks only the JSON shape, is still refused there. With
 * a storage directory set, each of these calls looks at the disk, so it blocks and its answer can
 * change between calls.
 */
#include "incus/bootstrap_record.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace calderix::incus {
namespace {

namespace json = platform::json;

std::unexpected<BootstrapError> invalid() { return std::unexpected(BootstrapError::invalid()); }

// The pool, project and network names all rest on this prefix; changing its length would make a
// prepared node look for other resources.
std::string short_id(const platform::Uuid& id) { return id.to_simple().substr(0, 12); }

}  // namespace

// An Incus error of a kind other than Api gives none, as do the kinds that hold no Incus error.
std::optional<std::uint16_t> BootstrapError::status() const {
  if (error_ && error_->kind() == IncusError::Kind::Api) return error_->status();
  return std::nullopt;
}

bool is_fingerprint(std::string_view text) { return platform::text::is_lower_hex(text, 64); }

std::optional<std::string> storage_directory_fault(const std::string& path) {
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    // Whole pieces are compared, so "/srv/..data" passes and "/srv/../data" does not. This pass
    // ends before the disk is touched.
    if (rest.substr(0, slash) == "..") return std::string("want a path without \"..\"");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  std::string prefix = "/";
  rest = path;
  while (true) {
    struct stat info {};
    // lstat reports a symbolic link as the link itself, so a link to a directory fails the S_ISDIR
    // test below.
    if (::lstat(prefix.c_str(), &info) != 0) {
      return "want a directory at every level; " + prefix + ": " +
             std::error_code(errno, std::generic_category()).message();
    }
    if (!S_ISDIR(info.st_mode)) {
      return "want a directory at every level; " + prefix + " is " +
             std::string(platform::files::file_type(info.st_mode));
    }
    std::string_view piece;
    // Skips empty and "." pieces: "/srv//./pool/" checks "/", "/srv" and "/srv/pool" in turn.
    while (!rest.empty() && (piece.empty() || piece == ".")) {
      const auto slash = rest.find('/');
      piece = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    // The path is used up. A last piece of "." also ends here, as in "/srv/.".
    if (piece.empty() || piece == ".") return std::nullopt;
    // The separator goes in only before a new piece, so no level but the root ends in "/"; a
    // trailing one would make lstat follow a link.
    if (prefix.back() != '/') prefix += '/';
    prefix += piece;
  }
}

std::expected<NodeBootstrap, BootstrapError> NodeBootstrap::make(platform::Uuid id, std::filesystem::path socket,
                                                                 std::optional<std::string> image) {
  NodeBootstrap record{id, std::move(socket), std::move(image), std::nullopt};
  CALDERIX_CHECK(record.validate());
  return record;
}

std::expected<NodeBootstrap, BootstrapError> NodeBootstrap::with_storage_path(NodeBootstrap record,
                                                                              std::filesystem::path path) {
  if (!path.is_absolute()) return invalid();
  record.storage_path = std::move(path);
  CALDERIX_CHECK(record.validate());
  return record;
}

std::expected<void, BootstrapError> NodeBootstrap::validate() const {
  if (id.is_nil() || !socket.is_absolute()) return invalid();
  if (image && !is_fingerprint(*image)) return invalid();
  if (storage_path) {
    const std::string& path = storage_path->native();
    if (path.empty() || path.front() != '/' || !platform::text::is_valid_utf8(path)) return invalid();
    // Only the verdict is kept; a caller that wants the reason calls storage_directory_fault
    // itself.
    if (storage_directory_fault(path)) return invalid();
  }
  return {};
}

std::string NodeBootstrap::name() const { return "calderix-" + short_id(id); }

// 14 characters in all, within the 15 that Linux allows an interface name.
std::string NodeBootstrap::network() const { return "cx" + short_id(id); }

std::expected<IncusConfig, BootstrapError> NodeBootstrap::client_config() const {
  CALDERIX_CHECK(validate());
  IncusConfig config = IncusConfig::make(socket, "default", name(), network());
  config.operation_timeout = bootstrap_operation_timeout;
  return config;
}

std::expected<IncusConfig, BootstrapError> NodeBootstrap::runtime_config(std::string_view fingerprint) const {
  CALDERIX_CHECK(validate());
  if (!is_fingerprint(fingerprint)) return invalid();
  IncusConfig config = IncusConfig::make(socket, name(), name(), network());
  // The alias field carries the fingerprint itself, which is not compared with the record's own
  // image.
  config.image_alias = std::string(fingerprint);
  if (auto valid = config.validate(); !valid) return std::unexpected(BootstrapError::incus(valid.error()));
  return config;
}

void write_json(json::Writer& w, const NodeBootstrap& r) {
  w.begin_object();
  json::write_member(w, "id", r.id);
  json::write_member(w, "socket", r.socket.native());
  json::write_member(w, "image", r.image);
  w.key("storage_path");
  if (r.storage_path) {
    w.string(r.storage_path->native());
  } else {
    w.null();
  }
  w.end_object();
}

json::Status read(const json::Value& v, NodeBootstrap& out) {
  NodeBootstrap r;
  std::string socket;
  std::optional<std::string> storage_path;
  CALDERIX_CHECK(
      json::read_object_or_array(v, "struct NodeBootstrap", json::Unknown::Refuse,
                                 {json::required("id", r.id), json::required("socket", socket),
                                  json::optional("image", r.image), json::optional("storage_path", storage_path)}));
  r.socket = std::move(socket);
  if (storage_path) r.storage_path = std::filesystem::path(std::move(*storage_path));
  // Assigned only after the whole read succeeded, so a failure leaves `out` as it was.
  out = std::move(r);
  return {};
}

}  // namespace calderix::incus
