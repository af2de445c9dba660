// Checks on the store's answer to a command, for tests that drive it command
// by command.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "service/model/protocol.hpp"

namespace calderix::testing {

// Stands in for a reply that did not come. A reply holding a record that has
// no empty value (a Deployment) cannot be made up: the test ends there.
template <class R>
R stand_in() {
  if constexpr (std::is_default_constructible_v<R>) {
    return R{};
  } else {
    throw std::runtime_error("the test cannot go on without the reply");
  }
}

// The reply of type R to the command named `name`, which must have
// succeeded; otherwise the test fails and an empty R stands in.
template <class R>
R expect_reply(std::string_view name, service::Expected<service::Reply> reply) {
  if (!reply) {
    ADD_FAILURE() << name << " failed: " << reply.error().message();
    return stand_in<R>();
  }
  auto* r = reply->get<R>();
  if (!r) {
    ADD_FAILURE() << name << " answered " << reply->name();
    return stand_in<R>();
  }
  return std::move(*r);
}

}  // namespace calderix::testing
