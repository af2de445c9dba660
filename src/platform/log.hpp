// The structured logger: one plain-text line per event on standard output,
// written whole and at once, so that lines of different threads never
// interleave. Events carry a target (the component, e.g.
// "calderix_service::reconcile"), a message, named fields and, optionally,
// the span they happen in. The level filter is fixed:
// "calderixd=info,calderix_service=info".
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/uuid.hpp"

namespace calderix::platform::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

// One named field; the value is rendered to text when the field is made.
struct Field {
  std::string_view name;
  std::string value;
};

inline Field field(std::string_view name, std::string_view value) { return {name, std::string(value)}; }
inline Field field(std::string_view name, const char* value) { return {name, std::string(value)}; }
inline Field field(std::string_view name, const std::string& value) { return {name, value}; }
inline Field field(std::string_view name, bool value) { return {name, value ? "true" : "false"}; }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Field field(std::string_view name, T value) {
  return {name, std::to_string(value)};
}
inline Field field(std::string_view name, const Uuid& value) { return {name, value.to_string()}; }
template <class Tag>
Field field(std::string_view name, const Identifier<Tag>& value) {
  return {name, value.to_string()};
}
// An optional identifier in its debug form: "Some(<uuid>)" or "None".
template <class Tag>
Field field(std::string_view name, const std::optional<Identifier<Tag>>& value) {
  return {name, value ? "Some(" + value->to_string() + ")" : std::string("None")};
}

// A named context whose fields every event inside it carries. Spans nest
// through their parent; they are passed explicitly, since a coroutine may
// resume on any thread.
class Span {
 public:
  Span(std::string_view name, std::initializer_list<Field> fields, const Span* parent = nullptr)
      : name_(name), fields_(fields), parent_(parent) {}

  std::string_view name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }
  const Span* parent() const { return parent_; }

 private:
  std::string_view name_;
  std::vector<Field> fields_;
  const Span* parent_;
};

// Whether the fixed filter lets events of this level and target through.
bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
           const Span* span = nullptr);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                  const Span* span = nullptr) {
  event(Level::Error, target, message, fields, span);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                 const Span* span = nullptr) {
  event(Level::Warn, target, message, fields, span);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                 const Span* span = nullptr) {
  event(Level::Info, target, message, fields, span);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                  const Span* span = nullptr) {
  event(Level::Debug, target, message, fields, span);
}

// The text of one event's line, without the time stamp and the line feed.
std::string format(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields, const Span* span);

// Where lines go: standard output by default. Tests capture them; the
// returned object puts the previous sink back when it is destroyed.
using Sink = std::function<void(std::string_view line)>;
class SinkGuard {
 public:
  explicit SinkGuard(Sink sink);
  ~SinkGuard();
  SinkGuard(const SinkGuard&) = delete;
  SinkGuard& operator=(const SinkGuard&) = delete;

 private:
  Sink previous_;
};

}  // namespace calderix::platform::log
