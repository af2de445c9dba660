// The text of a failure event's `error`: every kind of secret taken out,
// what is not a secret kept, and the bound on its length.
#include "service/reconcile/failure_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.hpp"

namespace calderix::service {
namespace {

const std::string password = "0123456789abcdef0123456789abcdef";

TEST(FailureText, TakesOutEveryKindOfSecret) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The caller's own secrets, wherever they are.
      {"the password on its own", "refused " + password + " as a label", "refused [redacted] as a label"},
      {"the password twice", password + password + " and " + password, "[redacted][redacted] and [redacted]"},
      {"the password inside a word", "x" + password + "y", "x[redacted]y"},

      // URL user information.
      {"user and password", "fatal: unable to access 'https://deploy:hunter2@git.test/app.git/': 403",
       "fatal: unable to access 'https://[redacted]@git.test/app.git/': 403"},
      {"a token as the user", "clone https://ghp_tokentokentoken@git.test/app failed",
       "clone https://[redacted]@git.test/app failed"},
      {"an empty user", "redis://:s3cr3t@calderix-s0123:6379/0", "redis://[redacted]@calderix-s0123:6379/0"},
      {"an @ in the password", "ssh://me:p@ss@host.test/repo", "ssh://[redacted]@host.test/repo"},
      {"several URLs", "http://a:b@one.test and git+ssh://c:d@two.test:22/x",
       "http://[redacted]@one.test and git+ssh://[redacted]@two.test:22/x"},
      {"at the very end", "see https://u:p@", "see https://[redacted]@"},

      // Private keys.
      {"a PEM block",
       "key: -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nq83j\n-----END RSA PRIVATE KEY----- was refused",
       "key: [redacted private key] was refused"},
      {"an OpenSSH block", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n-----END OPENSSH PRIVATE KEY-----",
       "[redacted private key]"},
      {"a block whose end was cut", "read -----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEF",
       "read [redacted private key]"},
      {"a header that was cut", "read -----BEGIN OPENSSH PRIV", "read [redacted private key]"},
      {"a block whose beginning was cut", "MIIEvQIBADANBgkqhkiG9w0BAQEF\nAASC\n-----END PRIVATE KEY-----\nthen more",
       "[redacted private key]\nthen more"},
      {"after the message, a block whose beginning was cut",
       "fatal: bad key\nAAAAB3NzaC1yc2E=\n-----END OPENSSH PRIVATE KEY-----",
       "fatal: bad key\n[redacted private key]"},

      // Values named as secrets.
      {"an environment entry", "env POSTGRES_PASSWORD=hunter2 refused", "env POSTGRES_PASSWORD=[redacted] refused"},
      {"a JSON member", R"({"username":"owner","password":"hunter2","db":"app"})",
       R"({"username":"owner","password":"[redacted]","db":"app"})"},
      {"a JSON member inside a quoted document", R"(body "{\"password\":\"hunter2\"}" refused)",
       R"(body "{\"password\":\"[redacted]\"}" refused)"},
      {"an escaped quote in the value", R"({"token":"pa\"ss","n":1})", R"({"token":"[redacted]","n":1})"},
      {"a quoted value with spaces", "client_secret: 'two words' given", "client_secret: '[redacted]' given"},
      {"a query parameter", "GET /x?access_token=abc123&page=2", "GET /x?access_token=[redacted]&page=2"},
      {"an authorization header", "sent Authorization: Basic dXNlcjpwYXNz to the registry",
       "sent Authorization: [redacted] to the registry"},
      {"a bearer token", "answered 401 to Bearer eyAbc.def-123", "answered 401 to Bearer [redacted]"},
      {"a personal access token", "token glpat-abcdefghijklmnop1234 expired", "token [redacted] expired"},
      {"a JSON web token", "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl refused", "jwt [redacted] refused"},

      // What is not a secret stays as it is.
      {"an image digest", "image sha256:" + std::string(64, 'e') + " is missing",
       "image sha256:" + std::string(64, 'e') + " is missing"},
      {"an object name", "No such container: calderix-d" + std::string(32, 'a'),
       "No such container: calderix-d" + std::string(32, 'a')},
      {"a URL without user information", "clone of https://git.test/app.git failed",
       "clone of https://git.test/app.git failed"},
      {"an @ in the path", "fetch https://registry.test/v2/@scope/pkg", "fetch https://registry.test/v2/@scope/pkg"},
      {"a secret's name in prose", "password authentication failed for user \"owner\"",
       "password authentication failed for user \"owner\""},
      {"a public key", "-----BEGIN PUBLIC KEY-----\nMFkwEw\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMFkwEw\n-----END PUBLIC KEY-----"},
      {"a Git message", "Git clone failed (exit status Some(128)); check repository access or reference",
       "Git clone failed (exit status Some(128)); check repository access or reference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_text(c.text, {password}), c.expected);
  }
}

TEST(FailureText, ASecretTooShortToTellApartIsNotLookedFor) {
  EXPECT_EQ(failure_text("the name of the node is node", {"node", ""}), "the name of the node is node");
}

TEST(FailureText, IsBoundedAndCutOnACharacterBoundary) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"short", "short text", "short text"},
      {"exactly the limit", std::string(failure_text_limit, 'a'), std::string(failure_text_limit, 'a')},
      {"one byte over", std::string(failure_text_limit + 1, 'a'),
       std::string(failure_text_limit - ellipsis.size(), 'a') + ellipsis},
      // 1020 ASCII bytes and then a three-byte character that would end past
      // byte 1021: cut before it, not inside it.
      {"a character across the cut", std::string(1020, 'a') + euro + euro, std::string(1020, 'a') + ellipsis},
      {"a character that ends at the cut", std::string(1018, 'a') + euro + euro + euro,
       std::string(1018, 'a') + euro + ellipsis},
      {"bytes that are not UTF-8", "bad \xFF\xC3 end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"a sequence cut short", "ab\xE2\x82", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = failure_text(c.text);
    EXPECT_EQ(text, c.expected);
    EXPECT_LE(text.size(), failure_text_limit);
    EXPECT_TRUE(platform::text::is_valid_utf8(text));
  }
}

TEST(FailureText, SecretsAreTakenOutBeforeTheCutSoThatNoneIsLeftHalfWay) {
  // Cut first, the URL would lose its "@" and keep half of the password.
  const std::string text = std::string(1000, 'a') + " https://user:hunter2hunter2@git.test/x";
  const auto bounded = failure_text(text);
  EXPECT_EQ(bounded.find("hunter"), std::string::npos) << bounded;
  EXPECT_EQ(bounded.find("user"), std::string::npos) << bounded;
  EXPECT_LE(bounded.size(), failure_text_limit);

  // The caller's secret across the cut.
  const auto cut = failure_text(std::string(1015, 'a') + password, {password});
  EXPECT_EQ(cut.find("0123"), std::string::npos) << cut;
}

}  // namespace
}  // namespace calderix::service
