// The credentials a managed Service is set up with.
#pragma once

#include <string>

#include "core/json.hpp"
#include "core/service.hpp"

namespace calderix::service {

struct ManagedServiceCredentials {
  std::string database;  // empty for Redis
  std::string username;  // "default" for Redis
  std::string password;  // hexadecimal digits

  // Whether the credentials suit a Service of this kind.
  bool validate(core::ManagedServiceKind kind) const;

  friend bool operator==(const ManagedServiceCredentials&, const ManagedServiceCredentials&) = default;
};

void write_json(core::json::Writer& w, const ManagedServiceCredentials& c);
core::json::Status read(const core::json::Value& v, ManagedServiceCredentials& out);

// 32 to 256 hexadecimal digits of either case.
bool is_service_password(std::string_view text);

}  // namespace calderix::service
