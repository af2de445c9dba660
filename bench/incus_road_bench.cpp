// The road of Workspaces to Ready against the stand-in Incus with every
// delay at zero, for 1, 10 and 100 Workspaces in a row: the real reconciler,
// runtime factory and store, one attempt per Workspace (provision, start,
// agent and cloud-init waits, configure, probes, SSH, access).
//
// The daemon's own cost is the CPU time of this process during the road:
// the stand-in is another process, and the children this process starts
// (ssh-keygen checking the probe key, the test ssh) are counted apart, as
// is the wall time, which includes all of them. Per Workspace, the first
// should stay flat as the count grows. Creating the Workspaces (a store
// write each) is not part of the road and is not measured; the work queues'
// capacity of 64 has them created 50 at a time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "calderixd/road_fixture.hpp"
#include "incus/members.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ssh.hpp"

using namespace calderix;
using namespace calderix::testing;

namespace {

constexpr int batch_size = 50;

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void road_to_ready(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const bool forget_operations = state.range(1) != 0;
  double cpu = 0, children = 0, wall = 0, requests = 0, operations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A failure ends the benchmark with its message; the stand-in goes
    // with the objects of the round.
    std::string error;
    try {
      TempDir dir;
      IncusStandin standin;
      TestSsh ssh(standin);
      IncusNode node(dir / "state", standin.socket_path());
      if (forget_operations) standin.set(R"({"operation_retention":5})");
      const auto source = core::ProjectSource{
          core::GitSource{"https://example.test/repo.git", core::GitReference::branch("main"), core::GitProvider{}}};
      const auto project = node.create_project(source);
      std::vector<core::WorkspaceId> ids;
      standin.clear_log();
      int handled = 0;
      // The work queues hold 64 items at most: the Workspaces are accepted
      // in batches, each driven to Ready before the next is created.
      while (static_cast<int>(ids.size()) < count) {
        const int batch = std::min(batch_size, count - static_cast<int>(ids.size()));
        for (int i = 0; i < batch; ++i) {
          ids.push_back(node.create_workspace(project, source, "dev-" + std::to_string(ids.size())).id);
        }
        state.ResumeTiming();
        const double cpu_start = process_cpu_seconds();
        const double children_start = children_cpu_seconds();
        const double wall_start = wall_seconds();
        while (node.run_once()) ++handled;
        wall += wall_seconds() - wall_start;
        children += children_cpu_seconds() - children_start;
        cpu += process_cpu_seconds() - cpu_start;
        state.PauseTiming();
      }

      requests += static_cast<double>(standin.requests().size());
      operations += static_cast<double>(incus::member(standin.state(), "operations")->if_object()->size());
      if (handled != count) error = "not one attempt per Workspace";
      for (const auto& id : ids) {
        const auto record = node.workspace(id);
        if (record.observed_state() != service::Phase::Ready) {
          const auto& failure = record.observation ? record.observation->failure : std::nullopt;
          error = "a Workspace did not become Ready: " + (failure ? failure->code : std::string("no failure"));
          break;
        }
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.ResumeTiming();
  }
  const double per = static_cast<double>(count) * static_cast<double>(state.iterations());
  state.counters["daemon_cpu_ms_per_ws"] = cpu * 1000 / per;
  state.counters["children_cpu_ms_per_ws"] = children * 1000 / per;
  state.counters["wall_ms_per_ws"] = wall * 1000 / per;
  state.counters["requests_per_ws"] = requests / per;
  state.counters["operations_held"] = operations / static_cast<double>(state.iterations());
}

}  // namespace

// Each iteration starts a stand-in and a node of its own; fewer rounds for
// the larger counts, which take long enough on their own. The second
// argument 1 has the stand-in forget finished operations after 5 s, as a
// real server does; with 0 it keeps every one, and the listing of
// operations that each look at an instance reads grows with the road.
BENCHMARK(road_to_ready)->Args({1, 1})->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(road_to_ready)->Args({10, 1})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(road_to_ready)->Args({100, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(road_to_ready)->Args({100, 0})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
