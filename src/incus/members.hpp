// Looking up a member of a JSON object that Incus sent or that the backend
// builds; internal to the Incus backend.
#pragma once

#include <string_view>
#include <variant>

#include "platform/json.hpp"

namespace calderix::incus {

// The first member of that name, or null when the value is no object or
// lacks it.
inline platform::json::Value* member(platform::json::Value& value, std::string_view key) {
  auto* object = std::get_if<platform::json::Object>(&value.data);
  if (!object) return nullptr;
  for (auto& m : *object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

inline const platform::json::Value* member(const platform::json::Value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return nullptr;
  for (const auto& m : *object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

}  // namespace calderix::incus
