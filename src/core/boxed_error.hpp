// An owned error object of any type, carried inside the errors of a layer
// above it: a store error keeps the file-system or SQLite failure behind it, a
// runtime error keeps the backend's own error so that a classifier can look at
// it by type.
#pragma once

#include <memory>
#include <string>

namespace calderix::core {

class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string message() const = 0;
};

using BoxedError = std::shared_ptr<const ErrorObject>;

// An error that is nothing but its message.
class MessageError final : public ErrorObject {
 public:
  explicit MessageError(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }

 private:
  std::string message_;
};

inline BoxedError box_message(std::string message) {
  return std::make_shared<MessageError>(std::move(message));
}

}  // namespace calderix::core
