// The stand-in docker CLI with its buildx plugin (docker_cli_standin.py),
// bound to one stand-in Docker Engine. The fixture writes, into a private
// temporary directory, an executable "docker" (a python3 launcher with the
// fixture's paths baked in, since the builder gives its children only PATH
// and LANG) and a plugin directory holding a regular file "docker-buildx".
//
// Every run is logged (argv after the program, the whole environment, its
// pid and, for an image build, the files of its context). Rules make a
// subcommand misbehave; the subcommand words are "version", "create",
// "inspect" (the bootstrap) and "build", and the rule members are listed in
// the script's docstring: "exit", "signal", "delay", "sleeper", "flood",
// "version", "endpoint", "image", "file_mode", "symlink", "create_worker",
// "worker", "load", "labels", "iid".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/docker_standin.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {

struct DockerCliRun {
  std::vector<std::string> argv;                  // everything after the program
  std::map<std::string, std::string> environment;  // as the run saw it
  pid_t pid = 0;
  std::optional<pid_t> sleeper;       // the background process a "sleeper" rule left
  std::vector<std::string> context;  // build only: the context's files, relative, sorted

  // argv without the "--config" DIR "--host" "unix://SOCKET" frame (empty
  // when the frame is not there).
  std::vector<std::string> arguments() const;
  // The buildx subcommand word ("version", "create", ...), or empty.
  std::string subcommand() const;
};

class DockerCliStandin {
 public:
  explicit DockerCliStandin(DockerStandin& engine);
  DockerCliStandin(const DockerCliStandin&) = delete;
  DockerCliStandin& operator=(const DockerCliStandin&) = delete;

  // The "docker" launcher (mode 0755) and the directory holding
  // "docker-buildx".
  const std::filesystem::path& executable() const { return executable_; }
  const std::filesystem::path& plugin_dir() const { return plugin_dir_; }

  std::vector<DockerCliRun> runs() const;
  // The subcommand words of the runs, in order.
  std::vector<std::string> subcommands() const;
  void clear();

  // `rule` (a JSON object text) applies to the next run of `subcommand` only.
  // Several queued rules are used in the order they were given.
  void fail_next(std::string_view subcommand, const std::string& rule);
  // `rule` applies to every run of `subcommand` until set again; "{}" clears.
  void set_mode(std::string_view subcommand, const std::string& rule);
  // Drops every rule, queued or standing.
  void reset();

 private:
  TempDir dir_;
  std::filesystem::path executable_;
  std::filesystem::path plugin_dir_;
  std::filesystem::path log_;
  std::filesystem::path rules_;
  unsigned sequence_ = 0;
};

}  // namespace calderix::testing
