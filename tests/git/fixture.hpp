// Fixtures of the git tests: local origin repositories made with the host's
// git, and a wrapper script that stands in as the driver's executable,
// records how it was started and then does what the test asks (usually
// running the real git).
//
// The test process itself runs with the repository and trace variables that
// git children must not inherit set to values that would break or redirect
// git (see fixture.cpp), so every test shows that they are removed. Fixture
// commands run through `shell`, which unsets them again.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace calderix::testing::git {

// Runs a /bin/sh script with the poisoned variables unset; its standard
// output. Throws when the script fails.
std::string shell(const std::string& script);

enum class ObjectFormat { Sha1, Sha256 };

// A repository with an annotated tag "v1" on its first commit, "main" (its
// default branch) one commit further and "feature" one more.
struct Origin {
  std::filesystem::path path;
  std::string first;    // the commit "v1" points at
  std::string main;     // the head of main
  std::string feature;  // the head of feature
};

Origin make_origin(const std::filesystem::path& path, ObjectFormat format);

// The driver's stand-in executable: a script in its own directory that logs
// its arguments, environment, working directory and process id for every
// call, then runs `body` (by default the real git with the same arguments).
class Wrapper {
 public:
  explicit Wrapper(std::string body = "exec git \"$@\"");

  const std::filesystem::path& program() const { return program_; }
  // A file in the wrapper's own directory, for bodies that leave traces.
  std::filesystem::path file(const std::string& name) const { return dir_ / name; }

  // One entry per call: its arguments.
  std::vector<std::vector<std::string>> calls() const;
  // The first argument of every call (the git subcommand).
  std::vector<std::string> subcommands() const;
  // The environment of every call.
  std::vector<std::map<std::string, std::string>> environments() const;
  // The working directory of every call.
  std::vector<std::string> directories() const;

 private:
  TempDir dir_;
  std::filesystem::path program_;
};

// True once no process with this id is alive (gone or a zombie), polling up
// to `patience`. The processes the tests leave behind sleep for an hour, so
// that none goes by itself within the wait.
bool process_gone(int pid, std::chrono::milliseconds patience = std::chrono::milliseconds(60000));

// The first line of a file holding a process id.
int read_pid(const std::filesystem::path& file);

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& bytes);

}  // namespace calderix::testing::git
