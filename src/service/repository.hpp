// The one way into the store: send a Command, await its Reply.
#pragma once

#include "platform/task.hpp"
#include "service/model/protocol.hpp"

namespace calderix::service {

class StateRepository {
 public:
  virtual ~StateRepository() = default;

  // Runs the command in its own transaction. Abandoning the await (a time
  // limit, a shutdown) before the transaction commits leaves nothing
  // committed.
  virtual platform::Task<Expected<Reply>> execute(Command command) = 0;
};

}  // namespace calderix::service
