// The calderixd executable run as a child process of a test: exactly the
// given arguments and environment, standard input empty, both outputs
// captured in files. The child is killed when the object goes, should a
// test leave it running.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace calderix::testing {

class DaemonChild {
 public:
  using Clock = std::chrono::steady_clock;

  // `capture` is the directory for the two output files, `name` tells
  // this child's files apart from others there. `executable` is the daemon
  // or a build of it with stand-ins inside. With `stop_signals_blocked` the
  // child starts with SIGTERM and SIGINT blocked, as a launcher's mask would
  // leave them: one sent before the child's first instruction waits for it
  // instead of meeting the default action of a process not yet running.
  DaemonChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
              const std::filesystem::path& capture, const std::string& name,
              const std::string& executable = CALDERIXD_EXECUTABLE, bool stop_signals_blocked = false)
      : out_(capture / (name + ".out")), err_(capture / (name + ".err")) {
    std::vector<std::string> argv_text{executable};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (const auto& [key, value] : environment) env_text.push_back(key + "=" + value);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The daemon gets the signal dispositions of a fresh process whatever
    // the test runner ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t mask;
    sigemptyset(&mask);
    if (stop_signals_blocked) {
      sigaddset(&mask, SIGINT);
      sigaddset(&mask, SIGTERM);
    }
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~DaemonChild() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }
  DaemonChild(const DaemonChild&) = delete;
  DaemonChild& operator=(const DaemonChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }

  // Waits until standard output holds the text, or the child ended, or
  // the limit passed (a failing test must not hang); true when it holds.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (out().find(text) != std::string::npos) return true;
      if (poll_exit()) return out().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void signal(int number) const { ::kill(pid_, number); }

  // The exit status (the negated signal number when killed by one); none
  // when the child still runs at the limit.
  std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = Clock::now() + limit;
    while (!poll_exit() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return status_;
  }

  std::string describe() const { return "stdout:\n" + out() + "stderr:\n" + err(); }

 private:
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool poll_exit() {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int wait_status = 0;
    if (::waitpid(pid_, &wait_status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -WTERMSIG(wait_status);
    return true;
  }

  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// How many times `fragment` stands in the text (a child's output): an event
// name counts its lines.
inline int lines_with(const std::string& text, std::string_view fragment) {
  int count = 0;
  for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

}  // namespace calderix::testing
