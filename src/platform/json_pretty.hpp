// The pretty form of a JSON value: two spaces of indent per level, a colon
// and one space after each key, every member and element on its own line,
// empty containers as "{}" and "[]", no line feed after the last character.
#pragma once

#include <optional>
#include <string>

#include "platform/json.hpp"

namespace calderix::platform::json {

// None when a string in the value is not valid UTF-8.
std::optional<std::string> to_pretty(const Value& value);

}  // namespace calderix::platform::json
