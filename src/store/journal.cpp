#include "store/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/files.hpp"
#include "store/file_bytes.hpp"
#include "store/sqlite_locks.hpp"

namespace calderix::store {

namespace {

// Every header of a journal opens with these bytes; so does the record of a
// super-journal's name at its end.
constexpr std::array<unsigned char, 8> journal_magic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
// The first header is read as one sector of the database file. SQLite's
// unix layer says that overwriting a file is safe from power loss beyond
// its own bytes, and SQLite then takes such a sector to be 512 bytes.
constexpr std::int64_t first_header_sector = 512;
// The longest super-journal name SQLite reads: its unix layer's longest
// path.
constexpr std::uint32_t longest_super_journal_name = 512;

class JournalFile {
 public:
  JournalFile(int fd, std::int64_t size) : fd_(fd), size_(size) {}

  // Whole or not at all: SQLite's read falls short past the end.
  bool read(void* into, std::size_t amount, std::int64_t offset) const {
    if (offset < 0 || offset + static_cast<std::int64_t>(amount) > size_) return false;
    return file_bytes::read_at(fd_, static_cast<std::uint8_t*>(into), amount, static_cast<off_t>(offset));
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
  std::int64_t size() const { return size_; }

 private:
  int fd_;
  std::int64_t size_;
};

// Whether SQLite counts a file at the path as there: its status read
// following links, and an empty regular file counted as none.
bool there_for_sqlite(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 && (!S_ISREG(status.st_mode) || status.st_size > 0);
}

// Whether the journal names a super-journal that is not there: the
// transaction spanned several databases and committed, and SQLite plays
// nothing back. The name's length, checksum and magic close the journal.
bool names_absent_super_journal(const JournalFile& journal) {
  const std::int64_t size = journal.size();
  if (size < 16) return false;
  const auto length = journal.number(size - 16);
  const auto sum = journal.number(size - 12);
  if (!length || !sum || *length == 0 || *length > longest_super_journal_name || *length > size - 16) return false;
  std::string name(*length, '\0');
  if (!journal.read(name.data(), name.size(), size - 16 - *length) || !journal.has_magic(size - 8)) return false;
  // SQLite subtracts the name's bytes as the platform's plain char.
  std::uint32_t rest = *sum;
  for (const char c : name) rest -= static_cast<std::uint32_t>(static_cast<int>(c));
  name.resize(std::strlen(name.c_str()));
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // A super-journal's name ends in "-mj", then "9" and eight hexadecimal
  // digits of which SQLite checks the last.
  const bool named = name.size() >= 12 && name.compare(name.size() - 12, 3, "-mj") == 0 &&
                     name[name.size() - 3] == '9' && std::all_of(name.end() - 9, name.end(), hex);
  return rest == 0 && named && !there_for_sqlite(name.c_str());
}

bool power_of_two_within(std::uint32_t value, std::uint32_t least, std::uint32_t most) {
  return value >= least && value <= most && (value & (value - 1)) == 0;
}

// The database's page size as its header gives it, or SQLite's default.
std::uint32_t database_page_size(int database_fd) {
  std::uint8_t field[2] = {};
  if (!file_bytes::read_at(database_fd, field, sizeof field, 16)) return 4096;
  const std::uint32_t named = std::uint32_t{field[0]} << 8 | field[1];
  return named == 1 ? 65536 : power_of_two_within(named, 512, 32768) ? named : 4096;
}

// The distinct pages that playing the journal back writes into the
// database file: each header, then the pages it counts; the pages end at
// the first that is cut short, that no transaction could have journaled or
// whose checksum fails, the headers at the first that is cut short or not
// one.
std::uint32_t pages_played(const JournalFile& journal, std::uint32_t page_size, std::uint32_t sector,
                           std::uint32_t pages_before) {
  const std::int64_t page = page_size;
  const auto lock_page = static_cast<std::uint32_t>(sqlite_locks::pending_byte / page + 1);
  std::unordered_set<std::uint32_t> written;
  std::vector<unsigned char> content(static_cast<std::size_t>(page));
  for (std::int64_t header = 0;;) {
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
        return static_cast<std::uint32_t>(written.size());
      }
      offset += page + 8;
      if (*number > pages_before) continue;
      std::uint32_t expected = checksum_base;
      for (std::int64_t i = page - 200; i > 0; i -= 200) expected += content[static_cast<std::size_t>(i)];
      if (journal.number(offset - 4) != expected) return static_cast<std::uint32_t>(written.size());
      written.insert(*number);
    }
    header = (offset + sector - 1) / sector * sector;
    if (header + sector > journal.size() || !journal.has_magic(header)) {
      return static_cast<std::uint32_t>(written.size());
    }
  }
}

// Plays the journal back as SQLite's pager does, into the survey instead of
// the database file: the same checks in the same order, with the same ends.
void play_back(const JournalFile& journal, int database_fd, JournalSurvey& survey) {
  if (names_absent_super_journal(journal)) return;
  // The first header: it names the page size, the sector that the later
  // headers fill, and the size of the database when the transaction began,
  // to which the file is cut or grown.
  if (first_header_sector > journal.size() || !journal.has_magic(0)) return;
  const std::uint32_t pages_before = journal.number(16).value_or(0);
  const std::uint32_t sector = journal.number(20).value_or(0);
  std::uint32_t page_size = journal.number(24).value_or(0);
  // Written before journals named their page size: the database's.
  if (page_size == 0) page_size = database_page_size(database_fd);
  if (!file_bytes::valid_page_size(page_size) || !power_of_two_within(sector, 32, 0x10000)) return;
  survey.plays = true;
  survey.page_size = page_size;
  survey.pages_before = pages_before;
  survey.pages_written = pages_played(journal, page_size, sector, pages_before);
}

}  // namespace

std::optional<JournalSurvey> survey_journal(const std::filesystem::path& database) {
  const std::string journal_path = database.string() + "-journal";
  if (!there_for_sqlite(journal_path.c_str())) return std::nullopt;
  const platform::files::Descriptor database_file(::open(database.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat database_status {};
  if (database_file.get() < 0 || ::fstat(database_file.get(), &database_status) != 0 || database_status.st_size == 0) {
    return std::nullopt;
  }
  const platform::files::Descriptor journal_file(
      ::open(journal_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat journal_status {};
  if (journal_file.get() < 0 || ::fstat(journal_file.get(), &journal_status) != 0) return std::nullopt;
  const JournalFile journal(journal_file.get(), journal_status.st_size);
  unsigned char first = 0;
  if (!journal.read(&first, 1, 0) || first == 0) return std::nullopt;

  JournalSurvey survey;
  survey.bytes = static_cast<std::uint64_t>(journal_status.st_size);
  survey.database_bytes = static_cast<std::uint64_t>(database_status.st_size);
  struct stat log {};
  const std::string log_path = database.string() + "-wal";
  survey.beside_log = ::lstat(log_path.c_str(), &log) == 0 && log.st_size > 0;
  play_back(journal, database_file.get(), survey);
  return survey;
}

}  // namespace calderix::store
