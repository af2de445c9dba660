/*
 * Reads JSON from a text in one forward pass, with pos_ as the cursor and depth_ as the count of
 * open containers. Callers peek at the next value, then read it or skip it; the object and array
 * steps hand out members and elements one at a time. Failures are split in two: syntax when the
 * text is not JSON, data when it is JSON of the wrong shape. read_record sits on top and drives a
 * whole object through a FieldSet, which finds the field for a name and remembers which were seen.
 */
#include "api/json_reader.hpp"

#include <charconv>
#include <system_error>

#include "platform/try.hpp"

namespace calderix::api {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point that is not a surrogate; escape refuses or combines those before calling.
// Example: U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence of at least two bytes at the
// start of s, or 0: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t utf8_sequence(std::string_view s) {
  // The caller must pass at least one byte, since the lead is read before the size is checked.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  // The bounds for the second byte. Special leads narrow them: E0 and F0 raise the lower bound to
  // exclude overlong forms, ED lowers the upper one to exclude surrogates, and F4 lowers it to
  // stop at U+10FFFF. Later bytes use the full 80 to BF range.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return length;
}

// Whether a number's text, already known to follow the JSON grammar, names
// a value a double can hold. Values too small for a double count as zero;
// values too large are beyond its range.
bool within_double_range(std::string_view token) {
  double value = 0;
  // from_chars reports overflow and underflow with the same error code, so the digits below have
  // to tell them apart.
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range one way or the other: an overflow when the first
  // significant digit stands at a positive power of ten.
  std::size_t i = token.front() == '-' ? 1 : 0;
  std::int64_t lead = 0;  // power of ten of the first significant digit
  bool found = false;
  std::int64_t integer_digits = 0;
  while (i < token.size() && is_digit(static_cast<unsigned char>(token[i]))) {
    if (!found && token[i] != '0') {
      found = true;
      lead = -integer_digits;  // corrected below by the count of digits
    }
    ++integer_digits;
    ++i;
  }
  // The first digit of an n-digit integer part stands at power n - 1: for "250", lead is 0 + 3 - 1
  // = 2. With a fraction, "0.004" gives -3 from the place after the point.
  if (found) lead += integer_digits - 1;
  if (i < token.size() && token[i] == '.') {
    ++i;
    std::int64_t place = 0;
    while (i < token.size() && is_digit(static_cast<unsigned char>(token[i]))) {
      ++place;
      if (!found && token[i] != '0') {
        found = true;
        lead = -place;
      }
      ++i;
    }
  }
  if (!found) return true;  // zero
  std::int64_t exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
    for (; i < token.size(); ++i) {
      // Digits are dropped once the exponent reaches a thousand million, which keeps the sum from
      // overflowing however long the exponent's text is; the sign of the result is settled well
      // before that for texts of ordinary length.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The value is already known to be out of range, so its rough size is enough. "1e400" gives 0 +
  // 400 and is refused as too large; "0.001e-400" gives -3 - 400 and is accepted as zero.
  return lead + exponent <= 0;
}

}  // namespace

// The message takes the cursor as it stands at the call, so callers must leave pos_ at the byte to
// blame before they build the error.
json::Error JsonReader::syntax(std::string_view what) const {
  return json::Error{json::ErrorKind::Syntax, std::string(what) + " at byte " + std::to_string(pos_)};
}

json::Error JsonReader::data(std::string_view what) const {
  return json::Error{json::ErrorKind::Data, std::string(what) + " at byte " + std::to_string(pos_)};
}

void JsonReader::skip_whitespace() {
  while (!at_end()) {
    const unsigned char c = byte();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Moves past whitespace, so afterwards pos_ is on the first byte of the value, but consumes
// nothing of the value itself. One byte decides the answer: "txt" is reported as True here and
// refused later by literal.
JsonReader::Next JsonReader::peek() {
  skip_whitespace();
  if (at_end()) return Next::End;
  switch (byte()) {
    case '{': return Next::Object;
    case '[': return Next::Array;
    case '"': return Next::String;
    case 't': return Next::True;
    case 'f': return Next::False;
    case 'n': return Next::Null;
    case '-': return Next::Number;
    default: return is_digit(byte()) ? Next::Number : Next::Invalid;
  }
}

json::Error JsonReader::mismatch(std::string_view expected) {
  std::string_view found;
  switch (peek()) {
    // A missing or impossible value is a fault of the text, not of its shape, so these two stay
    // syntax errors whatever was expected.
    case Next::End: return syntax("unexpected end of the text");
    case Next::Invalid: return syntax("a byte that cannot start a value");
    case Next::Object: found = "an object"; break;
    case Next::Array: found = "an array"; break;
    case Next::String: found = "a string"; break;
    case Next::Number: found = "a number"; break;
    case Next::True:
    case Next::False: found = "a boolean"; break;
    case Next::Null: found = "null"; break;
  }
  return data("expected " + std::string(expected) + ", found " + std::string(found));
}

// Decides which failure wins when the value has the wrong type. A scalar is read through first, so
// where a string is expected, "tru" is a misspelt literal (syntax) while "true" is a type mismatch
// (data). Objects and arrays are refused at their opening bracket without looking inside.
json::Error JsonReader::wrong_type(std::string_view expected) {
  const Next next = peek();
  if (next == Next::Object || next == Next::Array || next == Next::End || next == Next::Invalid) {
    return mismatch(expected);
  }
  const std::size_t start = pos_;
  if (auto value = skip_value(); !value) return value.error();
  pos_ = start;  // the failure's position is the value's
  return mismatch(expected);
}

// Checks just the letters of the word. In "nullx" the "x" is left behind for the next step, which
// finds no comma, bracket or end where one is due.
json::Status JsonReader::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return std::unexpected(syntax("a misspelt literal"));
  pos_ += word.size();
  return {};
}

json::Result<std::uint32_t> JsonReader::hex4() {
  // Four bytes must remain, because the loop reads them without checking for the end.
  if (text_.size() - pos_ < 4) return std::unexpected(syntax("a truncated escape"));
  std::uint32_t cp = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(byte());
    if (digit < 0) return std::unexpected(syntax("an invalid escape"));
    cp = cp * 16 + static_cast<std::uint32_t>(digit);
    ++pos_;
  }
  return cp;
}

// Called with pos_ on the backslash; on success pos_ is just past the whole escape, including the
// second half of a surrogate pair.
json::Status JsonReader::escape(std::string& out) {
  ++pos_;  // the backslash
  if (at_end()) return std::unexpected(syntax("a truncated escape"));
  const unsigned char c = byte();
  ++pos_;
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    // Steps back so that the error names the offending byte instead of the one after it.
    default: --pos_; return std::unexpected(syntax("an invalid escape"));
  }
  CALDERIX_TRY(cp, hex4());
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(syntax("a lone low surrogate"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // Only a pair of surrogates names a character.
    if (text_.substr(pos_, 2) != "\\u") return std::unexpected(syntax("a lone high surrogate"));
    pos_ += 2;
    CALDERIX_TRY(low, hex4());
    if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(syntax("a lone high surrogate"));
    // Each half carries ten bits above 0x10000. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

// A value of another type leaves out untouched, but a fault inside the string leaves it with the
// part decoded so far.
json::Status JsonReader::read_string(std::string& out) {
  if (peek() != Next::String) return std::unexpected(wrong_type("a string"));
  ++pos_;
  out.clear();
  while (true) {
    // Plain ASCII is copied as one run. The run stops at a quote, a backslash, a control character
    // or a byte of 0x80 and up, and the rest of the loop handles whichever it was.
    const std::size_t run = pos_;
    while (!at_end() && byte() >= 0x20 && byte() < 0x80 && byte() != '"' && byte() != '\\') ++pos_;
    out.append(text_.substr(run, pos_ - run));
    if (at_end()) return std::unexpected(syntax("an unterminated string"));
    const unsigned char c = byte();
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      CALDERIX_CHECK(escape(out));
      continue;
    }
    if (c < 0x20) return std::unexpected(syntax("a control character in a string"));
    const std::size_t length = utf8_sequence(text_.substr(pos_));
    if (length == 0) return std::unexpected(syntax("invalid UTF-8 in a string"));
    out.append(text_.substr(pos_, length));
    pos_ += length;
  }
}

json::Result<bool> JsonReader::read_boolean() {
  const Next next = peek();
  if (next != Next::True && next != Next::False) return std::unexpected(wrong_type("a boolean"));
  CALDERIX_CHECK(literal(next == Next::True ? "true" : "false"));
  return next == Next::True;
}

json::Status JsonReader::read_null() {
  if (peek() != Next::Null) return std::unexpected(wrong_type("null"));
  return literal("null");
}

// Expects pos_ on a minus sign or a digit, as peek leaves it for Next::Number; the first byte is
// read without a check for the end. Follows the JSON grammar and records the sign, the magnitude
// and whether the number was written as a plain integer.
json::Result<JsonReader::Number> JsonReader::number() {
  const std::size_t start = pos_;
  Number n;
  if (byte() == '-') {
    n.negative = true;
    ++pos_;
  }
  if (at_end() || !is_digit(byte())) return std::unexpected(syntax("a number without digits"));
  // A leading zero ends the integer part. "012" is read as 0, and the leftover "12" fails in
  // whatever step comes next.
  if (byte() == '0') {
    ++pos_;
  } else {
    while (!at_end() && is_digit(byte())) {
      const auto digit = static_cast<std::uint64_t>(byte() - '0');
      // Tests before multiplying, so the magnitude cannot wrap. At 1844674407370955161 a further 5
      // still fits, giving the largest 64-bit value, while a 6 sets overflow. From then on the
      // magnitude is meaningless and the flag must be checked first.
      if (n.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        n.overflow = true;
      } else {
        n.magnitude = n.magnitude * 10 + digit;
      }
      ++pos_;
    }
  }
  if (!at_end() && byte() == '.') {
    n.integral = false;
    ++pos_;
    if (at_end() || !is_digit(byte())) return std::unexpected(syntax("a fraction without digits"));
    while (!at_end() && is_digit(byte())) ++pos_;
  }
  if (!at_end() && (byte() == 'e' || byte() == 'E')) {
    n.integral = false;
    ++pos_;
    if (!at_end() && (byte() == '+' || byte() == '-')) ++pos_;
    if (at_end() || !is_digit(byte())) return std::unexpected(syntax("an exponent without digits"));
    while (!at_end() && is_digit(byte())) ++pos_;
  }
  // An integer that fits 64 bits is within a double's range, so the check is spared. An oversized
  // integer that a double can hold passes here with overflow set, and read_integer turns it into a
  // data error; "1e999" fails here as syntax.
  if ((!n.integral || n.overflow) && !within_double_range(text_.substr(start, pos_ - start))) {
    return std::unexpected(syntax("a number beyond the range of a double"));
  }
  return n;
}

// Gives the sign and magnitude apart, so one routine covers both signed and unsigned targets. Both
// outputs are written only once the checks have passed.
json::Status JsonReader::read_integer(std::int64_t min, std::uint64_t max, bool& negative,
                                      std::uint64_t& magnitude) {
  if (peek() != Next::Number) return std::unexpected(wrong_type("an integer"));
  CALDERIX_TRY(n, number());
  if (!n.integral) return std::unexpected(data("a number with a fraction or an exponent"));
  if (n.overflow) return std::unexpected(data("an integer out of range"));
  // "-0" takes the other branch and comes out as a non-negative zero, so it is accepted for
  // unsigned targets too.
  if (n.negative && n.magnitude != 0) {
    // The magnitude of min, computed without overflowing at INT64_MIN.
    const std::uint64_t limit = min >= 0 ? 0 : static_cast<std::uint64_t>(-(min + 1)) + 1;
    // With min = -128 the limit is 127 + 1 = 128: -128 passes and -129 is refused. With min at
    // zero or above the limit is 0, which refuses all negative values.
    if (n.magnitude > limit) return std::unexpected(data("an integer out of range"));
    negative = true;
  } else {
    if (n.magnitude > max) return std::unexpected(data("an integer out of range"));
    negative = false;
  }
  magnitude = n.magnitude;
  return {};
}

// Consumes the opening bracket and counts the level; next_member and next_element take the level
// off again when they consume the closing one. The cap also bounds the recursion of skip_value and
// skip_container on deeply nested input.
json::Status JsonReader::enter() {
  if (depth_ >= max_depth) return std::unexpected(syntax("nesting too deep"));
  ++depth_;
  ++pos_;
  return {};
}

json::Status JsonReader::begin_object() {
  if (peek() != Next::Object) return std::unexpected(wrong_type("an object"));
  return enter();
}

json::Status JsonReader::begin_array() {
  if (peek() != Next::Array) return std::unexpected(wrong_type("an array"));
  return enter();
}

// Returns true with the name read and the cursor before the colon, which the caller must take with
// colon() before reading the value. Returns false once the closing brace is consumed. Pass first
// as true just for the first call after begin_object, since it waives the comma.
json::Result<bool> JsonReader::next_member(bool first, std::string& name) {
  skip_whitespace();
  if (at_end()) return std::unexpected(syntax("an unterminated object"));
  if (byte() == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (byte() != ',') return std::unexpected(syntax("a missing comma"));
    ++pos_;
    skip_whitespace();
  }
  if (at_end()) return std::unexpected(syntax("an unterminated object"));
  // Also catches a trailing comma: in {"a":1,} the brace after the comma is not a quote.
  if (byte() != '"') return std::unexpected(syntax("a member name that is not a string"));
  CALDERIX_CHECK(read_string(name));
  return true;
}

json::Status JsonReader::colon() {
  skip_whitespace();
  if (at_end() || byte() != ':') return std::unexpected(syntax("a missing colon"));
  ++pos_;
  return {};
}

// Returns true with the cursor on the element, which the caller must then read or skip before the
// next call.
json::Result<bool> JsonReader::next_element(bool first) {
  skip_whitespace();
  if (at_end()) return std::unexpected(syntax("an unterminated array"));
  if (byte() == ']') {
    // "[1,]" is not JSON: a closing bracket may not follow a comma.
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (byte() != ',') return std::unexpected(syntax("a missing comma"));
    ++pos_;
    skip_whitespace();
    // If the text ends after the comma, this still answers true, and reading the element reports
    // the unexpected end.
    if (!at_end() && byte() == ']') return std::unexpected(syntax("a trailing comma"));
  }
  return true;
}

// Recurses with skip_value, one level for each nested container. Member names are checked as
// strings but not compared, so repeated names in skipped objects pass.
json::Status JsonReader::skip_container() {
  const bool object = peek() == Next::Object;
  CALDERIX_CHECK(enter());
  std::string name;
  for (bool first = true;; first = false) {
    if (object) {
      CALDERIX_TRY(more, next_member(first, name));
      if (!more) return {};
      CALDERIX_CHECK(colon());
    } else {
      CALDERIX_TRY(more, next_element(first));
      if (!more) return {};
    }
    CALDERIX_CHECK(skip_value());
  }
}

// Checks the value's syntax in full and returns its exact text, without the whitespace before it.
// The result is a view into the reader's text and lives no longer than that text. A caller can
// parse it again later with a second reader, as is done for members that wait on a "kind".
json::Result<std::string_view> JsonReader::skip_value() {
  const Next next = peek();
  const std::size_t start = pos_;
  json::Status st;
  std::string text;
  switch (next) {
    case Next::End: return std::unexpected(syntax("unexpected end of the text"));
    case Next::Invalid: return std::unexpected(syntax("a byte that cannot start a value"));
    case Next::Object:
    case Next::Array: st = skip_container(); break;
    // The string is decoded and dropped, because decoding is what checks its escapes and UTF-8.
    case Next::String: st = read_string(text); break;
    case Next::Number: {
      auto n = number();
      if (!n) st = std::unexpected(std::move(n.error()));
      break;
    }
    case Next::True: st = literal("true"); break;
    case Next::False: st = literal("false"); break;
    case Next::Null: st = literal("null"); break;
  }
  if (!st) return std::unexpected(std::move(st.error()));
  return text_.substr(start, pos_ - start);
}

// Call after the top-level value: reading a value stops at its end, so without this "{} x" would
// be accepted.
json::Status JsonReader::finish() {
  skip_whitespace();
  if (!at_end()) return std::unexpected(syntax("bytes after the document"));
  return {};
}

// ---------------------------------------------------------------------------

json::Status read(JsonReader& r, std::string& out) { return r.read_string(out); }

json::Status read(JsonReader& r, bool& out) {
  CALDERIX_TRY(value, r.read_boolean());
  out = value;
  return {};
}

json::Status read(JsonReader& r, platform::Uuid& out) {
  std::string text;
  CALDERIX_CHECK(r.read_string(text));
  auto id = platform::Uuid::parse(text);
  // The string has been consumed by now, so the reported position is just after its closing quote.
  if (!id) return std::unexpected(r.data("not a UUID"));
  out = *id;
  return {};
}

// Marks the field as seen when its name is met, before its value is read. seen_ runs parallel to
// fields_ by index. The pointer returned refers to an entry of the field list, so use it while the
// list is alive.
json::Result<const Field*> FieldSet::take(const JsonReader& r, std::string_view name) {
  std::size_t index = 0;
  for (const Field& field : fields_) {
    if (field.name == name) {
      if (seen_[index]) return std::unexpected(r.data("a repeated member"));
      seen_[index] = true;
      return &field;
    }
    ++index;
  }
  return std::unexpected(r.data("an unknown member"));
}

// Reports the first missing required field in the order of the list, not of the text.
json::Status FieldSet::finish(const JsonReader& r) const {
  std::size_t index = 0;
  for (const Field& field : fields_) {
    if (field.required && !seen_[index]) {
      return std::unexpected(r.data("a missing member `" + std::string(field.name) + "`"));
    }
    ++index;
  }
  return {};
}

// Values go straight into the targets that the fields refer to, so after a failure some of them
// may already have changed; callers should discard the record then.
json::Status read_record(JsonReader& r, std::string_view what, std::initializer_list<Field> fields) {
  if (r.peek() != JsonReader::Next::Object) return std::unexpected(r.wrong_type(what));
  CALDERIX_CHECK(r.begin_object());
  FieldSet set(fields);
  std::string name;
  for (bool first = true;; first = false) {
    CALDERIX_TRY(more, r.next_member(first, name));
    if (!more) break;
    // The name is judged before its value is read, so an unknown or repeated member is reported
    // ahead of a fault in that value.
    CALDERIX_TRY(field, set.take(r, name));
    CALDERIX_CHECK(r.colon());
    CALDERIX_CHECK(field->read(r));
  }
  // Missing members are looked for after the closing brace, so a fault met earlier in the object
  // is reported first.
  return set.finish(r);
}

}  // namespace calderix::api
