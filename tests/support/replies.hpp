// Checks on the store's answer to a command, for tests that drive it command
// by command.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "service/model/protocol.hpp"

namespace calderix::testing {

// The reply of type R to the command named `name`, which must have
// succeeded; otherwise the test fails and an empty R stands in.
template <class R>
R expect_reply(std::string_view name, service::Expected<service::Reply> reply) {
  if (!reply) {
    ADD_FAILURE() << name << " failed: " << reply.error().message();
    return R{};
  }
  auto* r = reply->get<R>();
  if (!r) {
    ADD_FAILURE() << name << " answered " << reply->name();
    return R{};
  }
  return std::move(*r);
}

}  // namespace calderix::testing
