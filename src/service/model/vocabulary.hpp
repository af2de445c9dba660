// The small values every part of the daemon exchanges: generations, replay
// keys, failures and the work vocabulary.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "service/model/error.hpp"

namespace calderix::service {

namespace json = platform::json;

template <class T>
using Expected = std::expected<T, RepositoryError>;
using Status = std::expected<void, RepositoryError>;

// The version of a resource's desired state: 1 to 2^53 - 1, so that it
// survives a trip through any JSON number.
class Generation {
 public:
  static constexpr std::int64_t max = 9007199254740991;

  // The first generation of every resource.
  constexpr Generation() = default;

  static Expected<Generation> create(std::int64_t value);
  Expected<Generation> next() const;

  std::int64_t value() const { return value_; }
  friend constexpr auto operator<=>(const Generation&, const Generation&) = default;


 private:
  constexpr explicit Generation(std::int64_t value) : value_(value) {}
  std::int64_t value_ = 1;
};

void write_json(json::Writer& w, const Generation& g);
json::Status read(const json::Value& v, Generation& out);

// The identity of one idempotent mutating request.
struct ReplayKey {
  std::string scope;   // method, one space, path; 1 to 256 bytes
  std::string digest;  // 64 lower-case hex digits of SHA-256
  platform::Uuid id;       // the client's idempotency key

  Status validate() const;
  friend bool operator==(const ReplayKey&, const ReplayKey&) = default;
};

// A failure code: 1 to 64 bytes of a-z and "_".
struct Failure {
  std::string code;

  Status validate() const;
  friend bool operator==(const Failure&, const Failure&) = default;
};

void write_json(json::Writer& w, const Failure& f);
json::Status read(const json::Value& v, Failure& out);

enum class Allocation : std::uint8_t { Unrequested, Requested, Confirmed };
enum class Phase : std::uint8_t {
  Created,
  Provisioning,
  Booting,
  Configuring,
  Ready,
  Stopping,
  Stopped,
  Failed,
  Deleting,
  Deleted,
};
enum class OperationPhase : std::uint8_t { Observe, Provision, Start, Configure, Readiness, Access, Stop, Delete };
enum class OperationState : std::uint8_t { Pending, Running, Succeeded, Failed, Superseded };
enum class WorkState : std::uint8_t { Pending, Running, Idle, Failed };

// The SQL text of a work-vocabulary value: the JSON name, lower-cased for
// Allocation, OperationState and WorkState.
std::string_view sql_text(Allocation v);
std::string_view sql_text(Phase v);
std::string_view sql_text(OperationPhase v);
std::string_view sql_text(OperationState v);
std::string_view sql_text(WorkState v);

// Reads SQL text back: nothing when it is not the exact stored spelling.
template <class E>
std::optional<E> from_sql_text(std::string_view text);

}  // namespace calderix::service

namespace calderix::platform::json {
template <>
struct EnumNames<service::Allocation> {
  static constexpr std::array<std::string_view, 3> names{"Unrequested", "Requested", "Confirmed"};
};
template <>
struct EnumNames<service::Phase> {
  static constexpr std::array<std::string_view, 10> names{
      "Created", "Provisioning", "Booting", "Configuring", "Ready",
      "Stopping", "Stopped", "Failed", "Deleting", "Deleted"};
};
template <>
struct EnumNames<service::OperationPhase> {
  static constexpr std::array<std::string_view, 8> names{
      "Observe", "Provision", "Start", "Configure", "Readiness", "Access", "Stop", "Delete"};
};
template <>
struct EnumNames<service::OperationState> {
  static constexpr std::array<std::string_view, 5> names{"Pending", "Running", "Succeeded", "Failed",
                                                         "Superseded"};
};
template <>
struct EnumNames<service::WorkState> {
  static constexpr std::array<std::string_view, 4> names{"Pending", "Running", "Idle", "Failed"};
};
}  // namespace calderix::platform::json
