// The journal guard against SQLite itself, on generated cases: databases
// that SQLite made, in several page sizes and sizes, with page 1's header
// varied, and rollback journals beside them, most of them the node's own two
// journals or near misses of them. Wherever the guard lets a journal through,
// SQLite reads a copy of the state directory in a child process, through a
// layer that records every file it opens or removes, and the database must
// be left as the reason the guard gave allows: untouched where SQLite plays
// nothing back; empty after the journal of a database being made, which
// only a file that, read without the journal, holds no rows and is at most
// one page long may have beside it; and only the switch to the log undone
// in page 1's header after the journal of that switch, with SQLite taking
// the database to be as many pages as before.
//
// Hand-made journals show the cases someone thought of; this one finds the
// field nobody looked at. The seed is printed and CALDERIX_JOURNAL_SEED
// takes one, CALDERIX_JOURNAL_CASE runs one case of it alone and
// CALDERIX_JOURNAL_CASES sets how many run (docs/development.md).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "store/database.hpp"
#include "store/journal.hpp"
#include "store/sqlite.hpp"
#include "support/file_damage.hpp"
#include "support/journal_bytes.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;
using journal_bytes::big_endian;
using Own = store::JournalSurvey::Own;

// ---------------------------------------------------------------------------
// Numbers, chance and the run's settings.

std::string counted(std::uint64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

void put_number(std::string& bytes, std::size_t at, std::uint32_t value) {
  if (bytes.size() >= at + 4) bytes.replace(at, 4, big_endian(value));
}

std::string hex(std::uint32_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// The generator's own source of chance: splitmix64, so that a case's bytes
// follow from the seed and its index alone, whatever else ran before it.
class Chance {
 public:
  explicit Chance(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint32_t any() { return static_cast<std::uint32_t>(next() >> 32); }
  // From 0 to n - 1.
  std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : static_cast<std::uint32_t>(next() % n); }
  bool percent(std::uint32_t p) { return below(100) < p; }
  // The index of one of the weights, drawn in proportion to them.
  std::size_t weighted(std::initializer_list<std::uint32_t> weights) {
    std::uint32_t total = 0;
    for (const auto w : weights) total += w;
    std::uint32_t draw = below(total);
    std::size_t index = 0;
    for (const auto w : weights) {
      if (draw < w) return index;
      draw -= w;
      ++index;
    }
    return weights.size() - 1;
  }
  // One of the values, drawn in proportion to the weights.
  template <std::size_t N>
  std::uint32_t pick(const std::array<std::uint32_t, N>& weights, const std::array<std::uint32_t, N>& values) {
    std::uint32_t total = 0;
    for (const auto w : weights) total += w;
    std::uint32_t draw = below(total);
    for (std::size_t i = 0; i < N; ++i) {
      if (draw < weights[i]) return values[i];
      draw -= weights[i];
    }
    return values[N - 1];
  }
  std::string bytes(std::size_t size) {
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(next() >> 56);
    return out;
  }

 private:
  std::uint64_t state_;
};

// The case's own seed, from the run's seed and its index.
std::uint64_t case_seed(std::uint64_t seed, std::uint64_t index) {
  Chance mix(seed ^ (index * 0xd1b54a32d192ed03ULL));
  return mix.next();
}

std::optional<std::uint64_t> setting(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0') {
    ADD_FAILURE() << name << "=" << text << " is not a number";
    return std::nullopt;
  }
  return value;
}

// The sanitizers make each SQLite run and each fork several times dearer;
// they run a third of the cases, still past every shape many times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t default_cases = 1000;
#else
constexpr std::uint64_t default_cases = 3000;
#endif

// ---------------------------------------------------------------------------
// The databases, made by SQLite once per run.

constexpr std::array<std::uint32_t, 8> page_sizes = {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
// The library's version number, as SQLite writes it into page 1 (96-99).
constexpr std::uint32_t library_version = SQLITE_VERSION_NUMBER;

// Databases of one page size: of one page, of a few and of many, and
// another database of a few pages, whose pages are no page of the others.
struct Family {
  std::string one;
  std::string few;
  std::string many;
  std::string other;
};

std::string made_by_sqlite(const fs::path& dir, std::uint32_t page_size, std::uint32_t rows, bool other) {
  const fs::path file =
      dir / ((other ? "other-" : "own-") + std::to_string(page_size) + "-" + std::to_string(rows) + ".sqlite3");
  { std::ofstream create(file); }
  {
    auto db = open_database(file);
    std::string sql = "PRAGMA page_size=" + std::to_string(page_size) + "; PRAGMA journal_mode=DELETE; ";
    const std::string numbers =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) + ") ";
    if (rows == 0) {
      sql += "PRAGMA user_version=7";
    } else if (!other) {
      sql += "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT); " + numbers +
             "INSERT INTO items SELECT i, printf('%0*d', 200, i * 7919) FROM n";
    } else {
      sql += "CREATE TABLE notes(text TEXT); CREATE INDEX notes_text ON notes(text); " + numbers +
             "INSERT INTO notes SELECT printf('note %d %0*d', i, 120, i * 31) FROM n";
    }
    EXPECT_TRUE(db.exec(sql)) << file;
  }
  return file_bytes(file).value_or("");
}

std::map<std::uint32_t, Family> make_families(const fs::path& dir) {
  std::map<std::uint32_t, Family> families;
  for (const std::uint32_t size : page_sizes) {
    // Rows of some 215 bytes: a few pages (about five), and many (48, or
    // fewer of the largest pages, up to 512 KiB).
    const std::uint32_t few_rows = 4 * size / 215;
    const std::uint32_t many_pages = std::min<std::uint32_t>(48, (512U << 10) / size);
    const std::uint32_t many_rows = (many_pages - 1) * size / 215;
    Family family{made_by_sqlite(dir, size, 0, false), made_by_sqlite(dir, size, few_rows, false),
                  made_by_sqlite(dir, size, many_rows, false), made_by_sqlite(dir, size, few_rows, true)};
    EXPECT_EQ(family.one.size(), size);
    EXPECT_GT(family.many.size(), family.few.size());
    families.emplace(size, std::move(family));
  }
  return families;
}

// ---------------------------------------------------------------------------
// Page 1's header, as SQLite reads and writes it.

// The size in pages SQLite takes a database to be when it reads page 1: the
// size in the header (28-31) where it is set and the change counter (24-27)
// vouches for it (it equals 92-95), else the file's.
std::uint64_t pages_sqlite_takes(const std::string& database, std::uint32_t page_size) {
  const std::uint32_t in_header = journal_bytes::number(database, 28);
  if (in_header != 0 && journal_bytes::number(database, 24) == journal_bytes::number(database, 92)) return in_header;
  return (database.size() + page_size - 1) / page_size;
}

// Page 1 as SQLite's switch of a database in rollback mode to the log writes
// it: the format bytes, the change counter and the counter and version that
// vouch for the header, and the size in pages SQLite took the database to
// be (the file's, where the header did not hold a size it took).
std::string switched(std::string database, std::uint32_t page_size) {
  const std::uint64_t file_pages = (database.size() + page_size - 1) / page_size;
  const std::uint64_t took = pages_sqlite_takes(database, page_size);
  database[18] = database[19] = 2;
  const std::uint32_t counter = journal_bytes::number(database, 24) + 1;
  put_number(database, 24, counter);
  put_number(database, 92, counter);
  put_number(database, 96, library_version);
  put_number(database, 28, static_cast<std::uint32_t>(took <= file_pages ? took : file_pages));
  return database;
}

// The page size page 1 names (16-17, where 1 stands for 65536), where it
// is one SQLite takes; SQLite reads it so before it looks at the rest.
std::optional<std::uint32_t> named_page_size(const std::string& database) {
  if (database.size() < 18) return std::nullopt;
  const std::uint32_t field =
      std::uint32_t{static_cast<unsigned char>(database[16])} << 8 | static_cast<unsigned char>(database[17]);
  const std::uint32_t size = field == 1 ? 65536 : field;
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return std::nullopt;
  return size;
}

// The page size of a database's header: SQLite's magic and a page size it
// takes. A file without one holds nothing SQLite can read.
std::optional<std::uint32_t> header_page_size(const std::string& database) {
  constexpr std::string_view magic{"SQLite format 3\0", 16};
  if (database.compare(0, magic.size(), magic) != 0) return std::nullopt;
  return named_page_size(database);
}

// The page size SQLite plays a journal back in: its first header's (24-27),
// and where that is 0 the one SQLite took from the database's page 1 when
// it opened it, else its default.
std::uint32_t journal_page_size(const std::string& journal, const std::string& database) {
  const std::uint32_t field = journal_bytes::number(journal, 24);
  return field != 0 ? field : named_page_size(database).value_or(4096);
}

// The bytes of page 1's header that undoing the switch may change.
bool switch_field(std::size_t at) { return at == 18 || at == 19 || (at >= 24 && at < 32) || (at >= 92 && at < 100); }

// Varies the fields of a page 1's header that the switch rewrites and from
// which SQLite takes the database's size, where a forged journal of the
// switch can differ from the node's own and still pass for it.
void vary_header(std::string& page, std::uint32_t pages, Chance& chance, std::vector<std::string>& what,
                 const std::string& whose) {
  if (page.size() < 100) return;
  // Each field as it was, else one of a few values near the truth, else
  // any.
  const std::uint32_t count = journal_bytes::number(page, 28);
  put_number(page, 28,
             chance.pick<9>({40, 14, 8, 8, 6, 8, 8, 4, 4},
                            {count, pages, pages - 1, pages + 1, 1, 0,
                             1 + chance.below(std::max<std::uint32_t>(pages, 1)), pages * 2 + 3, chance.any()}));
  const std::uint32_t counter = journal_bytes::number(page, 24);
  put_number(page, 24, chance.pick<3>({50, 25, 25}, {counter, counter + 1, chance.any()}));
  const std::uint32_t vouching = journal_bytes::number(page, 92);
  put_number(page, 92,
             chance.pick<4>({35, 40, 10, 15}, {vouching, journal_bytes::number(page, 24),
                                               journal_bytes::number(page, 24) - 1, chance.any()}));
  const std::uint32_t version = journal_bytes::number(page, 96);
  put_number(page, 96, chance.pick<3>({60, 25, 15}, {version, library_version, chance.any()}));
  what.push_back(whose + " [24..27]=" + std::to_string(journal_bytes::number(page, 24)) +
                 " [28..31]=" + std::to_string(journal_bytes::number(page, 28)) +
                 " [92..95]=" + std::to_string(journal_bytes::number(page, 92)) +
                 " [96..99]=" + std::to_string(journal_bytes::number(page, 96)));
}

// ---------------------------------------------------------------------------
// The cases.

enum class Target : std::uint8_t { Missing, Empty, Content, Fifo, Directory, DanglingLink, LinkToContent };

struct SuperJournal {
  // As the journal names it: absolute, or relative to the test's working
  // directory, its temporary directory.
  std::string name;
  Target target = Target::Missing;
  std::string content;
};

struct Case {
  std::uint32_t page_size = 4096;
  std::string database;
  std::optional<std::string> journal;
  std::optional<std::string> log;
  std::optional<SuperJournal> super_journal;
  std::vector<std::string> what;

  std::string said() const {
    std::string out;
    for (const auto& part : what) out += (out.empty() ? "" : "; ") + part;
    return out;
  }
};

// Where the cases are laid out: the state directory the guard judges, the
// copy SQLite plays the journal back in, a copy without the journal, and
// the directory of the super-journals the journals name.
struct Places {
  fs::path state;
  fs::path played;
  fs::path unjournaled;
  fs::path super_dir;
};

enum class Shape : std::uint8_t { Switch, Creation, Transaction, HeaderOnly, Random, NoJournal, EmptyJournal };
enum class Size : std::uint8_t { Empty, Zeros, Partial, One, Few, Many };

class Generator {
 public:
  Generator(const std::map<std::uint32_t, Family>& families, const Places& places, std::uint64_t seed)
      : families_(families), places_(places), chance_(seed) {}

  Case generate() {
    const auto shape = static_cast<Shape>(chance_.weighted({40, 18, 16, 10, 6, 3, 2}));
    choose_database(shape);
    switch (shape) {
      case Shape::Switch:
        switch_journal();
        break;
      case Shape::Creation:
        creation_journal();
        break;
      case Shape::Transaction:
        transaction_journal();
        break;
      case Shape::HeaderOnly:
        header_only();
        break;
      case Shape::Random:
        random_journal();
        break;
      case Shape::NoJournal:
        say("no journal");
        break;
      case Shape::EmptyJournal:
        case_.journal = "";
        say("an empty journal");
        break;
    }
    if (case_.journal && !case_.journal->empty() && chance_.percent(3)) {
      (*case_.journal)[0] = '\0';
      say("its first byte zeroed");
    }
    const bool near_own = shape == Shape::Switch || shape == Shape::Creation || shape == Shape::Transaction;
    if (case_.journal && !case_.journal->empty() && chance_.percent(near_own ? 12 : 5)) super_journal();
    if (chance_.percent(10)) log();
    return std::move(case_);
  }

 private:
  void say(std::string words) { case_.what.push_back(std::move(words)); }

  const Family& family() const { return families_.at(case_.page_size); }
  std::uint32_t pages() const {
    return static_cast<std::uint32_t>((case_.database.size() + case_.page_size - 1) / case_.page_size);
  }
  std::string page_of(const std::string& database, std::uint32_t number) const {
    std::string page = database.substr(
        std::min<std::size_t>(database.size(), std::size_t{number - 1} * case_.page_size), case_.page_size);
    page.resize(case_.page_size, '\0');
    return page;
  }

  void choose_database(Shape shape) {
    case_.page_size = page_sizes[chance_.weighted({3, 1, 1, 6, 1, 1, 1, 2})];
    Size size = Size::Few;
    if (shape == Shape::Creation) {
      size = static_cast<Size>(chance_.weighted({3, 8, 12, 55, 15, 7}));
    } else if (shape == Shape::Switch) {
      size = static_cast<Size>(chance_.weighted({1, 2, 2, 20, 40, 35}));
    } else {
      size = static_cast<Size>(chance_.weighted({4, 4, 4, 20, 34, 34}));
    }
    const std::uint32_t page = case_.page_size;
    switch (size) {
      case Size::Empty:
        case_.database.clear();
        break;
      case Size::Zeros:
        case_.database.assign(page, '\0');
        break;
      case Size::Partial: {
        const std::uint32_t cut = std::array<std::uint32_t, 4>{100, 512, page / 2, page - 1}[chance_.below(4)];
        case_.database = family().one.substr(0, std::max<std::uint32_t>(cut, 1));
        break;
      }
      case Size::One:
        case_.database = family().one;
        break;
      case Size::Few:
        case_.database = family().few;
        break;
      case Size::Many:
        case_.database = family().many;
        break;
    }
    static constexpr std::array<const char*, 6> sizes = {"empty",    "a page of zeros", "part of a page",
                                                         "one page", "a few pages",     "many pages"};
    say("database of " + std::to_string(page) + "-byte pages, " + sizes[static_cast<std::size_t>(size)] + " (" +
        std::to_string(case_.database.size()) + " bytes)");
    const bool made = size == Size::One || size == Size::Few || size == Size::Many;
    if (!made) return;
    // The switch leaves a database in rollback mode; the others may be in
    // either.
    if (chance_.percent(shape == Shape::Switch ? 10 : 35)) {
      case_.database[18] = case_.database[19] = 2;
      say("in write-ahead-log mode (18-19 = 2)");
    }
    if (chance_.percent(30)) vary_header(case_.database, pages(), chance_, case_.what, "its page 1");
  }

  // Mostly the 512 bytes SQLite writes; else another it takes; else one it
  // does not.
  std::uint32_t sector() {
    return chance_.pick<11>({75, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2},
                            {512, 32, 64, 1024, 4096, 65536, 0, 16, 100, 513, 131072});
  }
  // The sector a header fills: its own, or 512 bytes where SQLite would
  // not take it.
  static std::uint32_t padded_sector(std::uint32_t sector_size) {
    return sector_size >= 32 && sector_size <= 65536 && (sector_size & (sector_size - 1)) == 0 ? sector_size : 512;
  }
  std::uint32_t page_size_field() {
    const std::uint32_t other = page_sizes[chance_.below(page_sizes.size())];
    return chance_.pick<7>({80, 10, 5, 2, 1, 1, 1}, {case_.page_size, 0, other, 256, 1000, 131072, 4097});
  }
  std::uint32_t records_field(std::uint32_t count) {
    return chance_.pick<5>({75, 8, 6, 8, 3}, {count, 0, count + 1, 0xffffffff, chance_.any()});
  }
  std::uint32_t pages_before_field(std::uint32_t likely) {
    const std::uint32_t own = pages();
    return chance_.pick<6>({75, 6, 6, 5, 4, 4}, {likely, own - 1, own + 1, likely == 0 ? own : 0,
                                                 chance_.below(own * 2 + 2), chance_.any()});
  }

  // A header padded to its sector (512 bytes where the sector is not one
  // SQLite takes), or, rarely, without its magic.
  std::string header(std::uint32_t records, std::uint32_t nonce, std::uint32_t pages_before, std::uint32_t sector_size,
                     std::uint32_t page_size) {
    std::string bytes = journal_bytes::header_fields(records, nonce, pages_before, sector_size, page_size);
    std::string words = "header nRec=" + hex(records) + " pages=" + std::to_string(pages_before) +
                        " sector=" + std::to_string(sector_size) + " page=" + std::to_string(page_size);
    if (chance_.percent(4)) {
      bytes[chance_.below(8)] ^= static_cast<char>(1 + chance_.below(255));
      words += " without its magic";
    }
    bytes.resize(padded_sector(sector_size), '\0');
    say(words);
    return bytes;
  }

  // A first header, its nonce, sector and page size drawn.
  std::string first_header(std::uint32_t records, std::uint32_t pages_before) {
    const std::uint32_t nonce = chance_.any();
    const std::uint32_t sector_size = sector();
    const std::uint32_t page_size = page_size_field();
    return header(records, nonce, pages_before, sector_size, page_size);
  }

  // A record whose checksum is, rarely, wrong.
  std::string record(std::uint32_t number, const std::string& content, std::uint32_t nonce, const std::string& whose) {
    std::string bytes = journal_bytes::record(number, content, nonce);
    std::string words = "record of page " + std::to_string(number) + ": " + whose;
    if (chance_.percent(8)) {
      put_number(bytes, bytes.size() - 4, journal_bytes::number(bytes, bytes.size() - 4) + 1 + chance_.below(1000));
      words += ", its checksum wrong";
    }
    say(words);
    return bytes;
  }

  // What a record holds: the database's own page, another database's, or
  // random bytes.
  std::string content(std::uint32_t number, const std::string& before, std::string& whose) {
    switch (chance_.weighted({60, 25, 15})) {
      case 0:
        whose = "the page before";
        return page_of(before, std::max<std::uint32_t>(number, 1));
      case 1:
        whose = "another database's page";
        return page_of(family().other, 1 + chance_.below(3));
      default:
        whose = "random bytes";
        return chance_.bytes(case_.page_size);
    }
  }
  std::uint32_t page_number() {
    const std::uint32_t own = pages();
    return chance_.pick<7>({30, 25, 15, 10, 8, 7, 5},
                           {1, 1 + chance_.below(std::max<std::uint32_t>(own, 1)), own + 1 + chance_.below(3),
                            journal_bytes::lock_page(case_.page_size), 2, 0, chance_.any()});
  }

  void extras(std::string& journal, std::uint32_t nonce, const std::string& before) {
    if (chance_.percent(8)) {
      const std::uint32_t number = page_number();
      std::string whose;
      const std::string page = content(number, before, whose);
      journal += record(number, page, nonce, whose);
    }
    if (chance_.percent(5)) {
      const std::uint32_t sector_size = padded_sector(journal_bytes::number(journal, 20));
      journal.resize((journal.size() + sector_size - 1) / sector_size * sector_size, '\0');
      const std::uint32_t second_nonce = chance_.any();
      journal += header(1, second_nonce, pages_before_field(pages()), sector_size, case_.page_size);
      const std::uint32_t number = page_number();
      std::string whose;
      const std::string page = content(number, before, whose);
      journal += record(number, page, second_nonce, whose);
    }
    if (chance_.percent(6)) {
      journal += chance_.bytes(1 + chance_.below(case_.page_size));
      say("random bytes after it");
    }
    if (chance_.percent(3) && journal.size() > 1) {
      journal.resize(journal.size() - 1 - chance_.below(static_cast<std::uint32_t>(journal.size() - 1)));
      say("cut to " + std::to_string(journal.size()) + " bytes");
    }
  }

  // The journal of the switch to the log, killed as SQLite deletes it:
  // page 1 as it was before the switch, beside the database with page 1
  // switched or not yet written; and near misses of it.
  void switch_journal() {
    say("the switch's journal");
    const std::string before = case_.database;
    if (case_.database.size() >= 100 && chance_.percent(70)) {
      case_.database = switched(case_.database, case_.page_size);
      say("page 1 switched");
    }
    std::string page = page_of(before, 1);
    std::string whose = "page 1 before the switch";
    switch (chance_.weighted({40, 40, 5, 5, 3, 7})) {
      case 0:
        break;
      case 1:
        if (chance_.percent(15)) {
          page[18] = static_cast<char>(1 + chance_.below(2));
          page[19] = static_cast<char>(1 + chance_.below(2));
          whose += " with 18-19 = " + std::to_string(page[18]) + "," + std::to_string(page[19]);
        }
        vary_header(page, pages(), chance_, case_.what, "the journal's page 1");
        break;
      case 2: {
        const std::uint32_t at = 100 + chance_.below(case_.page_size - 100);
        page[at] ^= static_cast<char>(1 + chance_.below(255));
        whose += " with byte " + std::to_string(at) + " changed";
        break;
      }
      case 3:
        page = page_of(family().other, 1);
        whose = "another database's page 1";
        break;
      case 4:
        page = chance_.bytes(case_.page_size);
        whose = "random bytes";
        break;
      default:
        page = page_of(case_.database, 1);
        whose = "page 1 as it is now";
        break;
    }
    const std::uint32_t records = records_field(1);
    std::string journal = first_header(records, pages_before_field(pages()));
    const std::uint32_t nonce = journal_bytes::number(journal, 12);
    journal += record(1, page, nonce, whose);
    extras(journal, nonce, before);
    case_.journal = std::move(journal);
  }

  // The journal of a new database's first page: it says the database had
  // no page; and near misses of it.
  void creation_journal() {
    say("the creation's journal");
    const std::uint32_t records = records_field(0);
    std::string journal = first_header(records, pages_before_field(0));
    const std::uint32_t nonce = journal_bytes::number(journal, 12);
    if (chance_.percent(25)) {
      const std::uint32_t number = page_number();
      std::string whose;
      const std::string page = content(number, case_.database, whose);
      journal += record(number, page, nonce, whose);
    }
    extras(journal, nonce, case_.database);
    case_.journal = std::move(journal);
  }

  // A transaction's journal, in one to three parts: the pages it changed as
  // they were before, while the database file holds what it wrote.
  void transaction_journal() {
    say("a transaction's journal");
    const std::string before = case_.database;
    const std::uint32_t own = pages();
    if (!case_.database.empty()) {
      for (std::uint32_t n = 1 + chance_.below(3); n > 0; --n) {
        const std::uint32_t number = 1 + chance_.below(std::max<std::uint32_t>(own, 1));
        const std::size_t at = std::size_t{number - 1} * case_.page_size;
        if (at < case_.database.size()) case_.database.replace(at, case_.page_size, page_of(family().other, 2));
      }
      if (chance_.percent(25)) case_.database += page_of(family().other, 3);
      say("the database now holds other pages and " + std::to_string(case_.database.size()) + " bytes");
    }
    const std::uint32_t sector_size = sector();
    const std::uint32_t page_size = page_size_field();
    const std::uint32_t pages_before = pages_before_field(own);
    std::string journal;
    for (std::uint32_t part = 0, parts = 1 + chance_.below(3); part < parts; ++part) {
      const std::uint32_t padded = padded_sector(sector_size);
      journal.resize((journal.size() + padded - 1) / padded * padded, '\0');
      const std::uint32_t count = 1 + chance_.below(3);
      const std::uint32_t nonce = chance_.any();
      journal += header(records_field(count), nonce, pages_before, sector_size, page_size);
      for (std::uint32_t n = 0; n < count; ++n) {
        const std::uint32_t number = page_number();
        std::string whose;
        const std::string page = content(number, before, whose);
        journal += record(number, page, nonce, whose);
      }
    }
    extras(journal, chance_.any(), before);
    case_.journal = std::move(journal);
  }

  void header_only() {
    say("a header alone");
    const std::uint32_t records = records_field(chance_.below(3));
    std::string journal = first_header(records, pages_before_field(pages()));
    switch (chance_.weighted({60, 20, 20})) {
      case 0:
        break;
      case 1:
        journal.resize(chance_.below(512));
        say("cut to " + std::to_string(journal.size()) + " bytes");
        break;
      default:
        journal += chance_.bytes(1 + chance_.below(2 * case_.page_size));
        say("random bytes after it");
        break;
    }
    case_.journal = std::move(journal);
  }

  void random_journal() {
    std::string journal = chance_.bytes(1 + chance_.below(2 * case_.page_size + 600));
    if (chance_.percent(50)) {
      journal.replace(0, std::min(journal.size(), journal_bytes::magic.size()), journal_bytes::magic);
      say("random bytes after the journal's magic (" + std::to_string(journal.size()) + " bytes)");
    } else {
      say("random bytes (" + std::to_string(journal.size()) + " bytes)");
    }
    case_.journal = std::move(journal);
  }

  // The record of a super-journal at the journal's end, and what is there
  // under its name.
  void super_journal() {
    std::string digits;
    for (int i = 0; i < 6; ++i) digits += "0123456789abcdef"[chance_.below(16)];
    std::string tail = "9" + std::string(1, "0123456789ABCDEF"[chance_.below(16)]) + "f";
    std::string name = "other.sqlite3-mj" + digits + tail;
    std::string shape = "a super-journal's name";
    switch (chance_.weighted({70, 6, 6, 5, 5, 4, 4})) {
      case 0:
        break;
      case 1:
        name = "other.sqlite3-mj" + digits + "8af";
        shape = "a name with 8 where SQLite wants 9";
        break;
      case 2:
        name = "other.sqlite3-mj" + digits.substr(0, 5) + "g" + tail;
        shape = "a name with a letter that is no hexadecimal digit";
        break;
      case 3:
        name = "other.sqlite3-mk" + digits + tail;
        shape = "a name with -mk for -mj";
        break;
      case 4:
        name = "o-mj9af";
        shape = "a name too short";
        break;
      case 5:
        name = "other.sqlite3.9af";
        shape = "a name of 8.3 files";
        break;
      default:
        name += std::string(1, '\0') + "trailing";
        shape = "a super-journal's name, a zero byte and more";
        break;
    }
    const bool absolute = chance_.percent(60);
    const fs::path dir = absolute ? places_.super_dir : fs::path("super");
    std::string full = (dir / name.substr(0, name.find('\0'))).string();
    if (name.find('\0') != std::string::npos) full += name.substr(name.find('\0'));
    SuperJournal named{full.substr(0, full.find('\0')), Target::Missing, ""};
    named.target = static_cast<Target>(chance_.weighted({25, 15, 25, 10, 10, 8, 7}));
    static constexpr std::array<const char*, 7> targets = {
        "nothing",     "an empty file",     "a file with content",          "a FIFO",
        "a directory", "a link to nothing", "a link to a file with content"};
    if (named.target == Target::Content || named.target == Target::LinkToContent) {
      // A super-journal that names the journal SQLite reads is one SQLite
      // would remove after the playback.
      named.content = chance_.percent(60) ? (places_.played / "state.sqlite3-journal").string() + std::string(1, '\0')
                                          : chance_.bytes(1 + chance_.below(64));
    }
    std::string record = journal_bytes::super_journal_record(full, case_.page_size);
    std::string flaws;
    switch (chance_.weighted({82, 6, 4, 4, 4})) {
      case 0:
        break;
      case 1:
        put_number(record, record.size() - 12, journal_bytes::number(record, record.size() - 12) + 1);
        flaws = ", its checksum wrong";
        break;
      case 2:
        record[record.size() - 1] ^= 1;
        flaws = ", its magic wrong";
        break;
      case 3:
        put_number(record, record.size() - 16, 0);
        flaws = ", its length 0";
        break;
      default:
        put_number(record, record.size() - 16,
                   std::array<std::uint32_t, 3>{513, 0x7fffffff,
                                                static_cast<std::uint32_t>(full.size() - 1)}[chance_.below(3)]);
        flaws = ", its length " + std::to_string(journal_bytes::number(record, record.size() - 16));
        break;
    }
    if (chance_.percent(20)) {
      record = big_endian(chance_.percent(50) ? 0 : 1) + record.substr(4);
      flaws += ", numbered as page " + std::to_string(journal_bytes::number(record, 0));
    }
    if (chance_.percent(30)) {
      case_.journal->resize((case_.journal->size() + 511) / 512 * 512, '\0');
      flaws += ", after padding to 512 bytes";
    }
    *case_.journal += record;
    say("super-journal record: " + shape + " " + (absolute ? "(absolute)" : "(relative)") + " " + named.name + flaws +
        "; there: " + targets[static_cast<std::size_t>(named.target)]);
    case_.super_journal = std::move(named);
  }

  void log() {
    switch (chance_.weighted({40, 40, 20})) {
      case 0:
        case_.log = "";
        say("an empty log beside");
        break;
      case 1:
        case_.log = one_commit_log(page_of(case_.database, 1), 1, std::max<std::uint32_t>(pages(), 1),
                                   std::pair{chance_.any(), chance_.any()});
        say("a log of one commit of page 1 beside");
        break;
      default:
        case_.log = chance_.bytes(1 + chance_.below(4096));
        say("random bytes as the log beside");
        break;
    }
  }

  const std::map<std::uint32_t, Family>& families_;
  const Places& places_;
  Chance chance_;
  Case case_;
};

// ---------------------------------------------------------------------------
// Laying a case out.

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << file;
}

void lay_out(const Case& c, const Places& places) {
  fs::remove_all(places.state);
  fs::remove_all(places.played);
  fs::remove_all(places.unjournaled);
  fs::remove_all(places.super_dir);
  fs::create_directory(places.state);
  fs::permissions(places.state, fs::perms::owner_all);
  fs::create_directory(places.super_dir);
  ASSERT_NO_FATAL_FAILURE(write_file(places.state / "state.sqlite3", c.database));
  if (c.journal) {
    ASSERT_NO_FATAL_FAILURE(write_file(places.state / "state.sqlite3-journal", *c.journal));
  }
  if (c.log) {
    ASSERT_NO_FATAL_FAILURE(write_file(places.state / "state.sqlite3-wal", *c.log));
  }
  if (!c.super_journal) return;
  const fs::path there = c.super_journal->name;
  switch (c.super_journal->target) {
    case Target::Missing:
      break;
    case Target::Empty:
      ASSERT_NO_FATAL_FAILURE(write_file(there, ""));
      break;
    case Target::Content:
      ASSERT_NO_FATAL_FAILURE(write_file(there, c.super_journal->content));
      break;
    case Target::Fifo:
      ASSERT_EQ(::mkfifo(there.c_str(), 0600), 0) << there;
      break;
    case Target::Directory:
      fs::create_directory(there);
      break;
    case Target::DanglingLink:
      fs::create_symlink(places.super_dir / "nothing", there);
      break;
    case Target::LinkToContent: {
      const fs::path content = places.super_dir / "content";
      ASSERT_NO_FATAL_FAILURE(write_file(content, c.super_journal->content));
      fs::create_symlink(content, there);
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// The guard's answer.

enum class Reason : std::uint8_t { Refused, NoSurvey, NotPlayed, Creation, SwitchToLog, Unexplained };
// After "let through": why.
constexpr std::array<const char*, 6> reason_words = {"refused",
                                                     "with no journal for SQLite to judge",
                                                     "as a journal SQLite does not play back",
                                                     "as the creation's journal",
                                                     "as the switch's journal",
                                                     "with no reason"};

struct Verdict {
  Reason reason = Reason::Refused;
  std::string words;
};

std::string said_by(const Verdict& verdict) {
  const std::string why = reason_words[static_cast<std::size_t>(verdict.reason)];
  return verdict.reason == Reason::Refused ? why : "let through " + why;
}

std::string survey_words(const store::JournalSurvey& s) {
  static constexpr std::array<const char*, 3> own = {"none", "creation", "switch"};
  return "plays=" + std::string(s.plays ? "yes" : "no") + " page_size=" + std::to_string(s.page_size) +
         " pages_before=" + std::to_string(s.pages_before) + " pages_written=" + std::to_string(s.pages_written) +
         " database_bytes=" + std::to_string(s.database_bytes) + " beside_log=" + (s.beside_log ? "yes" : "no") +
         " super_journal=" +
         (s.super_journal ? s.super_journal->name + (s.super_journal->read_by_sqlite ? " (read" : " (not read") +
                                (s.super_journal->there ? ", there)" : ")")
                          : std::string("none")) +
         " own=" + own[static_cast<std::size_t>(s.own)];
}

Verdict ask_guard(const fs::path& database) {
  const platform::files::Descriptor held(::open(database.c_str(), O_RDONLY | O_CLOEXEC));
  if (held.get() < 0) return {Reason::Refused, "cannot open the database: " + std::string(std::strerror(errno))};
  auto survey = store::survey_journal(database, held.get());
  if (!survey) return {Reason::Refused, "survey error: " + survey.error().message()};
  if (!*survey) return {Reason::NoSurvey, "no survey"};
  const store::JournalSurvey& s = **survey;
  // The test holds no lock: a writer that holds one is the guard's mistake.
  if (s.writer_holds_lock) return {Reason::Unexplained, "a writer holds the lock: " + survey_words(s)};
  // Nor does anything change the files while the guard reads them.
  if (s.changed_meanwhile) return {Reason::Unexplained, "changed while it was read: " + survey_words(s)};
  std::string found;
  if (auto refused = store::refuse_foreign_journal(s, database, found); !refused) {
    return {Reason::Refused, found};
  }
  if (!s.plays) return {Reason::NotPlayed, survey_words(s)};
  if (s.own == Own::Creation) return {Reason::Creation, survey_words(s)};
  if (s.own == Own::SwitchToLog) return {Reason::SwitchToLog, survey_words(s)};
  return {Reason::Unexplained, survey_words(s)};
}

// ---------------------------------------------------------------------------
// SQLite's playback, in a child, through a layer that records what it opens
// and removes.

// The layer: the default one, but every open and removal is written down,
// and one of a file that is no file of the database is refused instead of
// done, so that a fault of the guard shows as a finding, not as a removed
// file of the test or a read that waits on a FIFO for ever.
namespace recording {

sqlite3_vfs* real = nullptr;
sqlite3_vfs layer{};
std::set<std::string> allowed;
std::vector<std::string> events;

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const std::string path = name != nullptr ? name : "";
  events.push_back("open\t" + (name != nullptr ? path : std::string("(a temporary file)")));
  if (name == nullptr || !allowed.contains(path)) {
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  return real->xOpen(real, name, file, flags, out_flags);
}
int remove_file(sqlite3_vfs*, const char* name, int sync_dir) {
  events.push_back("delete\t" + std::string(name));
  if (!allowed.contains(name)) return SQLITE_IOERR_DELETE;
  return real->xDelete(real, name, sync_dir);
}
int check_access(sqlite3_vfs*, const char* name, int flags, int* out) { return real->xAccess(real, name, flags, out); }
int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return real->xFullPathname(real, name, size, out);
}
void* dl_open(sqlite3_vfs*, const char* name) { return real->xDlOpen(real, name); }
void dl_error(sqlite3_vfs*, int size, char* out) { real->xDlError(real, size, out); }
void (*dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return real->xDlSym(real, handle, symbol); }
void dl_close(sqlite3_vfs*, void* handle) { real->xDlClose(real, handle); }
int randomness(sqlite3_vfs*, int size, char* out) { return real->xRandomness(real, size, out); }
int sleep_for(sqlite3_vfs*, int microseconds) { return real->xSleep(real, microseconds); }
int current_time(sqlite3_vfs*, double* now) { return real->xCurrentTime(real, now); }
int last_error(sqlite3_vfs*, int size, char* out) { return real->xGetLastError(real, size, out); }
int current_time_int64(sqlite3_vfs*, sqlite3_int64* now) { return real->xCurrentTimeInt64(real, now); }
int set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return real->xSetSystemCall(real, name, call);
}
sqlite3_syscall_ptr get_system_call(sqlite3_vfs*, const char* name) { return real->xGetSystemCall(real, name); }
const char* next_system_call(sqlite3_vfs*, const char* name) { return real->xNextSystemCall(real, name); }

// Made the default layer, which the child's connection takes: called in the
// child only.
bool install(const std::vector<fs::path>& databases) {
  real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) return false;
  for (const auto& database : databases) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) allowed.insert(database.string() + suffix);
  }
  layer = *real;
  layer.pNext = nullptr;
  layer.zName = "calderix-recording";
  layer.xOpen = open_file;
  layer.xDelete = remove_file;
  layer.xAccess = check_access;
  layer.xFullPathname = full_pathname;
  layer.xDlOpen = dl_open;
  layer.xDlError = dl_error;
  layer.xDlSym = dl_sym;
  layer.xDlClose = dl_close;
  layer.xRandomness = randomness;
  layer.xSleep = sleep_for;
  layer.xCurrentTime = current_time;
  layer.xGetLastError = last_error;
  layer.xCurrentTimeInt64 = current_time_int64;
  layer.xSetSystemCall = set_system_call;
  layer.xGetSystemCall = get_system_call;
  layer.xNextSystemCall = next_system_call;
  return sqlite3_vfs_register(&layer, 1) == SQLITE_OK;
}

}  // namespace recording

// What the database holds, where SQLite reads its schema and every table
// whole: the entries of its schema and the rows of its tables, a line
// each; else the error that stopped the reading.
std::string held(store::sqlite::Connection& connection) {
  std::int64_t entries = 0;
  std::vector<std::string> tables;
  {
    auto schema = connection.prepare("SELECT type, name FROM sqlite_schema");
    if (!schema) return "error\tschema: " + schema.error().message + "\n";
    for (;;) {
      auto row = schema->step();
      if (!row) return "error\tschema: " + row.error().message + "\n";
      if (!*row) break;
      ++entries;
      if (schema->column_text(0) == "table") tables.emplace_back(schema->column_text(1));
    }
  }
  std::int64_t rows = 0;
  for (const auto& table : tables) {
    std::string quoted;
    for (const char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    auto count = connection.prepare("SELECT count(*) FROM \"" + quoted + "\"");
    auto row = count ? count->step() : store::sqlite::Result<bool>(std::unexpected(count.error()));
    if (!row || !*row) {
      return "error\trows of " + table + ": " + (row ? std::string("no row") : row.error().message) + "\n";
    }
    rows += count->column_int64(0);
  }
  return "schema\t" + std::to_string(entries) + "\nrows\t" + std::to_string(rows) + "\n";
}

// What SQLite makes of a database, read as the store's open first reads
// it but through SQLite's default layer, so that the guard is judged
// against SQLite itself: the size it takes the database to be and its page
// size, where it can read it, what it holds, and its errors, a line each.
std::string sqlite_answer(const fs::path& database) {
  std::string report;
  auto connection = store::sqlite::Connection::open(database.string(), store::sqlite::Connection::Layer::SqliteDefault);
  if (!connection) return "error\topen: " + connection.error().message + "\n";
  // As the store's open: closing leaves a log beside as it is.
  if (auto st = connection->set_checkpoint_on_close(false); !st) report += "error\t" + st.error().message + "\n";
  if (auto read = connection->exec("SELECT count(*) FROM sqlite_schema"); !read) {
    report += "error\tread: " + read.error().message + "\n";
  } else {
    report += held(*connection);
  }
  for (const auto& [pragma, tag] : {std::pair{"page_count", "pages"}, std::pair{"page_size", "page_size"}}) {
    auto answer = connection->prepare(std::string("PRAGMA ") + pragma);
    auto row = answer ? answer->step() : store::sqlite::Result<bool>(std::unexpected(answer.error()));
    if (row && *row) {
      report += std::string(tag) + "\t" + std::to_string(answer->column_int64(0)) + "\n";
    } else {
      report += "error\t" + std::string(pragma) + ": " + (row ? std::string("no row") : row.error().message) + "\n";
    }
  }
  connection->close();
  return report;
}

// In the child: SQLite's answer, then what it opened and removed.
std::string read_in_child(const fs::path& database) {
  recording::events.clear();
  std::string report = sqlite_answer(database);
  for (const auto& event : recording::events) report += event + "\n";
  return report;
}

struct Playback {
  std::vector<std::string> opened;
  std::vector<std::string> deleted;
  std::optional<std::int64_t> pages;
  std::optional<std::int64_t> page_size;
  // Where SQLite read the schema and every table whole: the schema's
  // entries and the rows of the tables, over all of them.
  std::optional<std::int64_t> schema_entries;
  std::optional<std::int64_t> rows;
  std::vector<std::string> errors;
  // Empty where the child ended on its own; "hung" or how it ended else.
  std::string ended;
};

void read_report(const std::string& report, Playback& played) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    const std::string tag = line.substr(0, tab);
    const std::string value = tab == std::string::npos ? "" : line.substr(tab + 1);
    if (tag == "open") played.opened.push_back(value);
    if (tag == "delete") played.deleted.push_back(value);
    if (tag == "pages") played.pages = std::stoll(value);
    if (tag == "page_size") played.page_size = std::stoll(value);
    if (tag == "schema") played.schema_entries = std::stoll(value);
    if (tag == "rows") played.rows = std::stoll(value);
    if (tag == "error") played.errors.push_back(value);
  }
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool receive_all(int fd, char* into, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::recv(fd, into + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// SQLite reads each case's copies in a child that serves one case after
// another (a fork per case would cost more than the rest of the case): the
// parent sends the database's path, after its length, and the child answers
// its report, after its length.
// A read that hangs (one that waits on a FIFO, say) would hold the child
// for ever: its alarm ends it after a minute, long past any read, and the
// next case starts another child, as after a crash.
class Reader {
 public:
  // `databases` are those the child may open: the copies it is asked to
  // read.
  Reader(std::vector<fs::path> databases, fs::path child_log)
      : databases_(std::move(databases)), child_log_(std::move(child_log)) {}
  ~Reader() { stop(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Playback read(const fs::path& database) {
    Playback played;
    if (pid_ < 0 && !start()) {
      played.ended = "no child: " + std::string(std::strerror(errno));
      return played;
    }
    std::uint64_t size = 0;
    std::string report;
    const std::uint64_t length = database.native().size();
    bool answered =
        send_all(socket_, std::string(reinterpret_cast<const char*>(&length), sizeof length) + database.native()) &&
        receive_all(socket_, reinterpret_cast<char*>(&size), sizeof size);
    if (answered) {
      report.resize(size);
      answered = receive_all(socket_, report.data(), report.size());
    }
    if (!answered) {
      played.ended = stop();
      if (played.ended.empty()) played.ended = "ended without an answer";
    }
    read_report(report, played);
    return played;
  }

 private:
  bool start() {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return false;
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(sockets[0]);
      serve(sockets[1]);
    }
    ::close(sockets[1]);
    if (child < 0) {
      ::close(sockets[0]);
      return false;
    }
    pid_ = child;
    socket_ = sockets[0];
    return true;
  }

  [[noreturn]] void serve(int socket) {
    // SQLite's reports through the store's log, and a sanitizer's report,
    // go to a file the parent shows where the child fails: each read
    // starts it afresh.
    const int log_fd = ::open(child_log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd >= 0) {
      ::dup2(log_fd, STDOUT_FILENO);
      ::dup2(log_fd, STDERR_FILENO);
    }
    const bool installed = recording::install(databases_);
    for (std::uint64_t length = 0; receive_all(socket, reinterpret_cast<char*>(&length), sizeof length);) {
      std::string database(length, '\0');
      if (!receive_all(socket, database.data(), database.size())) ::_exit(3);
      if (log_fd >= 0 && ::ftruncate(log_fd, 0) != 0) ::_exit(4);
      ::alarm(60);
      const std::string report =
          installed ? read_in_child(database) : "error\tthe recording layer could not be installed\n";
      ::alarm(0);
      const std::uint64_t size = report.size();
      if (!send_all(socket, std::string(reinterpret_cast<const char*>(&size), sizeof size) + report)) ::_exit(3);
    }
    ::_exit(0);
  }

  // Ends the child; how it ended, where not on its own.
  std::string stop() {
    if (pid_ < 0) return "";
    ::close(socket_);
    socket_ = -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "hung";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return "ended " +
           std::string(WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                           : "with status " + std::to_string(WEXITSTATUS(status))) +
           ": " + file_bytes(child_log_).value_or("").substr(0, 4000);
  }

  std::vector<fs::path> databases_;
  fs::path child_log_;
  pid_t pid_ = -1;
  int socket_ = -1;
};

// ---------------------------------------------------------------------------
// The oracle.

// What SQLite did beyond what the guard's reason allows: a kind, which
// tells findings apart, and its details.
struct Finding {
  std::string kind;
  std::string details;
};

std::vector<Finding> judge(const Case& c, const Verdict& verdict, const Playback& played, const fs::path& played_dir,
                           const std::optional<Playback>& unjournaled) {
  std::vector<Finding> findings;
  for (const Playback* read : {&played, unjournaled ? &*unjournaled : nullptr}) {
    if (read == nullptr || read->ended.empty()) continue;
    if (read->ended == "hung") {
      findings.push_back({"SQLite's read hung", "its alarm ended the child after a minute"});
    } else {
      findings.push_back({"the child reading with SQLite failed", read->ended});
    }
  }
  const std::string own = (played_dir / "state.sqlite3").string();
  const std::set<std::string> allowed = {own, own + "-journal", own + "-wal", own + "-shm"};
  for (const auto& path : played.opened) {
    if (!allowed.contains(path)) findings.push_back({"SQLite opened a file that is not the database's own", path});
  }
  for (const auto& path : played.deleted) {
    if (!allowed.contains(path)) findings.push_back({"SQLite removed a file that is not the database's own", path});
  }
  const std::string& before = c.database;
  const fs::path database = played_dir / "state.sqlite3";
  std::error_code gone;
  const std::uintmax_t after_size = fs::file_size(database, gone);
  // A journal may name any size, and SQLite grows the file to it: the
  // bytes are read only where the file is no larger than it was.
  const std::optional<std::string> after =
      !gone && after_size <= before.size() ? file_bytes(database) : std::optional<std::string>();
  const auto first_difference = [&]() -> std::string {
    if (gone) return "the database file is gone";
    std::string words = "bytes " + std::to_string(before.size()) + " -> " + std::to_string(after_size);
    if (after) {
      const auto at = std::mismatch(before.begin(), before.end(), after->begin(), after->end());
      words += ", first difference at " + std::to_string(at.first - before.begin());
    }
    return words;
  };
  switch (verdict.reason) {
    case Reason::Refused:
      break;
    case Reason::Unexplained:
      findings.push_back({"the guard let a journal through with no reason", verdict.words});
      break;
    case Reason::NoSurvey:
    case Reason::NotPlayed:
      if (after != before) {
        findings.push_back(
            {"SQLite changed a database whose journal the guard said it would not play back", first_difference()});
      }
      break;
    case Reason::Creation: {
      if (gone || after_size != 0) {
        findings.push_back({"SQLite left the database of the creation's journal not empty", first_difference()});
      }
      // All the creation's journal may empty is a file that, read alone,
      // holds nothing anyone wrote, no entry in its schema and no row, and
      // is at most one page long: counted in the page size its header
      // names, the one its rows were written in, and only where it has no
      // header in the journal's.
      const std::int64_t entries = unjournaled ? unjournaled->schema_entries.value_or(0) : 0;
      const std::int64_t rows = unjournaled ? unjournaled->rows.value_or(0) : 0;
      if (entries > 0 || rows > 0) {
        findings.push_back({"the creation's journal emptied a database that, read alone, held rows",
                            "it read, without the journal, " + std::to_string(entries) +
                                (entries == 1 ? " entry" : " entries") + " in its schema and " +
                                counted(static_cast<std::uint64_t>(rows), "row") + " in its tables; the file held " +
                                counted(before.size(), "byte")});
      }
      const std::optional<std::uint32_t> header_page = header_page_size(before);
      const std::uint32_t page = header_page.value_or(journal_page_size(c.journal.value_or(""), before));
      const std::uint64_t file_pages = (before.size() + page - 1) / page;
      if (file_pages > 1) {
        findings.push_back({header_page ? "the creation's journal emptied a database of more than one page in its "
                                          "header's page size"
                                        : "the creation's journal emptied a file with no database header of more "
                                          "than one page in the journal's page size",
                            "the file held " + counted(before.size(), "byte") + ": " + counted(file_pages, "page") +
                                " of " + std::to_string(page) + " bytes"});
      }
      // The other findings rest on this reading of the header.
      if (header_page && unjournaled && unjournaled->errors.empty() && unjournaled->page_size &&
          *unjournaled->page_size != *header_page) {
        findings.push_back({"the test reads the header's page size otherwise than SQLite",
                            "its page size without the journal is " + std::to_string(*unjournaled->page_size) +
                                "; the test read " + std::to_string(*header_page) + " in the header"});
      }
      break;
    }
    case Reason::SwitchToLog: {
      if (!after || after->size() != before.size()) {
        findings.push_back({"SQLite changed the size of a database under the switch's journal", first_difference()});
        break;
      }
      for (std::size_t at = 0; at < after->size(); ++at) {
        if ((*after)[at] != before[at] && !(at < 100 && switch_field(at))) {
          findings.push_back(
              {"SQLite changed more than the switch's fields of page 1", "first at byte " + std::to_string(at)});
          break;
        }
      }
      // The size SQLite takes the database to be, before the playback and
      // after it, reckoned from page 1 and the file, where SQLite's own
      // answer (its page count, where it can read the database) shows the
      // reckoning right.
      const std::uint64_t file_pages = (after->size() + c.page_size - 1) / c.page_size;
      const std::uint64_t took = pages_sqlite_takes(before, c.page_size);
      const std::uint64_t takes = pages_sqlite_takes(*after, c.page_size);
      const auto answer = [](const std::optional<std::int64_t>& pages) {
        return pages ? counted(static_cast<std::uint64_t>(*pages), "page") : std::string("cannot read it");
      };
      const std::optional<std::int64_t> then = unjournaled ? unjournaled->pages : std::nullopt;
      const std::string counts = "page 1 and the file make it " + counted(took, "page") + " before the playback, " +
                                 std::to_string(takes) + " after; the file holds " + std::to_string(file_pages) +
                                 "; SQLite's page count without the journal: " + answer(then) +
                                 ", after the playback: " + answer(played.pages) +
                                 (played.errors.empty() ? std::string() : " (" + played.errors.back() + ")");
      if ((then && static_cast<std::uint64_t>(*then) != took) ||
          (played.pages && static_cast<std::uint64_t>(*played.pages) != takes)) {
        // The other findings rest on this reckoning.
        findings.push_back({"the test reckons SQLite's page count otherwise than SQLite", counts});
      }
      if (takes < took && played.pages) {
        findings.push_back(
            {"SQLite takes the database to be smaller after the switch's journal: it would give out live pages anew",
             counts});
      } else if (takes < took) {
        findings.push_back(
            {"SQLite takes the database to be smaller after the switch's journal than the pages its "
             "schema names: it cannot read it",
             counts});
      } else if (takes > file_pages && took <= file_pages) {
        findings.push_back(
            {"SQLite takes the database to be larger than the file after the switch's journal: it refuses it", counts});
      } else if (takes != took) {
        findings.push_back({"SQLite takes the database to be larger after the switch's journal", counts});
      } else if (then && !played.pages) {
        findings.push_back({"SQLite cannot read the database after the switch's journal", counts});
      }
      break;
    }
  }
  return findings;
}

// ---------------------------------------------------------------------------
// The run.

class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path previous_;
};

struct Tally {
  std::array<std::uint64_t, reason_words.size()> reasons{};
  std::uint64_t survey_errors = 0;
  // Per kind of finding: how many cases, and the first few.
  struct Kind {
    std::uint64_t cases = 0;
    std::vector<std::string> examples;
  };
  std::map<std::string, Kind> findings;
};

TEST(JournalGuardGenerated, SqliteDoesNoMoreWithAJournalThanTheGuardAllowsWhereItLetsTheJournalThrough) {
  std::random_device random;
  const std::uint64_t seed =
      setting("CALDERIX_JOURNAL_SEED").value_or(std::uint64_t{random()} << 32 | std::uint64_t{random()});
  const std::optional<std::uint64_t> only = setting("CALDERIX_JOURNAL_CASE");
  const std::uint64_t cases = setting("CALDERIX_JOURNAL_CASES").value_or(default_cases);
  std::cout << "journal guard against SQLite: seed " << seed << " (CALDERIX_JOURNAL_SEED=" << seed
            << " replays the run), " << (only ? "case " + std::to_string(*only) : std::to_string(cases) + " cases")
            << std::endl;

  TempDir dir;
  // A relative super-journal name resolves here, for the guard and for
  // SQLite alike.
  const WorkingDirectory inside(dir.path());
  fs::create_directory(dir / "made");
  const auto families = make_families(dir / "made");
  ASSERT_FALSE(HasFailure());
  fs::create_directory(dir / "played");
  fs::create_directory(dir / "unjournaled");
  const Places places{dir / "state", fs::canonical(dir / "played"), fs::canonical(dir / "unjournaled"), dir / "super"};
  const fs::path played_copy = places.played / "state.sqlite3";
  const fs::path unjournaled_copy = places.unjournaled / "state.sqlite3";
  Reader reader({played_copy, unjournaled_copy}, dir / "child.log");

  Tally tally;
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t first = only.value_or(0);
  const std::uint64_t end = only ? *only + 1 : cases;
  for (std::uint64_t index = first; index < end; ++index) {
    Generator generator(families, places, case_seed(seed, index));
    const Case c = generator.generate();
    const std::string named = "case " + std::to_string(index) + " (CALDERIX_JOURNAL_SEED=" + std::to_string(seed) +
                              " CALDERIX_JOURNAL_CASE=" + std::to_string(index) + "): " + c.said();
    ASSERT_NO_FATAL_FAILURE(lay_out(c, places)) << named;
    const Verdict verdict = ask_guard(places.state / "state.sqlite3");
    ++tally.reasons[static_cast<std::size_t>(verdict.reason)];
    if (verdict.words.rfind("survey error", 0) == 0) ++tally.survey_errors;
    if (only) std::cout << named << "\nthe guard: " << said_by(verdict) << ": " << verdict.words << std::endl;
    if (verdict.reason == Reason::Refused) continue;

    fs::remove_all(places.played);
    fs::copy(places.state, places.played, fs::copy_options::recursive);
    const Playback played = reader.read(played_copy);
    if (only) {
      std::cout << "SQLite: pages " << (played.pages ? std::to_string(*played.pages) : "none");
      for (const auto& path : played.opened) std::cout << "; opened " << path;
      for (const auto& path : played.deleted) std::cout << "; removed " << path;
      for (const auto& error : played.errors) std::cout << "; " << error;
      std::cout << std::endl;
    }
    // What the creation's journal may empty, and what the switch's may
    // leave, is what SQLite makes of the database without it.
    std::optional<Playback> unjournaled;
    if (verdict.reason == Reason::Creation || verdict.reason == Reason::SwitchToLog) {
      fs::copy(places.state, places.unjournaled, fs::copy_options::recursive);
      fs::remove(places.unjournaled / "state.sqlite3-journal");
      unjournaled = reader.read(unjournaled_copy);
    }
    if (only && unjournaled) {
      const auto shown = [](const std::optional<std::int64_t>& value) {
        return value ? std::to_string(*value) : std::string("none");
      };
      std::cout << "SQLite without the journal: pages " << shown(unjournaled->pages) << ", page size "
                << shown(unjournaled->page_size) << ", schema entries " << shown(unjournaled->schema_entries)
                << ", rows " << shown(unjournaled->rows);
      for (const auto& error : unjournaled->errors) std::cout << "; " << error;
      std::cout << std::endl;
    }
    for (const Finding& finding : judge(c, verdict, played, places.played, unjournaled)) {
      auto& kind = tally.findings[finding.kind];
      ++kind.cases;
      if (kind.examples.size() < 3) {
        kind.examples.push_back(named + "\n    the guard: " + said_by(verdict) + " (" + verdict.words +
                                ")\n    SQLite: " + finding.details);
      }
    }
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::ostringstream summary;
  summary << counted(end - first, "case") << " in " << seconds << " s: " << tally.reasons[0] << " refused ("
          << tally.survey_errors << " by a survey error); let through:";
  for (std::size_t r = 1; r < reason_words.size(); ++r) {
    if (r != static_cast<std::size_t>(Reason::Unexplained) || tally.reasons[r] > 0) {
      summary << (r == 1 ? " " : ", ") << tally.reasons[r] << " " << reason_words[r];
    }
  }
  std::uint64_t found = 0;
  for (const auto& [kind, seen] : tally.findings) found += seen.cases;
  summary << "; " << counted(found, "finding") << " of " << counted(tally.findings.size(), "kind");
  std::cout << summary.str() << std::endl;

  for (const auto& [kind, seen] : tally.findings) {
    std::string examples;
    for (const auto& example : seen.examples) examples += "\n  " + example;
    ADD_FAILURE() << kind << ": " << counted(seen.cases, "case") << " of seed " << seed << "; the first:" << examples;
  }
  // A run that never reaches the node's own journals would pass whatever
  // the guard does with them.
  if (!only && cases >= 500) {
    EXPECT_GT(tally.reasons[static_cast<std::size_t>(Reason::Creation)], 0U) << summary.str();
    EXPECT_GT(tally.reasons[static_cast<std::size_t>(Reason::SwitchToLog)], 0U) << summary.str();
  }
}

}  // namespace
}  // namespace calderix::testing
