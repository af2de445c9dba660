/*
 * Checks which database, user and password suit each kind of managed service, and the JSON form of
 * these credentials. The credentials do not carry their kind, so validation takes it as an
 * argument and the same values can suit one kind and not the other. Reading JSON checks only the
 * shape: a password of "p" is read without complaint, although validation would refuse it.
 */
#include "service/model/managed_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace calderix::service {
namespace {

namespace json = platform::json;
using core::ManagedServiceKind;

// The shortest password that passes, as 31 digits are refused below. Cases that use it therefore
// depend on the database, the user and the kind alone.
const std::string password_32(32, 'a');

TEST(ManagedServiceCredentials, SuitTheirKind) {
  struct Case {
    std::string name;
    ManagedServiceKind kind;
    // Filled by position in the order database, user, password; swapping the first two would still
    // compile.
    ManagedServiceCredentials credentials;
    bool valid;
  };
  const Case cases[] = {
      // Password rules, the same for both kinds.
      {"32 hex digits", ManagedServiceKind::Redis, {"", "default", password_32}, true},
      {"256 hex digits", ManagedServiceKind::Redis, {"", "default", std::string(256, 'f')}, true},
      {"upper-case digits", ManagedServiceKind::Postgres, {"app", "app", std::string(32, 'F')}, true},
      {"mixed digits", ManagedServiceKind::Postgres, {"app", "app", "0123456789abcdefABCDEF0123456789"}, true},
      {"31 hex digits", ManagedServiceKind::Redis, {"", "default", std::string(31, 'a')}, false},
      {"257 hex digits", ManagedServiceKind::Postgres, {"app", "app", std::string(257, 'a')}, false},
      {"a g", ManagedServiceKind::Postgres, {"app", "app", std::string(31, 'a') + "g"}, false},
      {"empty password", ManagedServiceKind::Redis, {"", "default", ""}, false},
      // Redis: no database, user "default".
      {"redis with a database", ManagedServiceKind::Redis, {"0", "default", password_32}, false},
      {"redis user Default", ManagedServiceKind::Redis, {"", "Default", password_32}, false},
      {"redis empty user", ManagedServiceKind::Redis, {"", "", password_32}, false},
      // PostgreSQL: database and user of 1 to 63 bytes, characters unchecked.
      {"postgres", ManagedServiceKind::Postgres, {"app", "app_user", password_32}, true},
      {"database with spaces", ManagedServiceKind::Postgres, {"my app db", "app", password_32}, true},
      {"63-byte names", ManagedServiceKind::Postgres,
       {std::string(63, 'd'), std::string(63, 'u'), password_32}, true},
      {"empty database", ManagedServiceKind::Postgres, {"", "app", password_32}, false},
      {"64-byte database", ManagedServiceKind::Postgres, {std::string(64, 'd'), "app", password_32}, false},
      {"empty user", ManagedServiceKind::Postgres, {"app", "", password_32}, false},
      {"64-byte user", ManagedServiceKind::Postgres, {"app", std::string(64, 'u'), password_32}, false},
      // Credentials of one kind do not suit the other.
      {"redis credentials for postgres", ManagedServiceKind::Postgres, {"", "default", password_32}, false},
      {"postgres credentials for redis", ManagedServiceKind::Redis, {"app", "app", password_32}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is a plain yes or no and does not tell which rule refused. Cases that break a
    // single rule, such as the 64-byte user beside a valid database, are what tell the rules
    // apart.
    EXPECT_EQ(c.credentials.validate(c.kind), c.valid);
  }
}

TEST(ManagedServiceCredentials, JsonHasExactlyTheThreeMembersInOrder) {
  ManagedServiceCredentials c{"app", "app_user", password_32};
  const std::string text = R"({"database":"app","username":"app_user","password":")" + password_32 + R"("})";
  // Compared byte for byte, so a changed member order or added whitespace in the output fails.
  EXPECT_EQ(json::to_json(c), text);
  EXPECT_EQ(json::from_json<ManagedServiceCredentials>(text), c);
  // Order binds the writer only: the same members are read here with the password first.
  EXPECT_EQ(json::from_json<ManagedServiceCredentials>(
                R"({"password":"p","username":"default","database":""})"),
            (ManagedServiceCredentials{"", "default", "p"}));

  // Each text has one fault: a missing password, an unknown member, a password given twice, and
  // null in place of a string. The repeated member has to be refused as a whole, not settled by
  // taking the first or last value.
  for (std::string_view bad : {R"({"database":"","username":"default"})",
                               R"({"database":"","username":"default","password":"p","port":1})",
                               R"({"database":"","username":"default","password":"p","password":"q"})",
                               R"({"database":null,"username":"default","password":"p"})"}) {
    EXPECT_FALSE(json::from_json<ManagedServiceCredentials>(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace calderix::service
