// Another SQLite process on a database, as an operator's shell or tool is:
// python3's sqlite3 module, which runs the scripts a test sends it one by
// one, each as it comes, and keeps its connection open between them.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "support/host_python.hpp"

extern char** environ;

namespace calderix::testing {

class SqliteProcess {
 public:
  // The process connects on the first script it runs, not before: it
  // touches no file of the database until then. It waits for no lock: a
  // lock it cannot take is an error it answers at once.
  explicit SqliteProcess(const std::filesystem::path& database) {
    static const std::string program = R"(import sqlite3, sys
c = None
for line in sys.stdin:
    try:
        if c is None:
            c = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)
        rows = []
        for statement in line.split(';'):
            if statement.strip():
                rows = c.execute(statement).fetchall()
        print('ok' if not rows else '|'.join(str(v) for v in rows[-1]), flush=True)
    except Exception as e:
        print('error: %s' % e, flush=True)
)";
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const std::string python = host_python();
    std::string flag = "-c";
    std::string code = program;
    std::string path = database.native();
    char* argv[] = {const_cast<char*>(python.c_str()), flag.data(), code.data(), path.data(), nullptr};
    if (posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    to_ = input[1];
    from_ = output[0];
  }
  ~SqliteProcess() { end(); }
  SqliteProcess(const SqliteProcess&) = delete;
  SqliteProcess& operator=(const SqliteProcess&) = delete;

  // Runs the statements, separated by semicolons, on one line; answers the
  // last row of the last one, its values joined by "|", "ok" when it
  // returned none, or "error: " and SQLite's words. "" once the process is
  // gone.
  std::string run(const std::string& statements) {
    if (to_ < 0) return "";
    const std::string line = statements + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    std::string answer;
    char c = 0;
    while (::read(from_, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

  // Begins a write transaction on a node's database in rollback-journal
  // mode and adds 3000 Projects, more pages than its cache of ten holds:
  // SQLite writes them into the database file before the commit, and the
  // journal beside it is synced and hot but for this process's lock. "ok",
  // or the answer of the first step that failed.
  std::string begin_write_beside_journal() {
    const std::pair<std::string, std::string> steps[] = {
        {"PRAGMA journal_mode=DELETE", "delete"},
        {"PRAGMA cache_size=10", "ok"},
        {"BEGIN IMMEDIATE", "ok"},
        {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
         "INSERT INTO projects SELECT printf('%08d-0000-4000-8000-000000000000', i), "
         "printf('%.250c', 'x'), NULL, 1, 1 FROM n",
         "ok"},
    };
    for (const auto& [statement, expected] : steps) {
      if (std::string answer = run(statement); answer != expected) return statement + ": " + answer;
    }
    return "ok";
  }

  // Closes the connection: the process ends when its input does.
  void end() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (from_ >= 0) ::close(from_);
    from_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace calderix::testing
