/*
 * Puts a directory with a link named ssh at the front of PATH and keeps the JSON settings for its
 * runs beside that link. The constructor writes the settings and makes the key pair before it
 * changes PATH, so a failure in those steps leaves the environment untouched. The mode methods
 * replace the settings, and runs() parses the log whose path they carry.
 */
#include "support/test_ssh.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// A file that cannot be opened reads as an empty string, so runs() returns no entries while there
// is no log.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void keygen(const fs::path& file) {
  const std::string path = file.string();
  const char* argv[] = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "probe@node", "-f", path.c_str(),
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A prompt on standard input meets end of file instead of blocking the test.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "ssh-keygen", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The spawn result is tested first: after a failed spawn pid may still be -1, and waitpid would
  // then reap any child of the test.
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("ssh-keygen could not make the probe key");
  }
}

}  // namespace

TestSsh::TestSsh(const IncusStandin& standin)
    : control_(standin.control_path()), identity_(dir_ / "probe") {
  fs::create_directory(dir_ / "bin");
  fs::create_symlink(CALDERIX_TEST_SSH_SCRIPT, dir_ / "bin" / "ssh");
  configure("login", 0);
  keygen(identity_);
  public_key_ = slurp(identity_.string() + ".pub");
  if (const char* path = std::getenv("PATH")) {
    had_path_ = true;
    saved_path_ = path;
  }
  // With PATH unset no colon is added, since an empty entry means the current directory.
  const std::string path = (dir_ / "bin").string() + (had_path_ ? ":" + saved_path_ : std::string());
  ::setenv("PATH", path.c_str(), 1);
}

TestSsh::~TestSsh() {
  if (had_path_) {
    ::setenv("PATH", saved_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void TestSsh::login() { configure("login", 0); }
void TestSsh::hang() { configure("hang", 0); }
void TestSsh::exit_with(int status) { configure("exit", status); }

// Replaces all the settings at once: exit_with(3) followed by login() leaves "login" and 0, with
// nothing of the 3.
void TestSsh::configure(const std::string& mode, int status) {
  const json::Value config = json::Object{{"control", control_.string()},
                                          {"log", (dir_ / "ssh.log").string()},
                                          {"mode", mode},
                                          {"exit", status}};
  const fs::path staged = dir_ / "bin" / "ssh.json.new";
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the rename swaps it in whole.
  std::ofstream(staged, std::ios::binary) << json::to_json(config);
  fs::rename(staged, dir_ / "bin" / "ssh.json");
}

std::vector<json::Value> TestSsh::runs() const {
  std::vector<json::Value> out;
  std::istringstream lines(slurp(dir_ / "ssh.log"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(json::parse(line).value());
  }
  return out;
}

}  // namespace calderix::testing
