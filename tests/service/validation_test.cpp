/*
 * Exercises the checks for names, Git refs, project sources and SSH keys with tables of inputs,
 * running each row through one function and comparing either the label of the error or the
 * returned text. Labels matter as much as refusals: where an input breaks two rules, the label
 * reveals which rule ran first. The key tests build on one another: wire_key assembles blobs byte
 * by byte for the refusal table, a control test shows that the same helper can also produce an
 * accepted key, and the list tests then run the shared sample keys through counting, sorting and
 * deduplication.
 */
#include "service/validation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.hpp"
#include "core/ssh.hpp"
#include "test_keys.hpp"

namespace calderix::service {
namespace {

using Label = std::optional<std::string_view>;

// Success becomes nullopt and failure the error's label, so one table column can express both
// outcomes. An error with an empty label would still differ from success.
Label label_of(const Status& st) { return st ? Label{} : Label{st.error().label()}; }

// The result has part.size() * times bytes: the two-byte \xc3\xa9 taken 128 times gives exactly
// the 256 bytes a limit test needs.
std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += part;
  }
  return out;
}

// ---------------------------------------------------------------------------

TEST(ValidName, LengthBlanknessAndNulAreTheOnlyRules) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Names holding a NUL are built with an explicit length; converted from a plain literal, "a\0b"
  // would stop at the NUL and the row would test the valid name "a".
  const Case cases[] = {
      {"demo", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      // Bytes are counted, not characters: 128 two-byte characters fit, one
      // more ASCII letter does not.
      {repeat("\xc3\xa9", 128), true},
      {repeat("\xc3\xa9", 128) + "a", false},
      // The length is taken before trimming.
      {std::string(250, ' ') + "a", true},
      {std::string(256, ' ') + "a", false},
      {"", false},
      {" \t\n\r", false},
      {"\xe3\x80\x80\xc2\x85\xc2\xa0", false},  // U+3000, U+0085, U+00A0
      {std::string("a\0b", 3), false},
      {std::string("ab\0", 3), false},
      // Inner white space, other controls and any Unicode text pass.
      {"a\tb\nc", true},
      {"  padded  ", true},
      {"\x01\x7f", true},
      {"\xe6\x97\xa5\xe6\x9c\xac", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(label_of(valid_name(c.name)), c.valid ? Label{} : Label{"name"});
  }
}

TEST(ValidRefName, AcceptsPlainNamesAndRefusesEveryForbiddenShape) {
  // Several of these sit right beside a refused shape: "@@" passes where a lone "@" does not,
  // "release@1" has no brace after its @, and in "foo.lock.bar" the .lock does not end a path
  // component.
  const std::string_view accepted[] = {
      "main", "feature/login", "v1.2", "release@1", "a@b", "@@", "x-y_z", "foo.lock.bar",
      "caf\xc3\xa9",  // multi-byte UTF-8
      "a/b/c",
  };
  for (auto name : accepted) {
    EXPECT_TRUE(valid_ref_name(name)) << name;
  }
  // The longest accepted length; the refused list holds the same name with 1025 bytes.
  EXPECT_TRUE(valid_ref_name(std::string(1024, 'a')));

  // The dot and .lock rules apply per path component: "a/.b" and "a/b.lock/c" fail although the
  // whole name neither starts with a dot nor ends in .lock.
  const std::string refused[] = {
      "",         "@",         "-main",     "main.",     "a..b",      "a@{b",      "@{",
      "a//b",     "/main",     "main/",     ".hidden",   "a/.b",      "a.lock",    "a/b.lock/c",
      "a b",      "a\tb",      "a\x01",     "a\x7f",     "a^b",       "a~b",       "a*b",
      "a:b",      "a?b",       "a[b",       "a\\b",      std::string(1025, 'a'),  "/",
      std::string("a\0b", 3),
  };
  for (const auto& name : refused) {
    EXPECT_FALSE(valid_ref_name(name)) << testing::PrintToString(name);
  }
}

// ---------------------------------------------------------------------------

core::ProjectSource source(std::string url, core::GitReference reference) {
  // The provider stays default-constructed, so the rows differ in URL and reference alone.
  return core::ProjectSource{core::GitSource{std::move(url), std::move(reference), core::GitProvider{}}};
}

constexpr std::string_view url = "https://git.example/demo.git";

TEST(ValidSource, ChecksLocationThenReferenceThenStoredSize) {
  using core::GitReference;
  // Commit rows derive their lengths from these 40 digits: substr(1) leaves 39, one more digit
  // makes 41, and 24 times 'f' makes 64. The non-hex row swaps the first digit for "g", keeping 40
  // characters so that length cannot be the cause.
  const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string name;
    std::optional<core::ProjectSource> source;
    Label label;
  };
  // The row with both a blank URL and the branch "a..b" fixes the order of checks: it must report
  // "source", not "Git reference". An absent source is valid.
  const Case cases[] = {
      {"absent", std::nullopt, {}},
      {"default branch", source(std::string(url), GitReference::default_branch()), {}},
      {"branch", source(std::string(url), GitReference::branch("feature/x")), {}},
      {"tag", source(std::string(url), GitReference::tag("v1.0")), {}},
      {"commit 40 upper", source(std::string(url), GitReference::commit("0123456789ABCDEF0123456789ABCDEF01234567")), {}},
      {"commit 64", source(std::string(url), GitReference::commit(hex40 + std::string(24, 'f'))), {}},
      {"blank url", source(" \t ", GitReference::default_branch()), "source"},
      {"empty url", source("", GitReference::default_branch()), "source"},
      {"blank url before bad reference", source("  ", GitReference::branch("a..b")), "source"},
      {"bad branch", source(std::string(url), GitReference::branch("a..b")), "Git reference"},
      {"empty tag", source(std::string(url), GitReference::tag("")), "Git reference"},
      {"commit 39", source(std::string(url), GitReference::commit(hex40.substr(1))), "Git reference"},
      {"commit 41", source(std::string(url), GitReference::commit(hex40 + "0")), "Git reference"},
      {"commit non-hex", source(std::string(url), GitReference::commit("g" + hex40.substr(1))),
       "Git reference"},
      {"url not UTF-8", source("https://git.example/\xff", GitReference::default_branch()), "source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(label_of(valid_source(c.source)), c.label);
  }
}

TEST(ValidSource, StoredTextMayBeAtMost8192Bytes) {
  auto with_url_of = [](std::size_t length) {
    return source("https://" + std::string(length - 8, 'x'), core::GitReference::default_branch());
  };
  // The bytes the location adds to the stored text, found from a short one.
  const std::size_t overhead = platform::json::to_json(with_url_of(9)).size() - 9;
  // Each further 'x' adds one byte to the JSON, so the overhead measured on the 9-byte URL also
  // holds for long ones.
  auto longest = with_url_of(8192 - overhead);
  // Confirms that the computed URL really lands on the limit; otherwise the two checks below would
  // not test the boundary.
  ASSERT_EQ(platform::json::to_json(longest).size(), 8192U);
  EXPECT_EQ(label_of(valid_source(longest)), Label{});
  EXPECT_EQ(label_of(valid_source(with_url_of(8193 - overhead))), Label{"source"});
}

// ---------------------------------------------------------------------------

// The SSH wire form of a key: a string holding the type, then a string
// holding the key bytes, each behind its big-endian length. The declared key
// length and the number of key bytes may differ on purpose.
std::string wire_key(std::string_view type, std::uint32_t declared, std::size_t actual) {
  std::vector<std::uint8_t> blob;
  auto u32 = [&blob](std::uint32_t n) {
    // Most significant byte first: 32 is written as 00 00 00 20 in hex.
    for (int shift = 24; shift >= 0; shift -= 8) {
      blob.push_back(static_cast<std::uint8_t>(n >> shift));
    }
  };
  u32(static_cast<std::uint32_t>(type.size()));
  blob.insert(blob.end(), type.begin(), type.end());
  // Written as given, without comparing it to actual, which is how a row gets a blob whose length
  // field contradicts its contents.
  u32(declared);
  for (std::size_t i = 0; i < actual; ++i) {
    // Arbitrary but repeatable key bytes: 1, 8, 15 and so on, reaching 218 for the 32nd.
    blob.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  }
  // The text prefix stays ssh-ed25519 whatever type is, so a row naming another type disagrees
  // inside the blob alone.
  return "ssh-ed25519 " + platform::crypto::base64_encode(blob);
}

TEST(CanonicalSshPublicKey, AcceptsUsualLayoutsAndDropsTheComment) {
  const std::string canonical(test::canonical_1);
  const std::string blob(test::blob_1);
  const std::string accepted[] = {
      std::string(test::key_1),
      canonical,
      "   " + std::string(test::key_1) + "   ",
      "ssh-ed25519\t" + blob,
      "ssh-ed25519  \t " + blob + "  a comment with spaces",
      std::string(test::key_1) + "\n",  // as read from a file
      "\r\n" + canonical + "\r\n",
  };
  for (const auto& text : accepted) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto key = core::canonical_ssh_public_key(text);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, canonical);
    // 11 bytes of type, one space and 68 base64 characters.
    EXPECT_EQ(key->size(), 80U);
  }
}

TEST(CanonicalSshPublicKey, InputOfMoreThan1024BytesIsRefusedEvenIfMostlyWhiteSpace) {
  std::string text(test::key_1);
  // Pads the 91-byte key line with spaces up to the limit. The next push_back makes 1025 bytes, so
  // a refusal there can come only from the size, taken before trimming.
  text.resize(1024, ' ');
  EXPECT_EQ(core::canonical_ssh_public_key(text), std::optional<std::string>(test::canonical_1));
  text.push_back(' ');
  EXPECT_EQ(core::canonical_ssh_public_key(text), std::nullopt);
}

TEST(CanonicalSshPublicKey, RefusesOtherTypesLineBreaksAndMalformedBlobs) {
  const std::string blob(test::blob_1);
  struct Case {
    std::string name;
    std::string text;
  };
  // Rows aim at one fault each. The "!" row keeps 68 characters, so the alphabet must reject it,
  // and "ssh-ed25518" is as long as the real type, so just the name differs. The URL-safe row is
  // key_2 with its "+" turned into "-".
  const Case cases[] = {
      {"empty", ""},
      {"type only", "ssh-ed25519"},
      {"type and comment separator only", "ssh-ed25519   "},
      {"other type", "ssh-rsa " + blob},
      {"type in upper case", "SSH-ED25519 " + blob},
      {"line feed between type and key", "ssh-ed25519\n" + blob},
      {"carriage return inside", "ssh-ed25519 " + blob + "\r comment"},
      {"line feed before comment", std::string(test::key_1.substr(0, 80)) + "\nuser1@host"},
      {"NUL inside", "ssh-ed25519 " + blob + std::string(" a\0b", 4)},
      {"padding after 68 characters", "ssh-ed25519 " + blob + "="},
      {"full pad group after 68 characters", "ssh-ed25519 " + blob + "===="},
      {"67 characters", "ssh-ed25519 " + blob.substr(0, 67)},
      {"character outside the alphabet", "ssh-ed25519 " + blob.substr(0, 67) + "!"},
      {"URL-safe alphabet", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIgauhrlwR7VkjrvQX1ARKHftEHE4RZPRyko-tG1j2lg"},
      {"blob names another type", wire_key("ssh-ed25518", 32, 32)},
      {"blob names ssh-rsa", wire_key("ssh-rsa", 32, 32)},
      {"31 key bytes", wire_key("ssh-ed25519", 31, 31)},
      {"31 key bytes declared 32", wire_key("ssh-ed25519", 32, 31)},
      {"33 key bytes", wire_key("ssh-ed25519", 33, 33)},
      {"33 key bytes declared 32", wire_key("ssh-ed25519", 32, 33)},
      {"32 key bytes declared 31", wire_key("ssh-ed25519", 31, 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::canonical_ssh_public_key(c.text), std::nullopt);
  }
}

TEST(CanonicalSshPublicKey, ACraftedWellFormedBlobIsAccepted) {
  // The crafted blobs above fail for the reason they name, not because the
  // helper builds something else: the well-formed one passes.
  const std::string key = wire_key("ssh-ed25519", 32, 32);
  // 4 + 11 + 4 + 32 bytes make 51, which base64 turns into 68 characters without padding; the
  // 12-byte prefix brings that to 80.
  ASSERT_EQ(key.size(), 80U);
  EXPECT_EQ(core::canonical_ssh_public_key(key + " comment"), key);
}

// ---------------------------------------------------------------------------

std::vector<std::string> keys(std::initializer_list<std::string_view> list) {
  // string_view does not convert to std::string implicitly; the iterator constructor builds each
  // element explicitly.
  return std::vector<std::string>(list.begin(), list.end());
}

TEST(CanonicalKeys, CountsFirstThenCanonicalisesSortsAndDeduplicates) {
  using Keys = std::vector<std::string>;
  // A row sets either output or label. The loop relies on this when it dereferences output for
  // rows without a label.
  struct Case {
    std::string name;
    Keys input;
    std::optional<Keys> output;
    Label label;
  };
  const std::string canonical_1(test::canonical_1);
  const std::string canonical_2(test::canonical_2);
  const std::string canonical_3(test::canonical_3);
  const std::string renamed_1 = canonical_1 + " laptop";
  // "SSH keys" reports a bad count, "SSH key" a bad entry. Sixteen copies pass and collapse to
  // one, yet seventeen fail, so counting comes before deduplication.
  const Case cases[] = {
      {"empty", {}, {}, "SSH keys"},
      {"17 valid keys", Keys(17, canonical_1), {}, "SSH keys"},
      {"17 keys, one invalid", [] {
         Keys k(17, std::string(test::key_1));
         // Placed first so that checking keys before counting them would report "SSH key" and fail
         // the row.
         k[0] = "not a key";
         return k;
       }(), {}, "SSH keys"},
      {"16 copies of one key", Keys(16, std::string(test::key_1)), Keys{canonical_1}, {}},
      {"same key, different comments", keys({test::key_1, renamed_1}), Keys{canonical_1}, {}},
      {"sorted by bytes", keys({test::key_1, test::key_2, test::key_3}),
       Keys{canonical_3, canonical_2, canonical_1}, {}},
      {"already canonical", Keys{canonical_3, canonical_1}, Keys{canonical_3, canonical_1}, {}},
      {"invalid key after valid ones", keys({test::key_1, test::key_2, "ssh-rsa AAAA"}), {}, "SSH key"},
      {"invalid first key", keys({"", test::key_1}), {}, "SSH key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = canonical_keys(c.input);
    if (c.label) {
      ASSERT_FALSE(result.has_value());
      // Compares the whole error, so the kind is checked along with the label.
      EXPECT_EQ(result.error(), RepositoryError::invalid_request(*c.label));
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.output);
    }
  }
}

}  // namespace
}  // namespace calderix::service
