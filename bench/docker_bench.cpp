// The Deployment worker of a serving daemon bringing 1, 10 and 100
// Deployments to Running against the stand-in Docker Engine with every
// delay at zero.
//
// Each round starts a fresh node: "init" and then the daemon with the tests'
// image builder (calderixd_test_builder) on a temporary state directory, the
// stand-in engine as its Docker socket, and every Incus request held so that
// the Workspace side stays quiet. One Project is created, then N Deployments
// over the API (a creation refused for a full work queue is sent again after
// the pause the answer names); this program hands each build its image (put
// into the stand-in, labelled for the build) and polls the Deployment list
// until all N are Running.
//
// Figures per round, over the window from just before the first creation to
// the last Deployment reaching Running:
// - the daemon's CPU time (utime+stime of its /proc stat), per Deployment,
//   and the part of it the list polls cost (one list read measured
//   afterwards, times the polls);
// - the stand-in's CPU time over the same window;
// - the wall time per Deployment, and the same with the stand-in's CPU time
//   taken out;
// - the Engine requests per Deployment;
// - the daemon's VmRSS and VmHWM after the round.
// The window ends at the last Deployment operation's recorded success, read
// back after the round, so the poll interval does not widen it.
//
// Usage: calderix_docker_bench [--rounds R] [--counts 1,10,100]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "calderixd/api_client.hpp"
#include "platform/json.hpp"
#include "support/docker_standin.hpp"
#include "support/incus_standin.hpp"
#include "support/temp_dir.hpp"

using namespace calderix;
using namespace calderix::testing;
using namespace calderix::testing::api_client;
namespace fs = std::filesystem;

namespace {

const std::string commit = "0123456789abcdef0123456789abcdef01234567";

// How often the Deployment list is read while waiting: a read of all N
// costs the daemon about N times as much, so the larger rounds read it less
// often (the window's end does not depend on it). And how many list reads
// measure what one costs the daemon.
std::chrono::milliseconds poll_interval(int count) { return std::chrono::milliseconds(std::max(20, 2 * count)); }
constexpr int poll_probe_calls = 50;

// The fields of /proc/<pid>/stat after the command name (the first is the
// state, field 3 of the file).
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("no stat for process " + std::to_string(pid));
  std::istringstream rest(text.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// utime + stime of a process, all its threads, live and ended, included.
double cpu_seconds(pid_t pid) {
  const auto fields = stat_fields(pid);
  if (fields.size() < 13) throw std::runtime_error("short stat for process " + std::to_string(pid));
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A "Vm...:" line of /proc/<pid>/status in kB.
long status_kb(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  throw std::runtime_error("no " + name + " for process " + std::to_string(pid));
}

// The child of this process whose arguments include `argument`.
pid_t child_with_argument(const std::string& argument) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    try {
      const auto fields = stat_fields(pid);
      if (fields.size() < 2 || std::stol(fields[1]) != ::getpid()) continue;
    } catch (const std::exception&) {
      continue;  // gone meanwhile
    }
    const std::string command = read_text(entry.path() / "cmdline");
    std::size_t start = 0;
    while (start < command.size()) {
      const std::size_t end = command.find('\0', start);
      if (command.substr(start, end - start) == argument) return pid;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  throw std::runtime_error("no child process with argument " + argument);
}

std::int64_t system_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string deployment_body(const std::string& name) {
  return R"({"name":")" + name + R"(","revision":")" + commit +
         R"(","recipe":{"context":".","dockerfile":"Dockerfile"},"config":{"name":")" + name +
         R"(","resources":{"cpu_millis":500,"memory_mb":256},"volumes":[]}})";
}

struct Round {
  int count = 0;
  double wall_s = 0;
  double active_s = 0;  // from the first build request the worker wrote
  double daemon_cpu_s = 0;
  double standin_cpu_s = 0;
  double bench_cpu_s = 0;
  double list_read_cpu_s = 0;  // what one read of the list of all N costs the daemon
  double poll_cpu_s = 0;       // estimated share of the list polls in daemon_cpu_s
  int polls = 0;
  int refusals = 0;  // creations refused for a full work queue, then sent again
  std::size_t engine_requests = 0;
  long rss_start_kb = 0;
  long rss_kb = 0;
  long hwm_kb = 0;
};

// One node, its stand-ins and its image hand-over, for one round.
class Bench {
 public:
  Bench() {
    fs::create_directories(tmp_ / "plugins");
    fs::create_directories(builds());
    // The node looks for a docker CLI and its buildx plugin before it takes
    // the Docker side on; the test builder never runs them.
    std::ofstream(tmp_ / "docker") << "#!/bin/sh\nexit 1\n";
    std::ofstream(tmp_ / "plugins" / "docker-buildx") << "#!/bin/sh\nexit 1\n";
    docker_.set(R"({"delay":0})");
    const std::map<std::string, std::string> environment{
        {"CALDERIX_DOCKER_SOCKET", docker_.socket_path().native()},
        {"CALDERIX_DOCKER_EXECUTABLE", (tmp_ / "docker").native()},
        {"CALDERIX_BUILDX_PLUGIN_DIR", (tmp_ / "plugins").native()},
        {"CALDERIX_TEST_BUILDS", builds().native()}};
    node_ = std::make_unique<ServedNode>(tmp_ / "node", incus_, environment, true, CALDERIXD_TEST_BUILDER);
    std::string why;
    if (!node_->start(&why)) throw std::runtime_error("the daemon did not start\n" + why);
    standin_pid_ = child_with_argument(docker_.socket_path().native());
  }

  Round run(int count) {
    const auto created_project = node_->mutate(
        "POST", "/v1/projects",
        R"({"name":"app","source":{"kind":"git","repository_url":"https://example.com/app.git",)"
        R"("reference":{"kind":"commit","value":")" +
            commit + R"("}}})");
    if (created_project.status != 201) {
      throw std::runtime_error("project: " + created_project.describe());
    }
    const std::string project = id_of(created_project, "project_id");
    const std::string deployments = "/v1/projects/" + project + "/deployments";
    const pid_t daemon = node_->child()->pid();

    Round round;
    round.count = count;
    round.rss_start_kb = status_kb(daemon, "VmRSS");
    docker_.clear_log();

    const std::int64_t start_ms = system_ms();
    const double daemon_start = cpu_seconds(daemon);
    const double standin_start = cpu_seconds(standin_pid_);
    const double bench_start = own_cpu_seconds();
    std::vector<std::string> operations;
    for (int i = 0; i < count; ++i) {
      // A full work queue refuses the creation for now: it is sent again
      // under the same key after the pause the answer asks for, while the
      // worker goes on with the queued ones.
      const std::string key = new_key();
      const std::string body = deployment_body("web-" + std::to_string(i));
      for (;;) {
        const auto created = node_->mutate("POST", deployments, body, {}, key);
        if (created.status == 202) {
          operations.push_back(id_of(created, "operation_id"));
          break;
        }
        if (created.status != 503 || created.code() != "queue_full") {
          throw std::runtime_error("deployment " + std::to_string(i) + ": " + created.describe());
        }
        ++round.refusals;
        const auto pause = std::chrono::seconds(std::stoi(created.header("retry-after").value_or("1")));
        const auto until = std::chrono::steady_clock::now() + pause;
        while (std::chrono::steady_clock::now() < until) {
          answer_builds();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      answer_builds();
    }

    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60 + count);
    auto next_poll = std::chrono::steady_clock::now();
    for (;;) {
      answer_builds();
      if (std::chrono::steady_clock::now() >= next_poll) {
        ++round.polls;
        if (running(deployments, count)) break;
        next_poll = std::chrono::steady_clock::now() + poll_interval(count);
      }
      if (std::chrono::steady_clock::now() > limit) {
        throw std::runtime_error("not all Deployments reached Running\n" + node_->get(deployments + "?limit=100").body +
                                 "\n" + node_->child()->describe());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    round.daemon_cpu_s = cpu_seconds(daemon) - daemon_start;
    round.standin_cpu_s = cpu_seconds(standin_pid_) - standin_start;
    round.bench_cpu_s = own_cpu_seconds() - bench_start;

    // The window ends with the last operation's recorded success.
    std::int64_t end_ms = 0;
    for (const auto& operation : operations) {
      const auto answer = node_->get("/v1/deployment-operations/" + operation);
      const auto document = answer.json();
      const auto* updated = document ? member(*document, "updated_ms") : nullptr;
      const auto* ms = updated ? std::get_if<std::int64_t>(&updated->data) : nullptr;
      if (id_of(answer, "state") != "Succeeded" || ms == nullptr) {
        throw std::runtime_error("operation " + operation + ": " + answer.describe());
      }
      end_ms = std::max(end_ms, *ms);
    }
    round.wall_s = static_cast<double>(end_ms - start_ms) / 1000.0;
    round.active_s = static_cast<double>(end_ms - first_request_ms_) / 1000.0;
    round.engine_requests = docker_.requests().size();

    // What one list read of all N costs the daemon, to tell the polls apart
    // from the work.
    const double probe_start = cpu_seconds(daemon);
    for (int i = 0; i < poll_probe_calls; ++i) running(deployments, count);
    round.list_read_cpu_s = (cpu_seconds(daemon) - probe_start) / poll_probe_calls;
    round.poll_cpu_s = round.list_read_cpu_s * round.polls;

    round.rss_kb = status_kb(daemon, "VmRSS");
    round.hwm_kb = status_kb(daemon, "VmHWM");
    return round;
  }

 private:
  fs::path builds() const { return tmp_ / "builds"; }

  // Whether all `count` Deployments of the list are Running; a failed one
  // ends the round.
  bool running(const std::string& deployments, int count) {
    int seen = 0;
    std::string after;
    for (;;) {
      const auto answer = node_->get(deployments + "?limit=100" + (after.empty() ? "" : "&after=" + after));
      const auto document = answer.json();
      const auto* items = document ? member(*document, "items") : nullptr;
      if (answer.status != 200 || items == nullptr || items->if_array() == nullptr) {
        throw std::runtime_error("list: " + answer.describe());
      }
      for (const auto& item : *items->if_array()) {
        const std::string state = state_of(item);
        if (state.starts_with("Failed")) throw std::runtime_error("a Deployment failed: " + platform::json::to_json(item));
        if (state == "Running") ++seen;
      }
      after = HttpAnswer::text_of(*document, "next_cursor");
      if (after.empty()) break;
    }
    return seen == count;
  }

  // Answers every build the daemon has asked for: an image labelled for it
  // goes into the stand-in engine, and its digest to the builder.
  void answer_builds() {
    for (const auto& entry : fs::directory_iterator(builds())) {
      const fs::path path = entry.path();
      if (path.extension() != ".request") continue;
      const std::string build = path.stem();
      if (answered_.contains(build)) continue;
      struct stat written{};
      if (::stat(path.c_str(), &written) == 0) {
        const std::int64_t ms = written.st_mtim.tv_sec * 1000 + written.st_mtim.tv_nsec / 1000000;
        if (first_request_ms_ == 0 || ms < first_request_ms_) first_request_ms_ = ms;
      }
      const auto order = platform::json::parse(read_text(path));
      if (!order) throw std::runtime_error("unreadable build request " + path.native());
      const auto label = [&](std::string_view key) { return HttpAnswer::text_of(*order, key); };
      const std::string id = docker_.add_image(
          R"({"RepoTags":["calderix/build-)" + label("build_id") + R"(:artifact"],"Cmd":["/app"],"Labels":{)" +
          R"("io.calderix.node-id":")" + label("node_id") + R"(","io.calderix.project-id":")" + label("project_id") +
          R"(","io.calderix.deployment-id":")" + label("deployment_id") + R"(","io.calderix.build-id":")" +
          label("build_id") + R"(","org.opencontainers.image.revision":")" + label("revision") + R"("}})");
      const fs::path part = builds() / (build + ".part-answer");
      std::ofstream(part) << id;
      fs::rename(part, builds() / build);
      answered_.insert(build);
    }
  }

  TempDir tmp_;
  IncusStandin incus_;
  DockerStandin docker_;
  std::unique_ptr<ServedNode> node_;
  pid_t standin_pid_ = -1;
  std::int64_t first_request_ms_ = 0;
  std::set<std::string> answered_;
};

struct Summary {
  double mean = 0, low = 0, high = 0;
};

template <class F>
Summary summarise(const std::vector<Round>& rounds, F figure) {
  Summary s{0, 1e300, -1e300};
  for (const auto& r : rounds) {
    const double v = figure(r);
    s.mean += v;
    s.low = std::min(s.low, v);
    s.high = std::max(s.high, v);
  }
  s.mean /= static_cast<double>(rounds.size());
  return s;
}

std::string cell(const Summary& s) {
  char text[64];
  std::snprintf(text, sizeof text, "%7.2f [%.2f-%.2f]", s.mean, s.low, s.high);
  return text;
}

std::vector<int> parse_counts(const std::string& text) {
  std::vector<int> counts;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, ',')) counts.push_back(std::stoi(piece));
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::vector<int> counts{1, 10, 100};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--rounds") {
      rounds = std::stoi(argv[i + 1]);
    } else if (option == "--counts") {
      counts = parse_counts(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--rounds R] [--counts 1,10,100]\n", argv[0]);
      return 2;
    }
  }
  if (rounds < 1 || counts.empty()) return 2;

  std::map<int, std::vector<Round>> results;
  try {
    for (int round = 0; round < rounds; ++round) {
      for (const int count : counts) {
        Bench bench;
        const Round r = bench.run(count);
        std::fprintf(stderr,
                     "round %d N=%d: wall %.3f s (%.3f s from the first build), daemon %.3f s, stand-in %.3f s, bench %.3f s, %d polls "
                     "(~%.3f s of the daemon), %d creations refused for a full queue, %zu Engine requests, RSS %ld kB -> %ld kB, HWM %ld kB\n",
                     round + 1, count, r.wall_s, r.active_s, r.daemon_cpu_s, r.standin_cpu_s, r.bench_cpu_s, r.polls,
                     r.poll_cpu_s, r.refusals, r.engine_requests, r.rss_start_kb, r.rss_kb, r.hwm_kb);
        results[count].push_back(r);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }

  const auto per = [](double seconds, const Round& r) { return seconds * 1000.0 / r.count; };
  std::printf("Deployments to Running, ms per Deployment: mean [min-max] over %d round(s)\n", rounds);
  std::printf("%5s  %-24s %-24s %-24s %-24s %-24s %-24s %s\n", "N", "daemon CPU", "daemon CPU w/o polls",
              "stand-in CPU", "wall", "wall - stand-in CPU", "same from 1st build", "Engine req/Dep");
  std::map<int, double> cpu_net, wall_net, active_net, requests;
  for (const auto& [count, list] : results) {
    const auto cpu = summarise(list, [&](const Round& r) { return per(r.daemon_cpu_s, r); });
    const auto cpu_no_polls = summarise(list, [&](const Round& r) { return per(r.daemon_cpu_s - r.poll_cpu_s, r); });
    const auto standin = summarise(list, [&](const Round& r) { return per(r.standin_cpu_s, r); });
    const auto wall = summarise(list, [&](const Round& r) { return per(r.wall_s, r); });
    const auto net = summarise(list, [&](const Round& r) { return per(r.wall_s - r.standin_cpu_s, r); });
    const auto active = summarise(list, [&](const Round& r) { return per(r.active_s - r.standin_cpu_s, r); });
    const auto req = summarise(list, [](const Round& r) { return static_cast<double>(r.engine_requests) / r.count; });
    std::printf("%5d  %-24s %-24s %-24s %-24s %-24s %-24s %.1f\n", count, cell(cpu).c_str(),
                cell(cpu_no_polls).c_str(), cell(standin).c_str(), cell(wall).c_str(), cell(net).c_str(),
                cell(active).c_str(), req.mean);
    cpu_net[count] = cpu_no_polls.mean;
    wall_net[count] = net.mean;
    active_net[count] = active.mean;
    requests[count] = req.mean;
  }

  std::printf("daemon CPU per read of the list of all N, ms:");
  for (const auto& [count, list] : results) {
    std::printf(" N=%d %.2f", count, summarise(list, [](const Round& r) { return r.list_read_cpu_s * 1000; }).mean);
  }
  std::printf("\n");

  const int largest = results.rbegin()->first;
  const auto& last = results.rbegin()->second;
  const auto rss = summarise(last, [](const Round& r) { return r.rss_kb / 1024.0; });
  const auto hwm = summarise(last, [](const Round& r) { return r.hwm_kb / 1024.0; });
  const auto rss_start = summarise(last, [](const Round& r) { return r.rss_start_kb / 1024.0; });
  std::printf("daemon memory after N=%d, MiB: VmRSS %s, VmHWM %s (VmRSS before the first creation %s)\n", largest,
              cell(rss).c_str(), cell(hwm).c_str(), cell(rss_start).c_str());

  // Growth is judged from the second of three or more counts on: the first
  // Deployment of a Project also creates its network, which N=1 pays alone.
  if (results.size() >= 2) {
    const int base = results.size() >= 3 ? std::next(results.begin())->first : results.begin()->first;
    std::string growing;
    const auto verdict = [&](const std::string& what, std::map<int, double>& figures) {
      const double ratio = figures[largest] / figures[base];
      const bool grows = ratio > 1.25;
      std::printf("%s per Deployment: N=%d is %.2fx N=%d, %s\n", what.c_str(), largest, ratio, base,
                  grows ? "grows" : "flat");
      if (grows) growing += (growing.empty() ? "" : ", ") + what;
    };
    verdict("daemon CPU w/o polls", cpu_net);
    verdict("wall - stand-in CPU", wall_net);
    verdict("wall - stand-in CPU from the first build", active_net);
    verdict("Engine requests", requests);
    const double list_read = summarise(last, [](const Round& r) { return r.list_read_cpu_s * 1000; }).mean;
    std::printf("what grows: %s; a read of the whole list costs the daemon %.3f ms per listed Deployment at N=%d,"
                " so polling it grows with N; VmRSS %+.2f MiB over the round of N=%d\n",
                growing.empty() ? "no per-Deployment figure" : growing.c_str(), list_read / largest, largest,
                rss.mean - rss_start.mean, largest);
  }
  std::printf("notes: each build waits one 10 ms turn of the test builder for its image; the worker looks for work"
              " every 250 ms when idle, which the wall from the first creation includes; the list is polled every"
              " max(20, 2N) ms\n");
  return 0;
}
