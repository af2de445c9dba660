#include "calderixd/node.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/blocking.hpp"
#include "core/files.hpp"
#include "core/json_pretty.hpp"
#include "core/log.hpp"
#include "incus/bootstrap.hpp"

namespace calderix::daemon {

NodeError node_error(const incus::BootstrapError& error) {
  using Kind = incus::BootstrapError::Kind;
  switch (error.kind()) {
    case Kind::Invalid:
      return NodeError::bootstrap({BootstrapFailure::Kind::InvalidRecord});
    case Kind::Prerequisites:
      return NodeError::bootstrap({BootstrapFailure::Kind::PrerequisitesMissing});
    case Kind::Conflict:
      return NodeError::bootstrap({BootstrapFailure::Kind::ResourceConflict, std::nullopt, std::nullopt, error.label()});
    case Kind::Request: {
      // Only these phases are named as the error event's phase; the lookups
      // and creations of the owned resources keep their label as detail.
      namespace phase = incus::bootstrap;
      for (std::string_view named :
           {phase::host_inspection, phase::image_pull, phase::image_alias_inspection, phase::image_inspection}) {
        if (error.label() == named) return NodeError::bootstrap({BootstrapFailure::Kind::Incus, named, error.status()});
      }
      return NodeError::bootstrap({BootstrapFailure::Kind::Incus, std::nullopt, error.status(), error.label()});
    }
    case Kind::Incus:
      break;
  }
  return NodeError::bootstrap({BootstrapFailure::Kind::Incus, std::nullopt, error.status()});
}

namespace node {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

std::unexpected<NodeError> configuration() { return std::unexpected(NodeError::configuration()); }

json::Status read_bootstrap(const json::Value& v, incus::NodeBootstrap& out) {
  // The settings file keeps the record as an object, nothing else.
  if (!v.is_object()) return std::unexpected(json::data_error("bootstrap: expected an object"));
  return incus::read(v, out);
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Moves the file to the target; with `create_new` the move fails when the
// target exists.
bool move_into_place(const fs::path& from, const fs::path& to, bool create_new) {
  if (!create_new) return ::rename(from.c_str(), to.c_str()) == 0;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a hard link fails on an
  // existing target just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

std::expected<void, NodeError> write_temporary(int fd, const Settings& settings) {
  if (::fchmod(fd, 0600) != 0) return configuration();
  auto text = encode(settings);
  if (!text) return configuration();
  if (!write_all(fd, *text) || ::fsync(fd) != 0) return configuration();
  return {};
}

}  // namespace

// Found by argument-dependent lookup from the JSON writer.
void write_json(json::Writer& w, const Settings& s);
void write_json(json::Writer& w, const Settings& s) {
  w.begin_object();
  json::write_member(w, "version", s.version);
  w.key("bootstrap");
  incus::write_json(w, s.bootstrap);
  json::write_member(w, "resolved_image", s.resolved_image);
  w.end_object();
}

std::optional<std::string> encode(const Settings& settings) {
  auto compact = json::try_to_json(settings);
  if (!compact) return std::nullopt;
  auto value = json::parse(*compact);
  if (!value) return std::nullopt;
  return json::to_pretty(*value);
}

std::expected<Settings, NodeError> decode(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return configuration();
  Settings s;
  auto bootstrap = [&s](const json::Value& v) { return read_bootstrap(v, s.bootstrap); };
  auto st = json::read_object(*value, "Settings", json::Unknown::Refuse,
                              {json::required("version", s.version), json::Field{"bootstrap", true, bootstrap},
                               json::optional("resolved_image", s.resolved_image)});
  if (!st || s.version != 1) return configuration();
  return s;
}

std::expected<std::optional<Settings>, NodeError> load(const fs::path& state_dir) {
  const fs::path file = state_dir / file_name;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Settings>();
    return configuration();
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > file_limit || (st.st_mode & 0777) != 0600 ||
      st.st_uid != ::geteuid()) {
    return configuration();
  }
  Descriptor in{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) return configuration();
  // One byte past the limit tells a file that grew since its status was read.
  std::array<char, file_limit + 1> buffer{};
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer.data() + total, buffer.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return configuration();
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > file_limit) return configuration();
  }
  auto settings = decode(std::string_view(buffer.data(), total));
  if (!settings) return std::unexpected(settings.error());
  if (auto valid = settings->bootstrap.validate(); !valid) return std::unexpected(node_error(valid.error()));
  // A recorded image that cannot yield a valid configuration is refused at
  // every read, not only when serving needs it.
  if (settings->resolved_image) {
    auto config = settings->bootstrap.runtime_config(*settings->resolved_image);
    if (!config) return std::unexpected(node_error(config.error()));
  }
  return std::optional<Settings>(std::move(*settings));
}

std::expected<void, NodeError> save(const fs::path& state_dir, const Settings& settings, bool create_new) {
  const fs::path target = state_dir / file_name;
  fs::path temporary;
  Descriptor out;
  // A name taken by someone else is not ours to use: try another.
  for (int tries = 0; tries < 16 && out.fd < 0; ++tries) {
    temporary = state_dir / (".tmp" + core::files::random_alphanumeric(6));
    out.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0 && errno != EEXIST) return configuration();
  }
  if (out.fd < 0) return configuration();

  auto written = write_temporary(out.fd, settings);
  if (written && !move_into_place(temporary, target, create_new)) written = configuration();
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // The new file is in place and readers see it whole; a failed flush of
  // the directory cannot undo that, so it is not reported as a failed save.
  if (auto error = core::files::sync_directory(state_dir)) {
    core::log::warn("calderixd", "node settings saved but the state directory could not be flushed",
                    {core::log::field("error", error.message())});
  }
  return {};
}

core::Task<std::expected<std::optional<incus::IncusConfig>, NodeError>> runtime_config(fs::path state_dir) {
  auto job = [dir = std::move(state_dir)]() -> std::expected<std::optional<incus::IncusConfig>, NodeError> {
    auto settings = load(dir);
    if (!settings) return std::unexpected(settings.error());
    if (!*settings) return std::optional<incus::IncusConfig>();
    const Settings& s = **settings;
    if (!s.resolved_image) return configuration();
    auto config = s.bootstrap.runtime_config(*s.resolved_image);
    if (!config) return std::unexpected(node_error(config.error()));
    return std::optional<incus::IncusConfig>(std::move(*config));
  };
  auto outcome = co_await core::run_blocking(std::move(job));
  if (!outcome) co_return configuration();
  co_return std::move(*outcome);
}

core::Task<std::expected<std::optional<core::Uuid>, NodeError>> node_id(fs::path state_dir) {
  auto job = [dir = std::move(state_dir)]() -> std::expected<std::optional<core::Uuid>, NodeError> {
    auto settings = load(dir);
    if (!settings) return std::unexpected(settings.error());
    if (!*settings) return std::optional<core::Uuid>();
    return std::optional<core::Uuid>((*settings)->bootstrap.id);
  };
  auto outcome = co_await core::run_blocking(std::move(job));
  if (!outcome) co_return configuration();
  co_return std::move(*outcome);
}

}  // namespace node
}  // namespace calderix::daemon
