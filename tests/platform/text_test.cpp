/*
 * Pins down the text helpers (trimming, splitting, control characters, UTF-8 validity, hex and
 * percent encoding) and then SHA-256 and Base64, mostly through tables of inputs and exact
 * results. The text cases work on raw bytes, so they separate a character's full encoding from a
 * lone byte with the same value, and cover malformed input as well as valid. SCOPED_TRACE names
 * the row that failed, since the table loops share their assertions.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.hpp"

namespace calderix::platform {
namespace {

// ---------------------------------------------------------------------------
// Text

TEST(TextTrim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\x80b"
  // would be read as one escape, not as byte 80 followed by b.
  const Case cases[] = {
      {"", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\xe3\x80\x80name\xe3\x80\x80", "name"},           // U+3000 ideographic space
      {"\xc2\x85name\xc2\x85", "name"},                   // U+0085 next line
      {"\xc2\xa0name\xc2\xa0", "name"},                   // U+00A0 no-break space
      {"\xe2\x80\xa8\xe1\x9a\x80 x \xe2\x80\xaf\xe2\x81\x9f", "x"},  // U+2028 U+1680 U+202F U+205F
      {"\xe2\x80\x80\xe2\x80\x8a" "x", "x"},              // U+2000 and U+200A
      {"a\xe3\x80\x80" "b", "a\xe3\x80\x80" "b"},         // inside: kept
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not white space
      {"\x1fx\x1c", "\x1fx\x1c"},                         // separators 1C-1F are not white space
      {"\xa0x\xa0", "\xa0x\xa0"},                         // a lone byte A0 is not U+00A0
      {"\x85x", "\x85x"},
      {" \xff x", "\xff x"},                              // invalid bytes are never white space
      {"x \xc3", "x \xc3"},                               // truncated character at the end
      {"\xe3\x80\x80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(text::trim(c.input), c.expected);
    // Blank means that trimming leaves nothing, so the same rows serve both functions: U+3000
    // alone is blank, a lone byte 85 before x is not.
    EXPECT_EQ(text::is_blank(c.input), c.expected.empty());
  }
}

TEST(TextSplitWhitespace, SplitsOnRunsOfUnicodeWhiteSpace) {
  // Space, U+3000 and space before "comment" form a single run, so no empty piece arises there,
  // nor at either end.
  EXPECT_EQ(text::split_whitespace(" ssh-ed25519\tAAAA \xe3\x80\x80 comment \xc2\x85"),
            (std::vector<std::string_view>{"ssh-ed25519", "AAAA", "comment"}));
  EXPECT_TRUE(text::split_whitespace(" \xc2\xa0 ").empty());
  EXPECT_EQ(text::split_whitespace("a\xffz b"), (std::vector<std::string_view>{"a\xffz", "b"}));
}

TEST(TextControlCharacters, FindsC0DelAndC1) {
  struct Case {
    std::string input;
    bool expected;
  };
  // C1 controls must be recognised as characters, not bytes: the euro sign E2 82 AC contains 82,
  // which lies in the range 80 to 9F, yet it is no control. The string with a NUL needs its
  // explicit length, or it would end after "a".
  const Case cases[] = {
      {"", false},
      {"plain text", false},
      {std::string("a\0b", 3), true},
      {"a\tb", true},
      {"a\nb", true},
      {"\x1f", true},
      {"\x7f", true},                 // U+007F
      {"\xc2\x80", true},             // U+0080
      {"x\xc2\x9f", true},            // U+009F
      {"\xc2\xa0", false},            // U+00A0
      {"\xc2\x7e", false},            // invalid, and no control character
      {"caf\xc3\xa9 \xe2\x82\xac", false},
      {"\xe2\x80\xa8", false},        // U+2028 is a separator, not a control
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(text::has_control_character(c.input), c.expected);
  }
}

TEST(TextUtf8, AcceptsOnlyShortestFormScalarValues) {
  struct Case {
    std::string input;
    bool valid;
  };
  // The valid rows sit at the edges of each length: C2 80 is U+0080, DF BF is U+07FF, E0 A0 80 is
  // U+0800 and F0 90 80 80 is U+10000. Overlong forms are refused although their bits decode to
  // something: E0 80 AF would give 2F, a plain slash.
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"\xc2\x80", true},
      {"\xdf\xbf", true},
      {"\xe0\xa0\x80", true},
      {"\xef\xbf\xbf", true},
      {"\xf0\x90\x80\x80", true},
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\x80", false},                 // lone continuation byte
      {"\xc3", false},                 // truncated
      {"\xe2\x82", false},
      {"\xc0\x80", false},             // overlong
      {"\xe0\x80\xaf", false},
      {"\xf0\x80\x80\xaf", false},
      {"\xed\xa0\x80", false},         // surrogate
      {"\xed\xbf\xbf", false},
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},
      {"\xff", false},
      {"\xc3\x28", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(text::is_valid_utf8(c.input), c.valid);
  }
}

TEST(TextHex, LowerHexOfExactLength) {
  EXPECT_TRUE(text::is_lower_hex("0123456789abcdef", 16));
  EXPECT_FALSE(text::is_lower_hex("0123456789abcdeF", 16));
  EXPECT_FALSE(text::is_lower_hex("0123456789abcdef", 15));
  EXPECT_FALSE(text::is_lower_hex("0123456789abcdeg", 16));
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  // Each byte keeps its leading zero, so 0F becomes "0f" and four bytes always give eight digits.
  EXPECT_EQ(text::hex_encode(bytes, sizeof bytes), "000fa0ff");
  // C3 89 is a capital E with an acute accent; only A to Z are lowered, so its bytes stay.
  EXPECT_EQ(text::to_lower_ascii("AbC-\xc3\x89"), "abc-\xc3\x89");
}

// Every byte escapes as "%" and two upper-case digits, the high ones (which
// are negative as a char) included; what `keep` accepts stays as it is.
TEST(TextPercentEncoding, EscapesEveryByteTheCallerDoesNotKeep) {
  struct Case {
    std::string input;
    std::string unreserved_kept;
    std::string nothing_kept;
  };
  // A percent sign in the input is escaped too, so "a%b" becomes "a%25b", and encoding text twice
  // does not give the same result as encoding it once.
  const Case cases[] = {
      {"", "", ""},
      {"aZ09-._~", "aZ09-._~", "%61%5A%30%39%2D%2E%5F%7E"},
      {std::string("\x00\x1f \x7f", 4), "%00%1F%20%7F", "%00%1F%20%7F"},
      {"\x80\xc3\xa9\xff", "%80%C3%A9%FF", "%80%C3%A9%FF"},
      {"a%b/c?d=e&f+g", "a%25b%2Fc%3Fd%3De%26f%2Bg", "%61%25%62%2F%63%3F%64%3D%65%26%66%2B%67"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    std::string kept = "prefix:";
    // The result is added to what the string already holds, which the prefix makes visible.
    text::append_percent_encoded(kept, c.input, text::is_uri_unreserved);
    EXPECT_EQ(kept, "prefix:" + c.unreserved_kept);
    std::string none;
    text::append_percent_encoded(none, c.input, [](unsigned char) { return false; });
    EXPECT_EQ(none, c.nothing_kept);
  }
}

// ---------------------------------------------------------------------------
// SHA-256

TEST(CryptoSha256, MatchesKnownDigests) {
  EXPECT_EQ(crypto::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // These 56 bytes, plus one padding byte and the eight-byte length, exceed one 64-byte block, so
  // the padding has to run into a second.
  EXPECT_EQ(crypto::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(crypto::sha256_hex(std::string("a\0b", 3)).size(), 64u);
  // Hashing that stopped at the NUL would give both inputs the same digest.
  EXPECT_NE(crypto::sha256_hex(std::string("a\0b", 3)), crypto::sha256_hex("a"));
}

// ---------------------------------------------------------------------------
// Base64

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(CryptoBase64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  // Three bytes become four characters, and a shorter last group is padded: "foob" is one full
  // group plus one byte, hence eight characters ending in "==".
  const Case cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(crypto::base64_encode(bytes_of(c.plain)), c.encoded);
    EXPECT_EQ(crypto::base64_decode(c.encoded), bytes_of(c.plain));
  }

  std::vector<std::uint8_t> all;
  // The counter is an int because a uint8_t would wrap to 0 after 255 and never reach 256.
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<std::uint8_t>(i));
  }
  std::string encoded = crypto::base64_encode(all);
  // Finding both symbols shows that the round trip below covers the two characters outside letters
  // and digits.
  EXPECT_NE(encoded.find('+'), std::string::npos);
  EXPECT_NE(encoded.find('/'), std::string::npos);
  EXPECT_EQ(crypto::base64_decode(encoded), all);
}

TEST(CryptoBase64, RefusesAnythingButStrictPaddedBase64) {
  // In "Zh==" two characters carry 12 bits for one byte, and h is 33, binary 100001, so the four
  // spare bits are 0001. The accepted form has g, 32, which leaves them zero. Refusing the rest
  // means each byte sequence has just one accepted spelling.
  const char* bad[] = {
      "Zg",          // padding missing
      "Zg=",
      "Zm8",
      "Zh==",        // unused bits not zero
      "Zm9=",
      "Zg==Zg==",    // padding before the end
      "Zm9v=",
      "Z===",
      "====",
      "=Zg=",
      "Zg=A",
      "Zm9v\n",      // white space
      "Zm 9v",
      " Zm9v",
      "Zm9v-_8=",    // the URL-safe alphabet
      "Zm9v*A==",
      "Zm\xc3\xa9",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // Failure is nullopt, distinct from the empty vector that an empty input decodes to.
    EXPECT_EQ(crypto::base64_decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace calderix::platform
