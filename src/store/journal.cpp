#include "store/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/files.hpp"
#include "platform/try.hpp"
#include "store/errors.hpp"
#include "store/file_bytes.hpp"
#include "store/sqlite_locks.hpp"

namespace calderix::store {

namespace {

using platform::files::last_error;

// Every header of a journal opens with these bytes; so does the record of a
// super-journal's name at its end.
constexpr std::array<unsigned char, 8> journal_magic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
// The first header is read as one sector of the database file. SQLite's
// unix layer says that overwriting a file is safe from power loss beyond
// its own bytes, and SQLite then takes such a sector to be 512 bytes.
constexpr std::int64_t first_header_sector = 512;
// The longest super-journal name SQLite reads: its unix layer's longest
// path. The record closes with the name's length, its checksum and the
// magic.
constexpr std::uint32_t longest_super_journal_name = 512;
constexpr std::int64_t super_journal_trailer = 16;
// What the survey reads of a journal to count the pages that playing it
// back would write, in one read: all of every journal the node leaves
// itself (a header and at most one page), and enough of another's for the
// count its refusal gives, which beyond these bytes is a floor. The survey
// so costs the same beside a journal of any size or shape.
constexpr std::int64_t counted_within = std::int64_t{1} << 20;

// The journal's first bytes, read whole, and its size. A read within the
// file falls short only past those bytes (`beyond_read` then says so), or
// past the end, as SQLite's own read does.
class JournalFile {
 public:
  static service::Expected<JournalFile> load(int fd, std::int64_t size, const std::string& path) {
    JournalFile file;
    file.size_ = size;
    file.bytes_.resize(static_cast<std::size_t>(std::min(size, counted_within)));
    CALDERIX_CHECK(file_bytes::read_held(fd, file.bytes_.data(), file.bytes_.size(), 0, path));
    return file;
  }

  bool read(void* into, std::size_t amount, std::int64_t offset) const {
    if (offset < 0 || offset + static_cast<std::int64_t>(amount) > size_) return false;
    if (offset + static_cast<std::int64_t>(amount) > static_cast<std::int64_t>(bytes_.size())) {
      beyond_read_ = true;
      return false;
    }
    std::memcpy(into, bytes_.data() + offset, amount);
    return true;
  }
  // The big-endian number at `offset`; none where the read falls short.
  std::optional<std::uint32_t> number(std::int64_t offset) const {
    std::uint8_t bytes[4];
    if (!read(bytes, sizeof bytes, offset)) return std::nullopt;
    return file_bytes::big_endian(bytes);
  }
  bool has_magic(std::int64_t offset) const {
    std::array<unsigned char, journal_magic.size()> bytes{};
    return read(bytes.data(), bytes.size(), offset) && bytes == journal_magic;
  }
  const std::uint8_t* at(std::int64_t offset) const { return bytes_.data() + offset; }
  std::int64_t size() const { return size_; }
  bool beyond_read() const { return beyond_read_; }

 private:
  std::int64_t size_ = 0;
  std::vector<std::uint8_t> bytes_;
  mutable bool beyond_read_ = false;
};

// The super-journal that the record at the journal's end names, read as
// SQLite reads it: none where there is no record, or its name is not one
// of a super-journal, its checksum fails or its magic is not there.
service::Expected<std::optional<std::string>> super_journal_named(int fd, std::int64_t size, const std::string& path) {
  if (size < super_journal_trailer) return std::nullopt;
  const std::int64_t tail_size = std::min<std::int64_t>(size, super_journal_trailer + longest_super_journal_name);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_size));
  CALDERIX_CHECK(file_bytes::read_held(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail_size), path));
  const std::uint8_t* trailer = tail.data() + tail.size() - super_journal_trailer;
  const std::uint32_t length = file_bytes::big_endian(trailer);
  if (length == 0 || length > longest_super_journal_name || length > size - super_journal_trailer) {
    return std::nullopt;
  }
  std::string name(reinterpret_cast<const char*>(trailer) - length, length);
  // SQLite subtracts the name's bytes as the platform's plain char.
  std::uint32_t rest = file_bytes::big_endian(trailer + 4);
  for (const char c : name) rest -= static_cast<std::uint32_t>(static_cast<int>(c));
  name.resize(std::strlen(name.c_str()));
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // A super-journal's name is the main database's, then "-mj", six
  // hexadecimal digits, "9" and two more.
  const bool named = name.size() >= 12 && name.compare(name.size() - 12, 3, "-mj") == 0 &&
                     name[name.size() - 3] == '9' && std::all_of(name.end() - 9, name.end(), hex);
  if (rest != 0 || !named || std::memcmp(trailer + 8, journal_magic.data(), journal_magic.size()) != 0) {
    return std::nullopt;
  }
  return name;
}

// Whether SQLite counts a file at the path as there: its status read
// following links, and an empty regular file counted as none. A status
// that cannot be read for any other reason than that nothing is there is
// the system's error.
service::Expected<bool> there_for_sqlite(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(storage(last_error(), "stat " + path));
  }
  return !S_ISREG(status.st_mode) || status.st_size > 0;
}

// What playing the journal back writes into the database file, as SQLite's
// pager walks it: each header, then the records it counts; the records end
// at the first that is cut short, that no transaction could have journaled
// or whose checksum fails, the headers at the first that is cut short or
// not one. Records of pages beyond the size the journal returns the file to
// are read and not written.
struct Walk {
  std::uint32_t distinct_pages = 0;
  std::uint32_t records = 0;
  std::uint32_t headers = 0;
  // Where the last record written for page 1 holds its content.
  std::optional<std::int64_t> first_page_at;
};

Walk walk(const JournalFile& journal, std::uint32_t page_size, std::uint32_t sector, std::uint32_t pages_before) {
  const std::int64_t page = page_size;
  const auto lock_page = static_cast<std::uint32_t>(sqlite_locks::pending_byte / page + 1);
  std::unordered_set<std::uint32_t> written;
  Walk seen;
  const auto done = [&] {
    seen.distinct_pages = static_cast<std::uint32_t>(written.size());
    return seen;
  };
  std::vector<unsigned char> content(static_cast<std::size_t>(page));
  for (std::int64_t header = 0;;) {
    ++seen.headers;
    const std::uint32_t records = journal.number(header + 8).value_or(0);
    const std::uint32_t checksum_base = journal.number(header + 12).value_or(0);
    // A journal of a process that did not sync it counts no pages: all
    // that follows are.
    const std::uint32_t count =
        records == 0xffffffff ? static_cast<std::uint32_t>((journal.size() - sector) / (page + 8)) : records;
    std::int64_t offset = header + sector;
    for (std::uint32_t n = 0; n < count; ++n) {
      const auto number = journal.number(offset);
      if (!number || !journal.read(content.data(), content.size(), offset + 4) || *number == 0 ||
          *number == lock_page) {
        return done();
      }
      offset += page + 8;
      ++seen.records;
      if (*number > pages_before) continue;
      std::uint32_t expected = checksum_base;
      for (std::int64_t i = page - 200; i > 0; i -= 200) expected += content[static_cast<std::size_t>(i)];
      if (journal.number(offset - 4) != expected) return done();
      written.insert(*number);
      if (*number == 1) seen.first_page_at = offset - page - 4;
    }
    header = (offset + sector - 1) / sector * sector;
    if (header + sector > journal.size() || !journal.has_magic(header)) return done();
  }
}

// Whether playing back `journaled` over the database's first page `now`
// undoes nothing but SQLite's switch of a rollback-mode database to
// write-ahead logging: the format bytes (1 in the journal; 1 or 2 now, as
// the kill came before or after the page was written), the change counter,
// the size in pages that the switch's transaction sets to the file's, and
// the counter and version of the library that wrote the page last.
bool undoes_only_the_switch(const std::uint8_t* journaled, const std::uint8_t* now, std::uint32_t page_size,
                            std::uint32_t database_pages) {
  if (journaled[18] != 1 || journaled[19] != 1 || now[18] != now[19] || (now[18] != 1 && now[18] != 2)) return false;
  const bool size_set = std::memcmp(journaled + 28, now + 28, 4) != 0;
  if (size_set && file_bytes::big_endian(now + 28) != database_pages) return false;
  for (std::uint32_t i = 0; i < page_size; ++i) {
    const bool rewritten = i == 18 || i == 19 || (i >= 24 && i < 32) || (i >= 92 && i < 100);
    if (!rewritten && journaled[i] != now[i]) return false;
  }
  return true;
}

}  // namespace

service::Expected<std::optional<JournalSurvey>> survey_journal(const std::filesystem::path& database, int database_fd) {
  if (database_fd < 0) return std::nullopt;
  const std::string journal_path = database.string() + "-journal";
  CALDERIX_TRY(journal_there, there_for_sqlite(journal_path));
  if (!journal_there) return std::nullopt;
  struct stat database_status {};
  if (::fstat(database_fd, &database_status) != 0) {
    return std::unexpected(storage(last_error(), "stat " + database.string()));
  }
  if (database_status.st_size == 0) return std::nullopt;

  JournalSurvey survey;
  survey.database_bytes = static_cast<std::uint64_t>(database_status.st_size);
  // SQLite's own test, before it reads the journal.
  auto writer =
      sqlite_locks::held_elsewhere(database_fd, F_WRLCK, sqlite_locks::reserved_byte, 1, sqlite_locks::Own::Process);
  if (!writer) return std::unexpected(storage(writer.error(), "lock " + database.string()));
  if (*writer) {
    survey.writer_holds_lock = true;
    return survey;
  }

  const platform::files::Descriptor journal_file(
      ::open(journal_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (journal_file.get() < 0) {
    // Its writer ended the transaction meanwhile.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(storage(last_error(), "open " + journal_path));
  }
  struct stat journal_status {};
  if (::fstat(journal_file.get(), &journal_status) != 0) {
    return std::unexpected(storage(last_error(), "stat " + journal_path));
  }
  if (journal_status.st_size == 0) return std::nullopt;
  survey.bytes = static_cast<std::uint64_t>(journal_status.st_size);
  CALDERIX_TRY(journal, JournalFile::load(journal_file.get(), journal_status.st_size, journal_path));
  if (*journal.at(0) == 0) return std::nullopt;

  struct stat log {};
  const std::string log_path = database.string() + "-wal";
  if (::lstat(log_path.c_str(), &log) == 0) {
    survey.beside_log = log.st_size > 0;
  } else if (errno != ENOENT) {
    return std::unexpected(storage(last_error(), "stat " + log_path));
  }

  // The database's header, zeros past a file shorter than it, as SQLite
  // reads it.
  std::array<std::uint8_t, file_bytes::database_header_size> header{};
  CALDERIX_CHECK(file_bytes::read_held(
      database_fd, header.data(), std::min<std::size_t>(header.size(), survey.database_bytes), 0, database.string()));
  const std::optional<std::uint32_t> named_page_size = file_bytes::database_page_size(header.data());
  survey.database_page_size = named_page_size && std::memcmp(header.data(), file_bytes::database_magic.data(),
                                                             file_bytes::database_magic.size()) == 0
                                  ? named_page_size
                                  : std::nullopt;

  CALDERIX_TRY(super_journal, super_journal_named(journal_file.get(), journal_status.st_size, journal_path));
  if (super_journal) {
    CALDERIX_TRY(super_there, there_for_sqlite(*super_journal));
    // Gone, it committed: SQLite deletes the journal and plays nothing.
    if (!super_there) return survey;
    survey.super_journal = std::move(super_journal);
  }

  // The first header: it names the page size, the sector that the later
  // headers fill, and the size of the database when the transaction began,
  // to which the file is cut or grown.
  if (first_header_sector > journal.size() || !journal.has_magic(0)) return survey;
  const std::uint32_t pages_before = journal.number(16).value_or(0);
  const std::uint32_t sector = journal.number(20).value_or(0);
  std::uint32_t page_size = journal.number(24).value_or(0);
  // Written before journals named their page size: the one SQLite took
  // from the database's header.
  if (page_size == 0) page_size = named_page_size.value_or(file_bytes::default_page_size);
  if (!file_bytes::valid_page_size(page_size) || sector < 32 || sector > 0x10000 || !std::has_single_bit(sector)) {
    return survey;
  }
  survey.plays = true;
  survey.page_size = page_size;
  survey.pages_before = pages_before;
  const Walk walked = walk(journal, page_size, sector, pages_before);
  survey.pages_written = walked.distinct_pages;
  survey.counted_whole = !journal.beyond_read();

  // The node's own journals, measured in the database's own page size: a
  // journal of other pages cannot be the database's, and the node never
  // writes a transaction over several databases.
  if (!survey.database_page_size || *survey.database_page_size != page_size || survey.beside_log ||
      survey.super_journal) {
    return survey;
  }
  const std::uint64_t database_pages = (survey.database_bytes + page_size - 1) / page_size;
  if (pages_before == 0 && database_pages <= 1) {
    survey.own = JournalSurvey::Own::Creation;
    return survey;
  }
  if (survey.database_bytes == std::uint64_t{pages_before} * page_size && survey.counted_whole && walked.headers == 1 &&
      walked.records == 1 && walked.first_page_at) {
    std::vector<std::uint8_t> first_page(page_size);
    const auto read = file_bytes::read_exact(database_fd, first_page.data(), first_page.size(), 0);
    if (!read) return std::unexpected(storage(read.error(), "read " + database.string()));
    if (*read &&
        undoes_only_the_switch(journal.at(*walked.first_page_at), first_page.data(), page_size, pages_before)) {
      survey.own = JournalSurvey::Own::SwitchToLog;
    }
  }
  return survey;
}

}  // namespace calderix::store
