#include "store/peek.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "platform/try.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"
#include "store/node_records.hpp"
#include "store/sqlite.hpp"
#include "store/wal.hpp"

namespace calderix::store {

namespace {

namespace fs = std::filesystem;
using service::RepositoryError;

constexpr std::size_t log_header_size = 32;
constexpr std::size_t frame_header_size = 24;
constexpr std::size_t database_header_size = 100;
// Bytes 18 and 19 of the database's header: the file format versions for
// writing and reading, 2 for a database kept in write-ahead-log form, 1 for
// one in rollback-journal form, which a copy in memory must be.
constexpr std::size_t format_versions_at = 18;

std::error_code last_error() { return {errno, std::generic_category()}; }

std::uint32_t big_endian(const char* p) {
  const auto byte = [p](int i) { return std::uint32_t{static_cast<unsigned char>(p[i])}; };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

// A descriptor closed when it goes.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a state file for reading only, without following a symbolic link
// or waiting should it be a FIFO, and checks it as the store checks its
// private files: a regular file of the effective user with mode 0600.
Expected<File> open_private(const fs::path& path, std::string& found) {
  File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (file.get() < 0) {
    const std::error_code error = last_error();
    // A link (not followed) or another kind of file makes the open fail:
    // what is there is the refusal, not the error of the open.
    if (::lstat(path.c_str(), &status) == 0) {
      if (auto fault = platform::files::private_file_fault(status)) {
        found = std::move(*fault);
        return std::unexpected(RepositoryError::invalid_request("private state file"));
      }
    }
    return std::unexpected(storage(error, "open " + path.string()));
  }
  if (::fstat(file.get(), &status) != 0) return std::unexpected(storage(last_error(), "stat " + path.string()));
  if (auto fault = platform::files::private_file_fault(status)) {
    found = std::move(*fault);
    return std::unexpected(RepositoryError::invalid_request("private state file"));
  }
  return file;
}

// Reads `size` bytes at `offset`; a file that ends before them is an I/O
// error, as SQLite's recovery would meet it.
Status read_at(const File& file, char* into, std::size_t size, std::uint64_t offset, const fs::path& path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(file.get(), into + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(storage(last_error(), "read " + path.string()));
    if (n == 0) return std::unexpected(storage(std::make_error_code(std::errc::io_error), "read " + path.string()));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The database file's bytes.
Expected<std::string> read_database(const File& file, const fs::path& path) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(storage(last_error(), "stat " + path.string()));
  std::string image(static_cast<std::size_t>(status.st_size), '\0');
  CALDERIX_CHECK(read_at(file, image.data(), image.size(), 0, path));
  return image;
}

// Applies the log's first `frames` frames to the image as SQLite's
// recovery applies them to the database file: each frame's page in its
// place, the database then of the size that the last of them, a commit,
// records.
Status apply_log(const fs::path& wal, std::uint32_t frames, std::string& image) {
  File file(::open(wal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(storage(last_error(), "open " + wal.string()));
  std::string header(log_header_size, '\0');
  CALDERIX_CHECK(read_at(file, header.data(), header.size(), 0, wal));
  const std::size_t page_size = big_endian(header.data() + 8);
  std::string frame(frame_header_size + page_size, '\0');
  const auto frame_at = [&](std::uint32_t n) { return log_header_size + std::uint64_t{n - 1} * frame.size(); };
  // The last frame is a commit: its header has the database's size, and no
  // page beyond it stays.
  CALDERIX_CHECK(read_at(file, frame.data(), frame_header_size, frame_at(frames), wal));
  const std::size_t pages = big_endian(frame.data() + 4);
  image.resize(pages * page_size, '\0');
  for (std::uint32_t n = 1; n <= frames; ++n) {
    CALDERIX_CHECK(read_at(file, frame.data(), frame.size(), frame_at(n), wal));
    const std::size_t page = big_endian(frame.data());
    if (page == 0 || page > pages) continue;
    image.replace((page - 1) * page_size, page_size, frame, frame_header_size, page_size);
  }
  return {};
}

Expected<std::optional<std::string>> look(const fs::path& state_dir, fs::path& at, std::string& found) {
  const fs::path database = state_dir / "state.sqlite3";
  struct stat status {};
  if (::lstat(database.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    at = database;
    return std::unexpected(storage(last_error(), "stat " + database.string()));
  }
  if (S_ISREG(status.st_mode) && status.st_size == 0) return std::nullopt;

  if (::lstat(state_dir.c_str(), &status) != 0) {
    return std::unexpected(storage(last_error(), "stat " + state_dir.string()));
  }
  if (auto fault = platform::files::private_directory_fault(status)) {
    found = std::move(*fault);
    return std::unexpected(RepositoryError::invalid_request("private state directory"));
  }

  // Shared: refused starts may look side by side, while a daemon that holds
  // the directory keeps them out, and none starts while one looks. Without
  // the lock file no daemon has held the directory.
  at = state_dir / "daemon.lock";
  std::optional<File> lock;
  if (::lstat(at.c_str(), &status) == 0 || errno != ENOENT) {
    CALDERIX_TRY(opened, open_private(at, found));
    if (::flock(opened.get(), LOCK_SH | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        found = "locked by another process";
        return std::unexpected(RepositoryError::Kind::StateAlreadyOwned);
      }
      return std::unexpected(storage(last_error(), "lock daemon.lock"));
    }
    lock.emplace(std::move(opened));
  }

  at = database;
  CALDERIX_TRY(file, open_private(database, found));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path sidecar = state_dir / ("state.sqlite3" + std::string(suffix));
    if (::lstat(sidecar.c_str(), &status) != 0) continue;
    at = sidecar;
    CALDERIX_TRY(checked, open_private(sidecar, found));
  }

  at = database;
  std::string image;
  try {
    CALDERIX_ASSIGN(image, read_database(file, database));
    if (const auto survey = survey_wal(database)) {
      at = state_dir / "state.sqlite3-wal";
      CALDERIX_CHECK(refuse_unfit_log(*survey, found));
      // SQLite applies nothing of a log whose header is damaged.
      if (survey->header_intact && survey->applied > 0) CALDERIX_CHECK(apply_log(at, survey->applied, image));
      at = database;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(storage(std::make_error_code(std::errc::not_enough_memory), "read into memory"));
  } catch (const std::length_error&) {
    return std::unexpected(storage(std::make_error_code(std::errc::not_enough_memory), "read into memory"));
  }
  if (image.size() >= database_header_size) {
    for (std::size_t i = format_versions_at; i < format_versions_at + 2; ++i) {
      if (image[i] == 2) image[i] = 1;
    }
  }

  auto connection = sqlite::Connection::from_image(image);
  if (!connection) return std::unexpected(sql(connection.error()));
  CALDERIX_CHECK(verify_schema(*connection));
  CALDERIX_TRY(held, node_records(*connection));
  return std::optional<std::string>(std::move(held));
}

}  // namespace

Expected<std::optional<std::string>> peek_node_records(
    const fs::path& state_dir, const std::function<void(const platform::files::PathFault&)>& failed_on) {
  // The file the step under way is about and, when a rule refused what was
  // there, what was found: what a failure is reported about.
  fs::path at = state_dir;
  std::string found;
  auto looked = look(state_dir, at, found);
  if (!looked && failed_on) failed_on(platform::files::PathFault{at, found.empty() ? looked.error().message() : found});
  return looked;
}

}  // namespace calderix::store
