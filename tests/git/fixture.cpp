/*
 * Gives the git tests their surroundings: small origin repositories made through the shell, a
 * logging script that stands in for git, and helpers for files and processes. A static initializer
 * fills the process environment with hostile git variables, which shell() unsets for its own
 * scripts. The script appends to logs in the wrapper's directory, and the reading methods parse
 * them anew at each call, so they show only what has run by then.
 */
#include "git/fixture.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace calderix::testing::git {

namespace {

// What the test process runs with: every variable a git child must not see
// set to a value that breaks or redirects git, and every variable the driver
// sets given the opposite value. Done by a static initializer, before main
// and before any thread exists, because changing the environment while
// another thread reads it is unsafe; nothing changes it afterwards.
constexpr std::array<std::pair<const char*, const char*>, 19> poisoned{{
    {"GIT_DIR", "/nonexistent/poisoned-git-dir"},
    {"GIT_WORK_TREE", "/nonexistent/poisoned-work-tree"},
    {"GIT_INDEX_FILE", "/nonexistent/poisoned-index"},
    {"GIT_COMMON_DIR", "/nonexistent/poisoned-common-dir"},
    {"GIT_OBJECT_DIRECTORY", "/nonexistent/poisoned-objects"},
    {"GIT_ALTERNATE_OBJECT_DIRECTORIES", "/nonexistent/poisoned-alternates"},
    {"GIT_TRACE", "1"},
    {"GIT_TRACE_PACKET", "1"},
    {"GIT_TRACE_CURL", "1"},
    {"GIT_CURL_VERBOSE", "1"},
    {"GIT_ASKPASS", "/bin/false"},
    {"SSH_ASKPASS", "/bin/false"},
    {"GIT_TERMINAL_PROMPT", "1"},
    {"GIT_SSH_COMMAND", "ssh"},
    {"GIT_ALLOW_PROTOCOL", "ext"},
    {"GIT_CONFIG_NOSYSTEM", "0"},
    {"GIT_TRACE2", "1"},
    {"GIT_TRACE2_EVENT", "1"},
    {"GIT_TRACE2_PERF", "1"},
}};

const bool environment_poisoned = [] {
  // The last argument replaces inherited values, so the caller's own environment cannot weaken the
  // poison.
  for (const auto& [name, value] : poisoned) setenv(name, value, 1);
  // Not touched by the driver: must reach the child unchanged.
  setenv("CALDERIX_GIT_TEST_KEPT", "kept value", 1);
  return true;
}();

// Splits a log at its "--- call" lines: "--- call", "clone", "--", "--- call" gives {"clone",
// "--"} and an empty call. A log that was never written gives no calls, which is how tests see
// that nothing ran. Entries are whole lines, so a logged argument must not contain a line break.
std::vector<std::vector<std::string>> sections(const std::filesystem::path& file) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "--- call") {
      out.emplace_back();
    } else if (!out.empty()) {
      out.back().push_back(line);
    }
  }
  return out;
}

std::vector<std::string> lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace

std::string shell(const std::string& script) {
  (void)environment_poisoned;
  // The unset comes before the script, or its git commands would follow the poisoned GIT_DIR and
  // the rest.
  std::string command = "unset";
  for (const auto& entry : poisoned) command += std::string(" ") + entry.first;
  // Commits and annotated tags need an identity, which a test machine may not have configured.
  // With set -e the first failing command ends the script instead of being hidden by a later
  // success.
  command +=
      "; export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.invalid GIT_COMMITTER_NAME=t "
      "GIT_COMMITTER_EMAIL=t@example.invalid; set -e; ";
  command += script;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  // pclose returns a wait status, not an exit code (exit 1 arrives as 256), so only the comparison
  // with zero is meaningful.
  const int status = pclose(pipe);
  if (status != 0) throw std::runtime_error("fixture script failed: " + script);
  return out;
}

// The history is one line: first (tagged v1), second (main), third (feature), so each reference
// names a different commit. The path stands in single quotes in the script and must not contain
// one.
Origin make_origin(const std::filesystem::path& path, ObjectFormat format) {
  const std::string object_format = format == ObjectFormat::Sha1 ? "sha1" : "sha256";
  const std::string ids = shell("git init -q --object-format=" + object_format + " -b main '" + path.string() +
                                "'; cd '" + path.string() +
                                "'; git commit -q --allow-empty -m first; git tag -a v1 -m v1;"
                                " git commit -q --allow-empty -m second; git checkout -q -b feature;"
                                " git commit -q --allow-empty -m third; git checkout -q main;"
                                " git rev-parse 'v1^{commit}' main feature");
  // rev-parse prints in argument order, which the reads below must match. v1 is an annotated tag,
  // so ^{commit} is needed to get the commit and not the tag object.
  std::istringstream in(ids);
  Origin origin{path, {}, {}, {}};
  in >> origin.first >> origin.main >> origin.feature;
  return origin;
}

// Each call is logged before the body runs, so even a body that hangs or exits at once leaves its
// record. The body can use $d and "$@"; with exec, the program it starts keeps the logged process
// id.
Wrapper::Wrapper(std::string body) : program_(dir_ / "git-wrapper") {
  const std::string d = dir_.path().string();
  write_file(program_, "#!/bin/sh\n"
                       "d='" + d + "'\n"
                       "{ echo '--- call'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> \"$d/args.log\"\n"
                       "{ echo '--- call'; env; } >> \"$d/env.log\"\n"
                       "pwd >> \"$d/cwd.log\"\n"
                       "echo $$ >> \"$d/pid.log\"\n" +
                       body + "\n");
  std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
}

std::vector<std::vector<std::string>> Wrapper::calls() const { return sections(dir_ / "args.log"); }

// A call without arguments gives an empty string, keeping indexes in step with calls().
std::vector<std::string> Wrapper::subcommands() const {
  std::vector<std::string> out;
  for (const auto& call : calls()) out.push_back(call.empty() ? std::string() : call.front());
  return out;
}

std::vector<std::map<std::string, std::string>> Wrapper::environments() const {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& section : sections(dir_ / "env.log")) {
    auto& variables = out.emplace_back();
    for (const auto& entry : section) {
      // Splits at the first equals sign, so "A=b=c" gives A the value "b=c".
      const auto equals = entry.find('=');
      if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
  }
  return out;
}

std::vector<std::string> Wrapper::directories() const { return lines(dir_ / "cwd.log"); }

// A zombie counts as gone: it has ended and only waits to be reaped. The state is looked at before
// the deadline, so even zero patience gets one look.
bool process_gone(int pid, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (;;) {
    std::ifstream in(stat);
    if (!in) return true;
    std::string text;
    try {
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      // The process was reaped between the open and the read: the kernel
      // answers the read with ESRCH, which the stream raises.
      return true;
    }
    // The program name in parentheses may itself contain ") ", hence the search from the end. In
    // "123 (git) Z" it finds index 8, and the state letter is at 10.
    const auto close = text.rfind(") ");
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  // Without this, an unreadable id would stay 0, and process_gone would find no such process and
  // report success.
  if (pid <= 0) throw std::runtime_error("no process id in " + file.string());
  return pid;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace calderix::testing::git
