// One source capture as the image builder makes it, timed and measured: the
// commit cloned and checked out by the hardened git driver into a fresh
// directory, its ".git" removed, and the checkout walked by the build-context
// check with the largest budget a builder may have. Prints one line of
// key=value figures; bench/build_capture_bench.sh runs it in rounds against
// the same steps done by hand with git and du.
//
//   calderix_build_capture_bench <repository> <commit> <destination>
//
// The destination must not exist; its parent must. The repository must hold
// a "Dockerfile" at its root.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/event_loops.hpp"
#include "core/source.hpp"
#include "docker/context.hpp"
#include "git/git.hpp"

namespace {

namespace fs = std::filesystem;
using namespace calderix;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t largest_budget = 536870912;

// A "Vm…" figure of /proc/self/status in KiB, or -1.
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Starts the peak resident set size afresh from the current one.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

platform::Task<int> capture(const git::SystemGit& driver, core::GitSource source, fs::path destination,
                        std::string expected) {
  auto call = driver.clone_repository(std::move(source), std::move(destination));
  auto got = co_await std::move(call);
  if (!got) {
    std::cerr << "capture failed: " << got.error().message() << "\n";
    co_return 1;
  }
  if (got->text() != expected) {
    std::cerr << "capture checked out " << got->text() << ", not " << expected << "\n";
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " <repository> <commit> <destination>\n";
    return 2;
  }
  const std::string repository = argv[1];
  const std::string commit = argv[2];
  const fs::path destination = argv[3];

  auto runtime = platform::EventLoops::create();
  if (!runtime) {
    std::cerr << "runtime: " << runtime.error() << "\n";
    return 1;
  }
  const auto driver = git::SystemGit::with_timeout(std::chrono::minutes(10));
  core::GitSource source{repository, core::GitReference::commit(commit), {}};

  const auto start = Clock::now();
  if ((*runtime)->block_on(capture(driver, std::move(source), destination, commit)) != 0) return 1;
  const auto cloned = Clock::now();
  std::error_code ec;
  fs::remove_all(destination / ".git", ec);
  if (ec) {
    std::cerr << "removing .git: " << ec.message() << "\n";
    return 1;
  }
  const auto removed = Clock::now();

  const long peak_before_walk = status_kib("VmHWM");
  const long rss_before_walk = status_kib("VmRSS");
  const bool reset = reset_peak();
  const auto walk_start = Clock::now();
  auto paths = docker::context::context_paths(destination, core::BuildRecipe{".", "Dockerfile"}, largest_budget);
  const auto end = Clock::now();
  const long walk_peak = status_kib("VmHWM");
  if (!paths) {
    std::cerr << "context: " << paths.error().message() << "\n";
    return 1;
  }

  std::printf(
      "capture_s=%.4f clone_s=%.4f remove_git_s=%.4f walk_s=%.4f rss_before_walk_kib=%ld "
      "walk_peak_rss_kib=%ld program_peak_rss_kib=%ld peak_reset=%s\n",
      seconds(end - start), seconds(cloned - start), seconds(removed - cloned), seconds(end - walk_start),
      rss_before_walk, walk_peak, std::max(peak_before_walk, walk_peak), reset ? "yes" : "no");
  return 0;
}
