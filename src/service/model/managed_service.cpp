/*
 * Checks managed Service credentials and converts them to and from JSON. The JSON carries no
 * Service kind, so read() settles only the document's shape, while validate() takes the kind and
 * applies its rules.
 */
#include "service/model/managed_service.hpp"

#include "platform/text.hpp"

namespace calderix::service {

namespace json = platform::json;

bool is_service_password(std::string_view text) {
  // Empty text fails here, before the digit loop, which would otherwise accept it.
  if (text.size() < 32 || text.size() > 256) {
    return false;
  }
  for (char c : text) {
    if (!platform::text::is_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

bool ManagedServiceCredentials::validate(core::ManagedServiceKind kind) const {
  if (!is_service_password(password)) {
    return false;
  }
  switch (kind) {
    case core::ManagedServiceKind::Redis:
      return database.empty() && username == "default";
    case core::ManagedServiceKind::Postgres:
      // Both lengths are counted in bytes, so 63 is allowed and 64 is not, and a multibyte
      // character uses up several.
      return !database.empty() && database.size() <= 63 && !username.empty() && username.size() <= 63;
  }
  return false;
}

void write_json(json::Writer& w, const ManagedServiceCredentials& c) {
  w.begin_object();
  json::write_member(w, "database", c.database);
  json::write_member(w, "username", c.username);
  json::write_member(w, "password", c.password);
  w.end_object();
}

json::Status read(const json::Value& v, ManagedServiceCredentials& out) {
  // Parsed into a local first, so a failed read leaves the caller's value untouched.
  ManagedServiceCredentials c;
  auto st = json::read_object(v, "ManagedServiceCredentials", json::Unknown::Refuse,
                              {json::required("database", c.database),
                               json::required("username", c.username),
                               json::required("password", c.password)});
  if (st) {
    out = std::move(c);
  }
  return st;
}

}  // namespace calderix::service
