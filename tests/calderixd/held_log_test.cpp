// A node killed with Projects in its write-ahead log, started again while
// another process holds the log's index: an SQLite program with the
// database open, one in the middle of a read transaction, or a program that
// is not SQLite on the index's in-use byte (shared or exclusively) or on
// the log's write lock; and, beside them, no other process at all. The log
// is as the kill left it, damaged in its middle, another database's beside
// the node's own index, beside an emptied or a removed database file, or
// under an index whose last commit is set back. A serving start, `init`
// and the look of a start without node.json each answer; a start refused
// leaves every file as it found it (a copy of a log whose changes another
// process may lose aside), and what a start serves, it serves for good:
// every Project it acknowledged is there once the other process has gone
// and the node has started again, the log left to the other process by
// the ordered stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "calderixd/api_client.hpp"
#include "calderixd/daemon_child.hpp"
#include "platform/files.hpp"
#include "store/sqlite_locks.hpp"
#include "store/sqlite_process.hpp"
#include "support/file_damage.hpp"
#include "support/incus_standin.hpp"
#include "support/journal_bytes.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

using namespace api_client;

constexpr int template_projects = 20;
constexpr std::string_view stopped = "ERROR calderixd: daemon stopped; see dependency and daemon setup guide ";

enum class Holder : std::uint8_t { None, SqliteIdle, SqliteReading, InUseShared, InUseExclusive, WriteLock };

std::string holder_name(Holder holder) {
  switch (holder) {
    case Holder::None:
      return "no other process";
    case Holder::SqliteIdle:
      return "an SQLite program with the database open";
    case Holder::SqliteReading:
      return "an SQLite program in a read transaction";
    case Holder::InUseShared:
      return "a program that is not SQLite on the in-use byte, shared";
    case Holder::InUseExclusive:
      return "a program that is not SQLite on the in-use byte, exclusively";
    case Holder::WriteLock:
      return "a program that is not SQLite on the log's write lock";
  }
  return "?";
}

enum class Shape : std::uint8_t { Clean, Damaged, Foreign, Emptied, Removed, IndexSetBack };

std::string shape_name(Shape shape) {
  switch (shape) {
    case Shape::Clean:
      return "the log as the kill left it";
    case Shape::Damaged:
      return "a log damaged in its middle";
    case Shape::Foreign:
      return "another database's log beside the node's index";
    case Shape::Emptied:
      return "the log beside an emptied database";
    case Shape::Removed:
      return "the log beside a removed database";
    case Shape::IndexSetBack:
      return "an index whose last commit is set back";
  }
  return "?";
}

enum class Mode : std::uint8_t { Start, Init, Look };

std::string mode_name(Mode mode) {
  switch (mode) {
    case Mode::Start:
      return "a serving start";
    case Mode::Init:
      return "init";
    case Mode::Look:
      return "the look of a start without node.json";
  }
  return "?";
}

// What a log's frames say: how many, and which commit a transaction.
struct Frames {
  std::uint32_t count = 0;
  std::vector<bool> commits;
};

Frames frames_of(const fs::path& wal) {
  const std::string bytes = file_bytes(wal).value_or("");
  Frames frames;
  frames.count = static_cast<std::uint32_t>((bytes.size() - wal_header_size) / wal_frame_size);
  for (std::uint32_t n = 0; n < frames.count; ++n) {
    const std::string size = bytes.substr(wal_header_size + n * wal_frame_size + 4, 4);
    frames.commits.push_back(size != std::string(4, '\0'));
  }
  return frames;
}

// The last commit frame before frame `before` (both counted from 1).
std::uint32_t last_commit_before(const Frames& frames, std::uint32_t before) {
  std::uint32_t last = 0;
  for (std::uint32_t n = 1; n < before; ++n) {
    if (frames.commits[n - 1]) last = n;
  }
  return last;
}

// Sets the index's count of committed frames back to `frame`, in both
// copies of its header, with the header's checksum made again (the index is
// in the machine's byte order, and so are the words its checksum adds).
void set_back_index(const fs::path& shm, std::uint32_t frame) {
  std::string header = file_bytes(shm).value_or("").substr(0, 48);
  ASSERT_EQ(header.size(), 48U);
  std::memcpy(header.data() + 16, &frame, sizeof frame);
  std::array<std::uint32_t, 10> words{};
  std::memcpy(words.data(), header.data(), 40);
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  for (std::size_t i = 0; i < words.size(); i += 2) {
    first += words[i] + second;
    second += words[i + 1] + first;
  }
  std::memcpy(header.data() + 40, &first, sizeof first);
  std::memcpy(header.data() + 44, &second, sizeof second);
  overwrite(shm, 0, header + header);
}

// Every file in the directory, by name, as far as a test can tell whether
// anything wrote to it, made it or removed it.
std::map<std::string, FileState> files_in(const fs::path& dir) {
  std::map<std::string, FileState> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = file_state(entry.path());
  }
  return files;
}

// The fields of the one error event, or "" when there is none or more.
std::string error_fields(const std::string& out) {
  const auto at = out.find(stopped);
  if (at == std::string::npos || out.find(" ERROR ", at + 1) != std::string::npos) return "";
  const auto start = at + stopped.size();
  return out.substr(start, out.find('\n', start) - start);
}

// The kept copies' suffix in an answer's words, as the answers below name
// it.
std::string without_stamp(std::string text) {
  static const std::regex stamp(R"(\.kept-\d{8}T\d{6}Z(-\d+)?)");
  return std::regex_replace(text, stamp, ".kept-STAMP");
}

class HeldLog : public ::testing::TestWithParam<Holder> {
 protected:
  void SetUp() override {
    // The node the cases start from: served, stopped in order so that its
    // schema is in the database file, served again and killed with its
    // Projects in the log.
    ServedNode node(tmp.path() / "template", incus);
    std::string why;
    ASSERT_TRUE(node.start(&why)) << why;
    node.child()->signal(SIGTERM);
    ASSERT_EQ(node.child()->wait(), 0) << node.child()->describe();
    ASSERT_TRUE(node.start(&why)) << why;
    for (int n = 0; n < template_projects; ++n) {
      const auto created = node.mutate("POST", "/v1/projects", project_body("p" + std::to_string(n)));
      ASSERT_EQ(created.status, 201) << created.describe();
      ids.push_back(id_of(created, "project_id"));
    }
    node.kill();
    template_state = node.state();
    frames = frames_of(template_state / "state.sqlite3-wal");
    ASSERT_GE(frames.count, 40U);
    ASSERT_TRUE(frames.commits.back());

    // Another node's log, killed the same way.
    ServedNode other(tmp.path() / "other", incus);
    ASSERT_TRUE(other.start(&why)) << why;
    other.child()->signal(SIGTERM);
    ASSERT_EQ(other.child()->wait(), 0) << other.child()->describe();
    ASSERT_TRUE(other.start(&why)) << why;
    for (int n = 0; n < 5; ++n) {
      ASSERT_EQ(other.mutate("POST", "/v1/projects", project_body("o" + std::to_string(n))).status, 201);
    }
    other.kill();
    other_log = file_bytes(other.state() / "state.sqlite3-wal").value_or("");
  }

  // A case's node: the template's state directory, copied.
  std::unique_ptr<ServedNode> case_node(const std::string& name) {
    const fs::path root = tmp.path() / name;
    fs::create_directories(root / "state");
    fs::permissions(root / "state", fs::perms::owner_all);
    for (const auto& entry : fs::directory_iterator(template_state)) {
      fs::copy_file(entry.path(), root / "state" / entry.path().filename());
      fs::permissions(root / "state" / entry.path().filename(), fs::perms::owner_read | fs::perms::owner_write);
    }
    return std::make_unique<ServedNode>(root, incus);
  }

  // Holds the index as the holder does, the database `database`; the
  // holder's process or descriptor in `sqlite` or `bare`.
  void hold(Holder holder, const fs::path& state) {
    const fs::path shm = state / "state.sqlite3-shm";
    using namespace store::sqlite_locks;
    const auto bare_lock = [&](short type, off_t byte) {
      bare.emplace(::open(shm.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_EQ(store::sqlite_locks::take(bare->get(), type, byte, 1), true);
    };
    switch (holder) {
      case Holder::None:
        break;
      case Holder::SqliteIdle:
        sqlite.emplace(state / "state.sqlite3");
        ASSERT_NE(sqlite->run("SELECT count(*) FROM projects").find_first_of("0123456789"), std::string::npos);
        break;
      case Holder::SqliteReading:
        sqlite.emplace(state / "state.sqlite3");
        ASSERT_NE(sqlite->run("BEGIN; SELECT count(*) FROM projects").find_first_of("0123456789"), std::string::npos);
        break;
      case Holder::InUseShared:
        bare_lock(F_RDLCK, index_in_use);
        break;
      case Holder::InUseExclusive:
        bare_lock(F_WRLCK, index_in_use);
        break;
      case Holder::WriteLock:
        bare_lock(F_WRLCK, index_write_lock);
        break;
    }
  }

  void let_go() {
    if (sqlite) sqlite->end();
    sqlite.reset();
    bare.reset();
  }

  // The case's files as the shape wants them: damage before the other
  // process comes (an SQLite program recovers the log when it opens it, as
  // it then is), the rest while it holds the index.
  void shape_before(Shape shape, const fs::path& state) {
    if (shape != Shape::Damaged) return;
    const fs::path wal = state / "state.sqlite3-wal";
    const std::uintmax_t at = wal_header_size + (frames.count / 2) * wal_frame_size + 24 + 100;
    std::string byte = file_bytes(wal)->substr(static_cast<std::size_t>(at), 1);
    byte[0] = static_cast<char>(byte[0] ^ 0x01);
    overwrite(wal, at, byte);
  }

  void shape_after(Shape shape, const fs::path& state) {
    const fs::path database = state / "state.sqlite3";
    switch (shape) {
      case Shape::Clean:
      case Shape::Damaged:
        break;
      case Shape::Foreign:
        std::ofstream(state / "state.sqlite3-wal", std::ios::binary | std::ios::trunc) << other_log;
        break;
      case Shape::Emptied:
        fs::resize_file(database, 0);
        break;
      case Shape::Removed:
        fs::remove(database);
        break;
      case Shape::IndexSetBack:
        set_back_index(state / "state.sqlite3-shm", set_back_to());
        break;
    }
  }

  // The commit frame the index is set back to: about half of the log.
  std::uint32_t set_back_to() const { return last_commit_before(frames, frames.count / 2); }

  // The commits SQLite applies before the damaged frame.
  std::uint32_t applied_before_damage() const { return last_commit_before(frames, frames.count / 2 + 1); }

  TempDir tmp;
  // The served nodes' Incus, which holds every request once a node serves,
  // and init's, which answers them.
  IncusStandin incus;
  IncusStandin init_incus;
  std::vector<std::string> ids;
  fs::path template_state;
  Frames frames;
  std::string other_log;
  std::optional<SqliteProcess> sqlite;
  std::optional<platform::files::Descriptor> bare;
};

// What a run answered: "served", "initialised", or the error event's
// fields; and whether it kept a copy of the log.
struct Answer {
  std::string said;
  bool kept = false;
};

// The fields of a refusal. `init` names its phase, and answers the store's
// refusals it has no code of its own for as a state directory it cannot
// use.
std::string expected_fields(const std::string& code, const fs::path& path, const std::string& store_error,
                            const std::string& error, Mode mode) {
  std::string fields =
      "code=" + (mode == Mode::Init && code == "node_initialization_failed" ? "private_state_invalid" : code) + " ";
  if (mode == Mode::Init) fields += "node_phase=\"node configuration\" ";
  return fields + "store_error=" + store_error + " path=" + path.native() + " error=\"" + error + "\"";
}

TEST_P(HeldLog, EveryAnswerLeavesTheFilesAsFoundOrServesForGood) {
  const Holder holder = GetParam();
  const bool held = holder != Holder::None;
  int run = 0;
  for (const Shape shape :
       {Shape::Clean, Shape::Damaged, Shape::Foreign, Shape::Emptied, Shape::Removed, Shape::IndexSetBack}) {
    // The Projects of the template that the serving start served: those
    // that `init` acknowledges too, from the same files.
    std::vector<std::string> served_by_start;
    for (const Mode mode : {Mode::Look, Mode::Start, Mode::Init}) {
      SCOPED_TRACE(holder_name(holder) + "; " + shape_name(shape) + "; " + mode_name(mode));
      auto node = case_node("case" + std::to_string(run++));
      const fs::path state = node->state();
      const fs::path database = state / "state.sqlite3";
      const fs::path wal = state / "state.sqlite3-wal";
      shape_before(shape, state);
      ASSERT_NO_FATAL_FAILURE(hold(holder, state));
      shape_after(shape, state);
      const auto before = files_in(state);

      // What the run must answer. The look into a database that it reads
      // answers that the node is not initialised.
      const std::string served = mode == Mode::Init    ? "initialised"
                                 : mode == Mode::Start ? "served"
                                                       : "code=run_calderixd_init_first";
      const std::string open_elsewhere = std::string(held ? "; open in another process" : "");
      std::string want;
      const auto busy = [&](const std::string& words) {
        want = expected_fields("node_initialization_failed", database, "busy", words, mode);
      };
      const auto refused_held = [&](const std::string& what) {
        want = expected_fields("state_already_owned", wal, "state_already_owned",
                               "open in another process, and " + what, mode);
        if (mode != Mode::Look) want.insert(want.size() - 1, "; the log is kept as " + wal.native() + ".kept-STAMP");
      };
      if (holder == Holder::WriteLock) {
        if (mode == Mode::Look) {
          want =
              expected_fields("state_already_owned", database, "state_already_owned", "open in another process", mode);
        } else {
          busy("another process holds SQLite's write lock on the database");
        }
      } else {
        switch (shape) {
          case Shape::Clean:
          case Shape::IndexSetBack:
            if (shape == Shape::IndexSetBack && held) {
              refused_held("its index of the write-ahead log counts " + std::to_string(set_back_to()) +
                           " committed frames, where the log holds " + std::to_string(frames.count) + " whole");
            } else if (held && mode == Mode::Look) {
              want = expected_fields("state_already_owned", database, "state_already_owned", "open in another process",
                                     mode);
            } else if (holder == Holder::InUseExclusive) {
              busy("another process holds SQLite's locks on the database");
            } else {
              want = served;
            }
            break;
          case Shape::Damaged:
            if (held) {
              refused_held("the write-ahead log is damaged: " + std::to_string(frames.count - applied_before_damage()) +
                           " frames of committed changes in it would not be applied");
            } else {
              want = served;
            }
            break;
          case Shape::Foreign:
            want =
                expected_fields("node_initialization_failed", wal, "corrupt",
                                "the index beside the log does not fit it: it counts " + std::to_string(frames.count) +
                                    " committed frames of a log with other salts; the index is stale or the log is "
                                    "another database's" +
                                    open_elsewhere,
                                mode);
            break;
          case Shape::Emptied:
          case Shape::Removed:
            want = expected_fields("state_database_missing", wal, "corrupt",
                                   "holds " + std::to_string(frames.count) +
                                       " frames of committed changes, but state.sqlite3 is " +
                                       (shape == Shape::Emptied ? "empty" : "missing") + open_elsewhere,
                                   mode);
            break;
        }
      }

      std::vector<std::string> args = node->args();
      if (mode == Mode::Init) {
        args = {"--state-dir", state.native(), "--incus-socket", init_incus.socket_path().native(), "init"};
      } else if (mode == Mode::Look) {
        args = {"--state-dir", state.native(), "--runtime-dir", node->run_dir().native()};
      }
      std::map<std::string, std::string> environment = {
          {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
          // No Docker for the node that init gives an identity.
          {"CALDERIX_DOCKER_SOCKET", (tmp.path() / "no-docker.sock").native()}};
      DaemonChild child(args, environment, tmp.path(), "run" + std::to_string(run));
      std::string said;
      if (mode == Mode::Start && child.wait_for_output("code=daemon_listening", std::chrono::seconds(30))) {
        said = "served";
      } else {
        const auto status = child.wait();
        said = mode == Mode::Init && status == 0 ? "initialised" : without_stamp(error_fields(child.out()));
      }
      EXPECT_EQ(said, want) << child.describe();

      if (said != "served" && said != "initialised") {
        EXPECT_EQ(child.out().find("code=daemon_listening"), std::string::npos) << child.describe();
        // Every file as found, and the copies of the log and its index
        // where the answer names them, with the bytes they copied.
        auto after = files_in(state);
        std::set<std::string> kept;
        for (const auto& [name, file] : after) {
          if (name.find(".kept-") != std::string::npos) kept.insert(name);
        }
        const bool keeps = said.find(".kept-") != std::string::npos;
        EXPECT_EQ(kept.size(), keeps ? 2U : 0U);
        for (const auto& name : kept) {
          EXPECT_EQ(after[name].sha256, before.at(name.substr(0, name.find(".kept-"))).sha256) << name;
          after.erase(name);
        }
        EXPECT_EQ(after, before);
        let_go();
        continue;
      }

      // Served for good: what the start serves, the Projects it
      // acknowledges now among them, is there once the other process has
      // gone and the node has started again.
      std::vector<std::string> acknowledged;
      if (mode == Mode::Start) {
        for (const auto& id : ids) {
          if (node->get("/v1/projects/" + id).status == 200) acknowledged.push_back(id);
        }
        served_by_start = acknowledged;
        for (int n = 0; n < 3; ++n) {
          const auto created = node->mutate("POST", "/v1/projects", project_body("new" + std::to_string(n)));
          EXPECT_EQ(created.status, 201) << created.describe();
          acknowledged.push_back(id_of(created, "project_id"));
        }
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait(), 0) << child.describe();
        // The ordered stop folds the log back and removes it, but never
        // one that another process holds.
        EXPECT_EQ(fs::exists(wal), held);
      } else {
        acknowledged = served_by_start;
      }
      if (shape == Shape::Clean || shape == Shape::IndexSetBack) {
        EXPECT_GE(acknowledged.size(), ids.size());
      }
      let_go();
      std::string why;
      ASSERT_TRUE(node->start(&why)) << why;
      int found = 0;
      for (const auto& id : acknowledged) found += node->get("/v1/projects/" + id).status == 200 ? 1 : 0;
      EXPECT_EQ(found, static_cast<int>(acknowledged.size()));
      node->kill();
    }
  }
}

std::string holder_id(const ::testing::TestParamInfo<Holder>& param) {
  const std::array<const char*, 6> names = {"None",        "SqliteIdle",     "SqliteReading",
                                            "InUseShared", "InUseExclusive", "WriteLock"};
  return names[static_cast<std::size_t>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldLog,
                         ::testing::Values(Holder::None, Holder::SqliteIdle, Holder::SqliteReading, Holder::InUseShared,
                                           Holder::InUseExclusive, Holder::WriteLock),
                         holder_id);

}  // namespace
}  // namespace calderix::testing
