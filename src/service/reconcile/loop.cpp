#include "service/reconcile/loop.hpp"

namespace calderix::service {

core::Task<std::expected<void, ExecutionError>> run_loop(core::StopReceiver stop, std::chrono::milliseconds idle,
                                                         Pass pass) {
  while (true) {
    if (stop.value()) co_return std::expected<void, ExecutionError>{};
    auto handled = co_await pass();
    if (!handled && !handled.error().is_back_pressure()) {
      co_return std::unexpected(std::move(handled.error()));
    }
    if (handled && *handled) continue;
    bool changed = co_await stop.changed_within(idle);
    if (changed) co_return std::expected<void, ExecutionError>{};
  }
}

core::Task<Expected<Reply>> write_back(StateRepository& repository, const Command& command,
                                       std::chrono::milliseconds pause) {
  while (true) {
    Command sent = command;
    auto reply = co_await repository.execute(std::move(sent));
    if (reply || !is_back_pressure(reply.error())) co_return reply;
    auto sleeping = core::sleep_for(pause);
    co_await std::move(sleeping);
  }
}

}  // namespace calderix::service
