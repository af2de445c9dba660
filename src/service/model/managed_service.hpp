// The credentials a managed Service is set up with.
#pragma once

#include <string>

#include "platform/json.hpp"
#include "core/managed_service.hpp"

namespace calderix::service {

struct ManagedServiceCredentials {
  std::string database;  // empty for Redis
  std::string username;  // "default" for Redis
  std::string password;  // hexadecimal digits

  // Whether the credentials suit a Service of this kind.
  bool validate(core::ManagedServiceKind kind) const;

  friend bool operator==(const ManagedServiceCredentials&, const ManagedServiceCredentials&) = default;
};

void write_json(platform::json::Writer& w, const ManagedServiceCredentials& c);
platform::json::Status read(const platform::json::Value& v, ManagedServiceCredentials& out);

// 32 to 256 hexadecimal digits of either case.
bool is_service_password(std::string_view text);

}  // namespace calderix::service
