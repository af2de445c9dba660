// An error with a text and a cause of its own, for building chains of
// causes in tests.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/boxed_error.hpp"

namespace calderix::testing {

class LayeredError final : public platform::ErrorObject {
 public:
  LayeredError(std::string message, platform::BoxedError cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  platform::BoxedError cause() const override { return cause_; }

 private:
  std::string message_;
  platform::BoxedError cause_;
};

inline platform::BoxedError layered(std::string message, platform::BoxedError cause = nullptr) {
  return std::make_shared<LayeredError>(std::move(message), std::move(cause));
}

}  // namespace calderix::testing
