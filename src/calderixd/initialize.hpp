// `calderixd init`: prepares the Incus resources the node owns and records
// the outcome in node.json, holding the state directory's store (and so its
// owner lock) for the whole run. Resumable: the node record is saved before
// the first Incus request, so a repeated run carries on with the same node
// identity and the same resource names.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "calderixd/startup.hpp"
#include "platform/stop.hpp"
#include "platform/task.hpp"
#include "incus/bootstrap.hpp"

namespace calderix::daemon::node {

inline constexpr std::string_view default_incus_socket = "/var/lib/incus/unix.socket";

// The time limits of one run. Only tests shorten them.
struct InitLimits {
  // The whole bootstrap, from the moment its client is built.
  std::chrono::nanoseconds bootstrap = std::chrono::seconds(1200);
  incus::bootstrap::ClientLimits client{};
};

// What this run asks for: compared with the record of an earlier run.
struct InitRequest {
  std::filesystem::path socket;
  std::optional<std::string> image;
  std::optional<std::filesystem::path> storage_path;
};

// Socket paths compared component by component: repeated and trailing "/"
// and "." components do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Success once node.json records the resolved image; the store is shut down
// whatever happened. `stop` rising ends the run at its next step, or
// abandons the bootstrap at the request it waits on, as unfinished.
platform::Task<std::expected<void, StartupError>> initialize(std::filesystem::path state_dir, InitRequest request,
                                                             InitLimits limits, platform::StopReceiver stop);

}  // namespace calderix::daemon::node
