/*
 * Runs commands inside a Workspace's guest and uses them to configure its developer environment.
 * `configure_development` first waits for the guest agent and cloud-init, starting the instance
 * again a limited number of times, then runs the configure script and turns its exit code into a
 * result. Both the waiting and the configuring go through `exec_guest`, which takes the guest lock
 * for each command and gives it up afterwards, so the lock is free during the pauses between
 * tries. A command that ran and failed is an exit code, while an `IncusError` means that no usable
 * exit code was obtained.
 */
#include "incus/development.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "platform/stop.hpp"
#include "incus/guest_scripts.hpp"
#include "incus/profile.hpp"
#include "incus/runtime.hpp"
#include "incus/within.hpp"
#include "incus/members.hpp"
#include "platform/try.hpp"

namespace calderix::incus {

namespace json = platform::json;
using Kind = IncusError::Kind;

namespace {

// The clock's own duration may be coarser than nanoseconds, in which case the cast cuts off the
// remainder.
std::chrono::steady_clock::duration steady(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Errors after which waiting for the agent is pointless: the instance is
// gone, not ours, or being deleted.
bool ends_agent_wait(const IncusError& error) {
  return error.kind() == Kind::NotFound || error.kind() == Kind::OwnershipConflict || error.kind() == Kind::Deleted;
}

// A guest that went away under cloud-init's wait: the agent dropped the
// command, or the instance is (re)starting or stopped.
bool guest_went_away(const IncusError& error) {
  // Only code 400 counts as a dropped command; other operation failures go back to the caller
  // without a restart.
  if (error.kind() == Kind::OperationFailed) return error.code() == 400;
  // `exec_guest` itself reports this kind when it finds the instance not running.
  if (error.kind() == Kind::MachineState) return error.code() >= 100 && error.code() <= 102;
  return false;
}

constexpr std::string_view metadata_failure =
    "guest configuration metadata/I/O; inspect bootstrap files without deleting developer data";

// Has no limit of its own: a nonzero exit or an error outside `ends_agent_wait` leads to another
// try after the pause. `wait_for_agent` must bound it, or a silent guest would be polled forever.
platform::Task<IncusResult<void>> agent_rounds(const IncusRuntime& runtime, core::WorkspaceId id) {
  for (;;) {
    auto probe = exec_guest(runtime, {"/usr/bin/true"}, id);
    auto answered = co_await std::move(probe);
    if (answered && *answered == 0) co_return IncusResult<void>{};
    if (!answered && ends_agent_wait(answered.error())) co_return std::unexpected(std::move(answered.error()));
    auto pause = platform::sleep_for(steady(runtime.options().guest_pause));
    co_await std::move(pause);
  }
}

// Tries the guest agent until it runs a command, for one round.
platform::Task<IncusResult<void>> wait_for_agent(const IncusRuntime& runtime, core::WorkspaceId id) {
  auto rounds = agent_rounds(runtime, id);
  auto bounded = within(std::move(rounds), runtime.options().agent_limit, IncusError::guest_timeout(id));
  auto result = co_await std::move(bounded);
  co_return result;
}

// Waits until the guest agent answers and cloud-init has finished,
// starting the instance again when the guest does not come up.
platform::Task<IncusResult<void>> wait_for_guest_cloud_init(const IncusRuntime& runtime, core::WorkspaceId id) {
  // One budget for both kinds of failure, an agent that stays silent and a guest lost during
  // cloud-init. With a maximum of 3, four agent waits may time out before the error is returned.
  int restarts = 0;
  for (;;) {
    auto running = runtime.ensure_running_for_configuration(id);
    CALDERIX_CO_CHECK(co_await std::move(running));
    auto waiting = wait_for_agent(runtime, id);
    auto agent = co_await std::move(waiting);
    if (!agent) {
      // Only a timeout is worth another start. Errors that ended the wait early, such as NotFound,
      // are returned at once.
      if (agent.error().kind() != Kind::GuestTimeout || restarts >= max_guest_restarts) co_return agent;
      ++restarts;
      auto again = runtime.ensure_running_for_configuration(id);
      CALDERIX_CO_CHECK(co_await std::move(again));
      continue;
    }
    auto status = exec_guest(runtime, {"/usr/bin/cloud-init", "status", "--wait"}, id);
    auto finished = co_await std::move(status);
    if (finished) {
      if (*finished == 0) co_return IncusResult<void>{};
      // cloud-init ran to its end and reported failure, so the guest is not started again for it.
      co_return std::unexpected(IncusError::bootstrap("cloud-init"));
    }
    if (!guest_went_away(finished.error()) || restarts >= max_guest_restarts) {
      co_return std::unexpected(std::move(finished.error()));
    }
    ++restarts;
    auto again = runtime.ensure_running_for_configuration(id);
    CALDERIX_CO_CHECK(co_await std::move(again));
    auto pause = platform::sleep_for(steady(runtime.options().guest_pause));
    co_await std::move(pause);
  }
}

}  // namespace

// The checks run from cheap to costly: size first, then the lock, then ownership and state, and
// only then the exec call. `mutate` waits for the background operation, so the exit code is
// already in the metadata it returns.
platform::Task<IncusResult<std::int64_t>> exec_guest(const IncusRuntime& runtime, std::vector<std::string> command,
                                                 core::WorkspaceId id) {
  std::size_t bytes = 0;
  for (const auto& argument : command) bytes += argument.size();
  // The sum leaves out separators, and exactly 32768 bytes still pass. The configure command
  // carries two whole scripts besides the plan, so longer scripts leave less room for the plan.
  if (command.empty() || bytes > max_guest_command) {
    co_return std::unexpected(IncusError::configuration("guest command must be nonempty and bounded"));
  }
  auto locking = runtime.lock_for_guest(id);
  // Held until the guest command has ended.
  CALDERIX_CO_TRY(guard, co_await std::move(locking));

  // Looked up after the lock is taken, since waiting for the lock can take long enough for an
  // earlier look to be outdated.
  auto look = runtime.owned(id);
  CALDERIX_CO_TRY(instance, co_await std::move(look));
  if (instance.status_code != IncusRuntime::status_running) {
    co_return std::unexpected(IncusError::machine_state(id, instance.status_code));
  }

  json::Array arguments;
  for (auto& argument : command) arguments.emplace_back(std::move(argument));
  json::Value body = json::Object{{"command", std::move(arguments)},
                                  {"interactive", false},
                                  {"record-output", true},
                                  {"wait-for-websocket", false}};
  auto exchange = runtime.client().mutate(Method::Post, IncusRuntime::path(id) + "/exec", std::move(body));
  CALDERIX_CO_TRY(metadata, co_await std::move(exchange));
  const json::Value* code = member(metadata, "return");
  // The exit code must be present as a nonnegative integer. Anything else is an invalid response,
  // so it cannot be mistaken for success.
  if (!code || !std::holds_alternative<std::int64_t>(code->data) || std::get<std::int64_t>(code->data) < 0) {
    co_return std::unexpected(IncusError::invalid_response());
  }
  co_return std::get<std::int64_t>(code->data);
}

// Codes must agree with those the configure script exits with. One outside the table, such as the
// 1 Python gives for an uncaught exception, gets the same general message as 26 and 28.
IncusResult<void> configure_outcome(std::int64_t exit_code) {
  struct Row {
    std::int64_t code;
    std::string_view text;
  };
  static constexpr std::array<Row, 10> rows{{
      {20, "bootstrap version/identity mismatch; do not overwrite an unknown profile"},
      {21, "captured source or configuration conflicts with the completed setup"},
      {22, "captured source or configuration conflicts with interrupted setup"},
      {23, "source HEAD changed from its recorded revision; preserve edits and restore HEAD"},
      {24, "another guest configuration is running; retry the same identity after it completes"},
      {25, "source preparation; check public HTTPS access, requested ref and existing checkout metadata"},
      {26, metadata_failure},
      {27, "source preparation exceeded its guest deadline; inspect and retry the same identity"},
      {28, metadata_failure},
      {29, "SSH host identity is incomplete or unsafe; inspect the guest host-key files"},
  }};
  if (exit_code == 0) return {};
  for (const auto& row : rows) {
    if (row.code == exit_code) return std::unexpected(IncusError::bootstrap(row.text));
  }
  return std::unexpected(IncusError::bootstrap(metadata_failure));
}

// With `-c`, Python passes what follows the script as `sys.argv[1]` onwards: the plan, the prepare
// script, the fetch location. The order is therefore fixed, and a plan without a source still gets
// an empty last argument.
std::vector<std::string> configure_command(const json::Value& guest_plan) {
  const json::Value* source = member(guest_plan, "source");
  return {"/usr/bin/python3",
          "-c",
          std::string(guest::configure_script),
          sorted_json(guest_plan).value_or(""),
          std::string(guest::prepare_script),
          source ? fetch_location(*source) : std::string()};
}

platform::Task<IncusResult<void>> configure_development(const IncusRuntime& runtime, core::Workspace workspace,
                                                    json::Value guest_plan) {
  const core::WorkspaceId id = workspace.id();
  auto waiting = wait_for_guest_cloud_init(runtime, id);
  CALDERIX_CO_CHECK(co_await std::move(waiting));
  // The plan is made of texts read as UTF-8 JSON, so it always has a
  // compact form.
  if (!sorted_json(guest_plan)) co_return std::unexpected(IncusError::invalid_response());
  // Errors in reaching the guest pass through unchanged; only an exit code obtained from the
  // script is translated by `configure_outcome`.
  auto configuring = exec_guest(runtime, configure_command(guest_plan), id);
  CALDERIX_CO_TRY(exit_code, co_await std::move(configuring));
  co_return configure_outcome(exit_code);
}

}  // namespace calderix::incus
