/*
 * Writes the files that make up a fake command line tool and reads back what its runs recorded.
 * The constructor lays out the directories and a python3 launcher with its settings embedded.
 * After that, rules go in as small files under rules/next and rules/mode, and runs come back as
 * one JSON object per line of runs.log. runs() parses that log afresh on each call, and
 * subcommands() builds on it.
 */
#include "support/docker_cli_standin.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/json.hpp"

namespace calderix::testing {
namespace {

namespace json = platform::json;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here turns a failed write into an exception, which the stream's destructor would
    // swallow. The inner scope then closes the file before it is renamed.
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  // Set while the file still has its temporary name, so the launcher is already executable when it
  // appears under its own.
  fs::permissions(temporary, mode);
  // Renamed into place so that a running stand-in never reads half a rule.
  fs::rename(temporary, path);
}

std::optional<pid_t> pid_of(const json::Value& v, std::string_view key) {
  const auto* found = standin_member(v, key);
  if (!found || !found->is_integer()) return std::nullopt;
  std::int64_t pid = 0;
  if (!json::read(*found, pid)) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::vector<std::string> DockerCliRun::arguments() const {
  if (argv.size() < 4 || argv[0] != "--config" || argv[2] != "--host") return {};
  return {argv.begin() + 4, argv.end()};
}

std::string DockerCliRun::subcommand() const {
  const auto rest = arguments();
  return rest.size() >= 2 && rest[0] == "buildx" ? rest[1] : std::string();
}

DockerCliStandin::DockerCliStandin(DockerStandin& engine)
    : executable_(dir_ / "docker"), plugin_dir_(dir_ / "cli-plugins"), log_(dir_ / "runs.log"),
      rules_(dir_ / "rules") {
  fs::create_directories(plugin_dir_);
  fs::create_directories(rules_ / "next");
  fs::create_directories(rules_ / "mode");
  write_file(plugin_dir_ / "docker-buildx", "#!/bin/sh\nexit 1\n", fs::perms::owner_all);
  write_file(log_, "", fs::perms::owner_read | fs::perms::owner_write);

  json::Object settings;
  settings.push_back({"log", json::Value(log_.string())});
  settings.push_back({"rules", json::Value(rules_.string())});
  settings.push_back({"engine_socket", json::Value(engine.socket_path().string())});
  settings.push_back({"engine_control", json::Value(engine.control_path().string())});
  // Serialised twice: the inner call gives the object's JSON text, the outer one quotes that text
  // as a string literal, which Python reads as a str and hands to json.loads.
  const std::string launcher = "#!/usr/bin/python3\nimport json, runpy\nSETTINGS = json.loads(" +
                               json::to_json(json::Value(json::to_json(json::Value(std::move(settings))))) +
                               ")\nrunpy.run_path(" + json::to_json(json::Value(CALDERIX_DOCKER_CLI_STANDIN_SCRIPT)) +
                               ", init_globals={\"SETTINGS\": SETTINGS}, run_name=\"__main__\")\n";
  write_file(executable_, launcher,
             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                 fs::perms::others_exec);
}

std::vector<DockerCliRun> DockerCliStandin::runs() const {
  std::ifstream in(log_);
  std::vector<DockerCliRun> out;
  for (std::string line; std::getline(in, line);) {
    auto parsed = json::parse(line);
    if (!parsed) throw std::runtime_error("unreadable stand-in CLI log line: " + line);
    DockerCliRun run;
    if (const auto* argv = standin_member(*parsed, "argv"); argv && argv->if_array()) {
      // An element that is no string becomes an empty one instead of being dropped, so later
      // arguments keep the positions arguments() checks.
      for (const auto& a : *argv->if_array()) run.argv.push_back(a.if_string() ? *a.if_string() : std::string());
    }
    if (const auto* env = standin_member(*parsed, "env"); env && env->if_object()) {
      for (const auto& m : *env->if_object()) run.environment[m.key] = m.value.if_string() ? *m.value.if_string() : "";
    }
    if (const auto* context = standin_member(*parsed, "context"); context && context->if_array()) {
      for (const auto& c : *context->if_array()) run.context.push_back(c.if_string() ? *c.if_string() : "");
    }
    run.pid = pid_of(*parsed, "pid").value_or(0);
    run.sleeper = pid_of(*parsed, "sleeper");
    out.push_back(std::move(run));
  }
  return out;
}

std::vector<std::string> DockerCliStandin::subcommands() const {
  std::vector<std::string> out;
  // A run that is not a buildx call adds an empty string, so the indexes match those of runs().
  for (const auto& run : runs()) out.push_back(run.subcommand());
  return out;
}

// Puts a new empty file in the log's place; rules and sequence_ are left alone.
void DockerCliStandin::clear() { write_file(log_, "", fs::perms::owner_read | fs::perms::owner_write); }

void DockerCliStandin::fail_next(std::string_view subcommand, const std::string& rule) {
  std::ostringstream name;
  // The number is padded so that names sort in queue order: a first rule for "build" is
  // build.000001.json, a second build.000002.json. All subcommands share the count, and reset()
  // does not restart it.
  name << subcommand << '.' << std::setw(6) << std::setfill('0') << ++sequence_ << ".json";
  write_file(rules_ / "next" / name.str(), rule, fs::perms::owner_read | fs::perms::owner_write);
}

void DockerCliStandin::set_mode(std::string_view subcommand, const std::string& rule) {
  // One fixed name per subcommand, so a later rule replaces the earlier one.
  write_file(rules_ / "mode" / (std::string(subcommand) + ".json"), rule,
             fs::perms::owner_read | fs::perms::owner_write);
}

void DockerCliStandin::reset() {
  for (const char* kind : {"next", "mode"}) {
    for (const auto& entry : fs::directory_iterator(rules_ / kind)) fs::remove(entry.path());
  }
}

}  // namespace calderix::testing
