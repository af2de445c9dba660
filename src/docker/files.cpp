/*
 * Stores profiles, receipts and generic JSON values as private files, and offers an exclusive lock
 * on a directory. A write puts the record's text in a temporary file beside the target, flushes
 * it, moves it to its name and then flushes the directory. A read checks the metadata through
 * lstat, opens that same inode, reads at most one byte past the limit and parses the text.
 * Failures come back as DockerError values. Reads and writes do not take the lock themselves, so
 * callers that need exclusion must hold it.
 */
#include "docker/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "platform/try.hpp"
#include "platform/files.hpp"

namespace calderix::docker::files {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// How many clashing temporary names are tried before the write gives up.
constexpr int temporary_attempts = 64;

using platform::files::last_error;

// Picks up the error of the call that just failed, so it must run before another system call can
// replace errno.
DockerError io_error() { return DockerError::io(last_error()); }

DockerError io_error(std::error_code code) { return DockerError::io(code); }

bool owned(const struct stat& st) { return st.st_uid == ::geteuid(); }

// Masks off the file type and the special bits: a directory's 040700 becomes 0700.
unsigned permissions(const struct stat& st) { return static_cast<unsigned>(st.st_mode) & 0777U; }

// An open descriptor that is closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports the failure of the close itself.
  std::error_code close() {
    // The descriptor is given up before the close, so the destructor cannot close the same number
    // again after it may have been reused for another file.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return last_error();
    return {};
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

enum class Cap : std::uint8_t { Record, Bounded };

// Opens a file whose metadata was already checked through lstat and makes
// sure, on the open descriptor, that it is still that same regular file: a
// swap between the check and the open is refused like the file it put there.
std::expected<int, DockerError> open_checked(const fs::path& path, const struct stat& seen, std::string_view rule) {
  // O_NOFOLLOW makes the open fail if the last component has become a symbolic link, and
  // O_NONBLOCK keeps it from hanging if a FIFO was put there.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is taken before close, which could overwrite errno.
    auto error = io_error();
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  // Device and inode number together identify a file, so a different file under the same name is
  // caught here.
  if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    ::close(fd);
    return std::unexpected(DockerError::invalid_config(rule));
  }
  // The caller now owns the descriptor and must close it; both callers hand it to an Fd at once.
  return fd;
}

// Reads to the end of the file, but never more than `cap` bytes.
std::expected<std::string, DockerError> read_capped(int fd, std::uint64_t cap) {
  std::string out;
  char buffer[16384];
  while (out.size() < cap) {
    // Asks for no more than what is left under the cap: with a cap of 20000 and full reads, the
    // first asks for 16384 bytes and the second for 3616.
    const std::uint64_t room = cap - out.size();
    const std::size_t want = room < sizeof buffer ? static_cast<std::size_t>(room) : sizeof buffer;
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(io_error());
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// A bare name such as "record.json" has no parent and gives nullopt; "/a/b" gives "/a".
std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// --- record text -----------------------------------------------------------

// The generic value with every object's members in ascending key order (a
// repeated key keeps its text order).
json::Value sorted(const json::Value& value) {
  if (const json::Array* array = value.if_array()) {
    json::Array out;
    out.reserve(array->size());
    for (const auto& item : *array) out.push_back(sorted(item));
    return out;
  }
  if (const json::Object* object = value.if_object()) {
    json::Object out;
    out.reserve(object->size());
    for (const auto& member : *object) out.push_back(json::Member{member.key, sorted(member.value)});
    // Stability is what keeps repeated keys in order: b:1, a:2, b:3 becomes a:2, b:1, b:3.
    std::stable_sort(out.begin(), out.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    return out;
  }
  return value;
}

// The members are written in this fixed order, so equal profiles give equal text. A member added
// here must also be added to the parser below, which refuses members it does not list.
void write_record(json::Writer& w, const build::Profile& value) {
  w.begin_object();
  json::write_member(w, "version", value.version);
  json::write_member(w, "config_sha256", value.config_sha256);
  json::write_member(w, "image_ref", value.image_ref);
  json::write_member(w, "image_id", value.image_id);
  w.end_object();
}

void write_record(json::Writer& w, const build::Receipt& value) {
  w.begin_object();
  json::write_member(w, "version", value.version);
  json::write_member(w, "request_sha256", value.request_sha256);
  json::write_member(w, "artifact", value.artifact);
  w.end_object();
}

// Sorting first makes two values that differ only in the order of distinct keys give the same
// text.
void write_record(json::Writer& w, const json::Value& value) { w.value(sorted(value)); }

// The stored text, or nothing when the value has no JSON text that reads
// back as itself: a string that is not UTF-8, a number JSON cannot hold, or
// nesting deeper than the reader takes.
template <class Record>
std::optional<std::string> serialized(const Record& value) {
  // Only a generic value needs this check up front, as it can nest to any depth; the typed records
  // have a fixed shape and rely on the writer's own check.
  if constexpr (std::is_same_v<Record, json::Value>) {
    if (!json::reads_back(value)) return std::nullopt;
  }
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  write_record(w, value);
  if (!w.ok()) return std::nullopt;
  return out;
}

// Declared without a general body, so every record type needs its own specialization, placed ahead
// of the instantiations at the end.
template <class Record>
std::optional<Record> parse_record(std::string_view text);

template <>
std::optional<json::Value> parse_record<json::Value>(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

template <>
std::optional<build::Profile> parse_record<build::Profile>(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  build::Profile out;
  // Cleared first so that no default of the type can stand in for a member the text lacks.
  out.image_ref.reset();
  out.image_id.reset();
  auto st = json::read_object(*value, "profile", json::Unknown::Refuse,
                              {json::required("version", out.version),
                               json::required("config_sha256", out.config_sha256),
                               json::optional("image_ref", out.image_ref), json::optional("image_id", out.image_id)});
  if (!st) return std::nullopt;
  return out;
}

template <>
std::optional<build::Receipt> parse_record<build::Receipt>(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  build::Receipt out;
  // As with the profile, an absent member must leave this empty.
  out.artifact.reset();
  auto st = json::read_object(*value, "receipt", json::Unknown::Refuse,
                              {json::required("version", out.version),
                               json::required("request_sha256", out.request_sha256),
                               json::optional("artifact", out.artifact)});
  if (!st) return std::nullopt;
  return out;
}

// --- writing ---------------------------------------------------------------

// Moves the finished temporary file to its name: replacing what is there,
// or only when nothing is.
}  // namespace

// Creates only the last component; a missing parent is an Io error. An existing entry is accepted
// at first, then judged by the same checks as a new one. Because lstat does not follow links, a
// symbolic link to a fitting directory is refused.
std::expected<void, DockerError> directory(const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected(DockerError::invalid_config("absolute private path required"));
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_error());
  if (!S_ISDIR(st.st_mode) || permissions(st) != 0700 || !owned(st)) {
    return std::unexpected(DockerError::invalid_config("private directory owner/type/mode"));
  }
  return {};
}

// A missing file is not an error but an empty optional. A file that exists but fails a check, or
// does not parse, is an error, so callers can tell "nothing stored" from "stored but unusable".
template <class Record>
std::expected<std::optional<Record>, DockerError> read(const fs::path& path) {
  static constexpr std::string_view rule = "private record owner/type/mode/size";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Record>{};
    return std::unexpected(io_error());
  }
  if (!platform::files::is_private_file(st, record_limit)) return std::unexpected(DockerError::invalid_config(rule));
  std::string text;
  {
    CALDERIX_TRY(opened, open_checked(path, st, rule));
    Fd fd(opened);
    // The extra byte reveals a file that grew after the lstat: with a limit of 100, a file now 150
    // bytes long yields 101, which is refused below rather than cut short and parsed.
    CALDERIX_TRY(bytes, read_capped(fd.get(), record_limit + 1));
    text = std::move(bytes);
  }
  if (text.size() > record_limit) return std::unexpected(DockerError::invalid_output("private record"));
  auto record = parse_record<Record>(text);
  if (!record) return std::unexpected(DockerError::invalid_output("private record"));
  auto parent = parent_of(path);
  if (!parent) return std::unexpected(DockerError::invalid_config("record parent"));
  // A writer may have stopped between the move and its own directory flush. Flushing here makes
  // the name durable before the caller acts on the record.
  CALDERIX_CHECK(sync(*parent));
  return std::optional<Record>(std::move(*record));
}

template <class Record>
std::expected<void, DockerError> write(const fs::path& path, const Record& value, bool create_only) {
  auto parent = parent_of(path);
  if (!parent) return std::unexpected(DockerError::invalid_config("record parent"));
  if (!create_only) {
    // Only a file that is itself a private record may be replaced; what it
    // holds does not matter.
    CALDERIX_CHECK(read<json::Value>(path));
  }

  fs::path temporary;
  int opened = -1;
  for (int attempt = 0; attempt < temporary_attempts && opened < 0; ++attempt) {
    // The temporary file shares the target's directory because a rename cannot cross file systems.
    temporary = *parent / (".tmp" + platform::files::random_alphanumeric(6));
    // O_EXCL ensures that the file is newly made by this call; only a name clash leads to another
    // attempt.
    opened = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened < 0 && errno != EEXIST) return std::unexpected(io_error());
  }
  if (opened < 0) return std::unexpected(io_error(std::make_error_code(std::errc::file_exists)));
  Fd fd(opened);

  // Every failure from here until the move leaves no temporary file behind.
  auto fail = [&](DockerError error) -> std::expected<void, DockerError> {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  // The mode given to open is narrowed by the umask, so the exact mode is set on the descriptor.
  if (::fchmod(fd.get(), 0600) != 0) return fail(io_error());
  auto text = serialized(value);
  // The same limit as in read, so no record is stored that a later read would refuse for its size.
  if (!text || text->size() > record_limit) return fail(DockerError::invalid_output("record serialization"));
  if (auto e = platform::files::write_all(fd.get(), *text)) return fail(io_error(e));
  // The contents must reach the disk before the move; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail(io_error());
  if (auto e = platform::files::move_into_place(temporary, path, create_only ? platform::files::Placement::CreateNew : platform::files::Placement::Replace)) return fail(io_error(e));

  // The new record is in place: a failure now is still reported.
  if (auto e = fd.close()) return std::unexpected(io_error(e));
  // Flushing the file does not cover its directory entry, so the move itself needs this flush to
  // survive a crash.
  return sync(*parent);
}

// Gives an empty string when the value cannot be serialized; real JSON text is never empty, so the
// two cannot be confused.
std::string serialize(const build::Profile& value) { return serialized(value).value_or(std::string()); }
std::string serialize(const build::Receipt& value) { return serialized(value).value_or(std::string()); }
std::string serialize(const json::Value& value) { return serialized(value).value_or(std::string()); }

// Returns the raw bytes without parsing. Unlike read, it treats a missing file as an Io error.
std::expected<std::string, DockerError> read_bounded(const fs::path& path, std::uint64_t limit) {
  static constexpr std::string_view rule = "private bounded file";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_error());
  if (!platform::files::is_private_file(st, limit, platform::files::PrivateMode::OwnerOnly)) {
    return std::unexpected(DockerError::invalid_config(rule));
  }
  CALDERIX_TRY(opened, open_checked(path, st, rule));
  Fd fd(opened);
  // At the largest 64-bit value, adding one would wrap to 0 and nothing would be read, so the
  // limit itself is used.
  const std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  CALDERIX_TRY(bytes, read_capped(fd.get(), cap));
  if (bytes.size() > limit) return std::unexpected(DockerError::invalid_output(rule));
  return bytes;
}

// Flushes a file or directory through a read-only descriptor. For a directory this makes created
// and renamed entries durable.
std::expected<void, DockerError> sync(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(io_error());
  if (auto e = fd.close()) return std::unexpected(io_error(e));
  return {};
}

// Never waits: if another open of the file holds the lock, the result is Busy at once. The lock
// belongs to the open descriptor, not to the file's existence, so a leftover builder.lock blocks
// nobody and the kernel frees the lock when a process dies.
std::expected<Lock, DockerError> Lock::acquire(const fs::path& directory) {
  const fs::path file = directory / "builder.lock";
  struct stat st {};
  // Only an existing file is judged here; a missing one is created by the open below.
  if (::lstat(file.c_str(), &st) == 0 && !platform::files::is_private_file(st)) {
    return std::unexpected(DockerError::invalid_config("builder lock"));
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(io_error());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::unexpected(DockerError::busy());
  }
  return Lock(fd);
}

// The source is left with -1, so its destructor releases nothing and the lock has one owner.
Lock::Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  // Without this test, assigning a lock to itself would release it. Otherwise the lock held so far
  // is released before the other is taken over.
  if (this != &other) {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Lock::~Lock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

// The template bodies are visible only in this file, so other files can link only against the
// record types instantiated here; a new type needs its own pair of lines.
template std::expected<std::optional<build::Profile>, DockerError> read<build::Profile>(const fs::path&);
template std::expected<std::optional<build::Receipt>, DockerError> read<build::Receipt>(const fs::path&);
template std::expected<std::optional<json::Value>, DockerError> read<json::Value>(const fs::path&);
template std::expected<void, DockerError> write<build::Profile>(const fs::path&, const build::Profile&, bool);
template std::expected<void, DockerError> write<build::Receipt>(const fs::path&, const build::Receipt&, bool);
template std::expected<void, DockerError> write<json::Value>(const fs::path&, const json::Value&, bool);

}  // namespace calderix::docker::files
