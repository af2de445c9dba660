// An owned error object of any type, carried inside the errors of a layer
// above it: a store error keeps the file-system or SQLite failure behind it, a
// runtime error keeps the backend's own error so that a classifier can look at
// it by type.
#pragma once

#include <memory>
#include <string>
#include <system_error>

namespace calderix::platform {

class ErrorObject;
using BoxedError = std::shared_ptr<const ErrorObject>;

class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  // The error's own text; that of its cause is not part of it.
  virtual std::string message() const = 0;
  // The lower-level error this one reports, if any.
  virtual BoxedError cause() const { return nullptr; }
};

// The message of `error` followed by those of its causes, each after ": ".
// A cause whose text its error already shows is not repeated.
std::string chain_message(const ErrorObject& error);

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

// A failed operating-system call: its error number, shown as the system's
// own description.
class OsError final : public ErrorObject {
 public:
  explicit OsError(std::error_code code) : code_(code) {}
  std::error_code code() const { return code_; }
  std::string message() const override { return code_.message(); }

 private:
  std::error_code code_;
};

inline BoxedError box_os_error(std::error_code code) {
  return std::make_shared<OsError>(code);
}

}  // namespace calderix::platform
