// A strict pull reader for the JSON documents the API takes from outside:
// request bodies and the device-key registry file.
//
// The documents are read as they stand in the text, member after member, so
// that the first fault met in the text decides the outcome: a fault of the
// text itself (truncation, a stray byte, a bad escape, invalid UTF-8, a
// number beyond the range of a double, nesting too deep, bytes after the
// document) is a syntax failure, and a fault of the document's shape (a value
// of another type, an unknown, repeated or missing member, an integer out of
// range or with a fraction, an unknown enumeration text) is a data failure.
// Parsing into a DOM first would report any syntax fault ahead of a data
// fault that comes earlier in the text.
//
// The reader takes arbitrary bytes: it never reads past its text, nests at
// most max_depth containers deep, and touches every byte a bounded number of
// times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json.hpp"
#include "platform/try.hpp"
#include "platform/uuid.hpp"

namespace calderix::api {

namespace json = platform::json;

class JsonReader {
 public:
  // Containers nest at most this deep, the document itself being the first
  // level.
  static constexpr std::size_t max_depth = 127;

  enum class Next : std::uint8_t { Object, Array, String, Number, True, False, Null, End, Invalid };

  // `depth` is the nesting level the text stands at: nonzero when a value
  // kept by another reader is read again.
  explicit JsonReader(std::string_view text, std::size_t depth = 0) : text_(text), depth_(depth) {}

  // Skips white space and tells what the next byte starts.
  Next peek();

  // The failure for a value that is not of the expected type, decided by
  // its first byte: the end of the text or a byte that cannot start a value
  // is a syntax failure, the start of any other value a data failure. The
  // value is not read.
  json::Error mismatch(std::string_view expected);
  // The failure for a value that is not of the type expected, wherever it
  // stands. A scalar found instead is read first, so that a fault in its
  // text is a syntax failure ("nul" or an unterminated string is not JSON,
  // whatever was expected there); an object or an array is refused by its
  // first byte as above.
  json::Error wrong_type(std::string_view expected);

  // Scalars. Each reads one whole value of its type or fails through
  // wrong_type.
  json::Status read_string(std::string& out);
  json::Result<bool> read_boolean();
  json::Status read_null();
  // An integer from min to max: a number without fraction or exponent.
  // negative tells the sign and magnitude holds the absolute value.
  json::Status read_integer(std::int64_t min, std::uint64_t max, bool& negative, std::uint64_t& magnitude);

  // Reads one value of any type in full, checking its syntax, and answers
  // its text.
  json::Result<std::string_view> skip_value();

  // Objects. begin_object consumes the "{" that peek reported. next_member
  // reads the "," before every member but the first and the member's name;
  // it answers false once it consumed the closing "}". The caller reads the
  // colon with colon() and then the value.
  json::Status begin_object();
  json::Result<bool> next_member(bool first, std::string& name);
  json::Status colon();

  // Arrays, likewise: next_element answers whether an element follows.
  json::Status begin_array();
  json::Result<bool> next_element(bool first);

  // After the document: only white space may remain.
  json::Status finish();

  std::size_t depth() const { return depth_; }

  json::Error syntax(std::string_view what) const;
  json::Error data(std::string_view what) const;

 private:
  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char byte() const { return static_cast<unsigned char>(text_[pos_]); }
  json::Status enter();
  json::Status literal(std::string_view word);
  json::Status escape(std::string& out);
  json::Result<std::uint32_t> hex4();

  struct Number {
    bool negative = false;
    std::uint64_t magnitude = 0;
    bool integral = true;
    bool overflow = false;  // an integer beyond 64 bits
  };
  json::Result<Number> number();
  json::Status skip_container();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_;
};

// ---------------------------------------------------------------------------
// Typed reading, by overloads of read(JsonReader&, T&) found through the
// reader's namespace. A failed read may leave `out` partly filled; the
// callers drop it then.

json::Status read(JsonReader& r, std::string& out);
json::Status read(JsonReader& r, bool& out);
json::Status read(JsonReader& r, platform::Uuid& out);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
json::Status read(JsonReader& r, T& out) {
  using Limits = std::numeric_limits<T>;
  bool negative = false;
  std::uint64_t magnitude = 0;
  CALDERIX_CHECK(r.read_integer(static_cast<std::int64_t>(Limits::min()), static_cast<std::uint64_t>(Limits::max()),
                                negative, magnitude));
  out = negative ? static_cast<T>(static_cast<std::int64_t>(0 - magnitude)) : static_cast<T>(magnitude);
  return {};
}

template <class Tag>
json::Status read(JsonReader& r, platform::Identifier<Tag>& out) {
  platform::Uuid id;
  auto st = read(r, id);
  if (st) out = platform::Identifier<Tag>(id);
  return st;
}

// An enumeration without data: exactly one of its texts.
template <json::NamedEnum E>
json::Status read(JsonReader& r, E& out) {
  std::string name;
  CALDERIX_CHECK(r.read_string(name));
  auto value = json::enum_from_name<E>(name);
  if (!value) return std::unexpected(r.data("unknown enumeration text"));
  out = *value;
  return {};
}

template <class T>
json::Status read(JsonReader& r, std::vector<T>& out) {
  if (r.peek() != JsonReader::Next::Array) return std::unexpected(r.wrong_type("an array"));
  CALDERIX_CHECK(r.begin_array());
  std::vector<T> items;
  for (bool first = true;; first = false) {
    CALDERIX_TRY(more, r.next_element(first));
    if (!more) break;
    T item{};
    CALDERIX_CHECK(read(r, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// One member of a record: its name, whether it must be present, and how its
// value is read.
struct Field {
  std::string_view name;
  bool required = true;
  std::function<json::Status(JsonReader&)> read;
};

template <class T>
Field required(std::string_view name, T& out) {
  return Field{name, true, [&out](JsonReader& r) { return read(r, out); }};
}

// A member that may be missing; the target then keeps the value it had.
template <class T>
Field optional(std::string_view name, T& out) {
  return Field{name, false, [&out](JsonReader& r) { return read(r, out); }};
}

// The member names of one record seen so far: an unknown or repeated name
// is refused when it is met, a missing required one at the end.
class FieldSet {
 public:
  explicit FieldSet(std::initializer_list<Field> fields) : fields_(fields), seen_(fields.size(), false) {}
  // The field of this name, or the data failure for it.
  json::Result<const Field*> take(const JsonReader& r, std::string_view name);
  // The data failure for the first required field (in declaration order)
  // not seen.
  json::Status finish(const JsonReader& r) const;

 private:
  std::initializer_list<Field> fields_;
  std::vector<bool> seen_;
};

// Reads an object whose members are `fields`, in any order. A value that is
// not an object is refused by its first byte, an unknown or repeated member
// before its value is read.
json::Status read_record(JsonReader& r, std::string_view what, std::initializer_list<Field> fields);

// Reads a whole text holding one document of type T.
template <class T, class ReadDocument>
json::Result<T> read_document(std::string_view text, ReadDocument&& read_one) {
  JsonReader r(text);
  CALDERIX_TRY(value, read_one(r));
  CALDERIX_CHECK(r.finish());
  return value;
}

}  // namespace calderix::api
