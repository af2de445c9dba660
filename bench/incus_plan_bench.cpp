// Incus plan benchmark: what the daemon computes for each Workspace before
// it talks to Incus (the cloud-init document, the instance plan and its
// request fingerprint, and the check of a found instance against the plan
// and its two older shapes), for 1, 10 and 100 Workspaces. The work is per
// Workspace and shares nothing, so the time per Workspace should stay flat
// as the count grows.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "incus/runtime.hpp"
#include "support/incus_instance.hpp"

using namespace calderix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* user_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILTrOCqUDHIA4E5xyPyNf2NfsFnIAFxKXl3VvyEvi8hz";
constexpr const char* probe_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIgauhrlwR7VkjrvQX1ARKHftEHE4RZPRyko+tG1j2lg";

}  // namespace

int main() {
  auto config = incus::IncusConfig::make("/run/incus/unix.socket", "default", "calderix-0123456789ab",
                                         "cx0123456789ab");
  auto profile = incus::DevelopmentProfile::make({user_key}, probe_key, "/var/lib/calderix/credentials/probe");
  if (!profile) return 1;
  auto runtime = incus::IncusRuntime::with_development(config, std::move(*profile));
  if (!runtime) return 1;

  std::printf("%10s %18s %18s\n", "workspaces", "plan us/workspace", "check us/workspace");
  for (const int count : {1, 10, 100}) {
    std::vector<core::Workspace> workspaces;
    for (int i = 0; i < count; ++i) {
      auto made = core::Workspace::create(core::ProjectId::generate(), "dev-" + std::to_string(i), {4, 8192, 40});
      if (!made) return 1;
      made->set_source_required(i % 2 == 0);
      made->set_containers_enabled(i % 3 == 0);
      workspaces.push_back(std::move(*made));
    }
    // Several rounds so that one Workspace is measured over more than a
    // clock tick.
    const int rounds = 1000 / count + 1;
    std::size_t bytes = 0;
    auto start = Clock::now();
    std::vector<incus::Instance> instances;
    for (int r = 0; r < rounds; ++r) {
      for (const auto& w : workspaces) {
        auto plan = runtime->plan(w);
        auto fingerprint = runtime->request_fingerprint(w);
        if (!plan || !fingerprint) return 1;
        bytes += fingerprint->size();
        // The instance Incus would report, made from an older shape so that
        // the check walks both steps.
        if (r == 0) instances.push_back(testing::instance_of(runtime->compatibility_plan(w, true).value()));
      }
    }
    const double plan_us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / (rounds * count);

    start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t i = 0; i < workspaces.size(); ++i) {
        auto plan = runtime->plan(workspaces[i]);
        if (!plan || !runtime->verify_existing_plan(instances[i], workspaces[i], *plan)) return 1;
      }
    }
    const double check_us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / (rounds * count);
    std::printf("%10d %18.1f %18.1f\n", count, plan_us, check_us);
    if (bytes == 0) return 1;
  }
  return 0;
}
