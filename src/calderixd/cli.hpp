// The command line of calderixd: nine long options with one value each and
// the subcommand `init`. The parser supplies no defaults: each option is
// present or absent, and its consumer decides what absence means.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace calderix::daemon {

struct Args {
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::filesystem::path> runtime_dir;
  std::optional<std::filesystem::path> incus_socket;
  std::optional<std::string> incus_project;
  std::optional<std::string> storage_pool;
  std::optional<std::string> network;
  std::optional<std::string> incus_cpu_pool;
  std::optional<std::filesystem::path> storage_path;
  std::optional<std::string> image;
  bool init = false;

  friend bool operator==(const Args&, const Args&) = default;
};

// A command line that ends the process before start-up: a request for help
// (its text goes to standard output, status 0) or a malformed command line
// (the message with a usage line goes to standard error, status 2).
struct CommandLineExit {
  enum class Stream { Stdout, Stderr };
  Stream stream;
  int status;
  std::string text;
};

// Parses the process arguments, the program name first.
std::expected<Args, CommandLineExit> parse_args(const std::vector<std::string>& argv);

}  // namespace calderix::daemon
