// The JSON layer of calderixd.
//
// Documents that are stored or hashed must be written byte for byte the same
// way every time, and documents that come from outside must be read strictly:
// a repeated member, an unknown member where a type refuses them, a number with
// a fraction where an integer is due, or an integer out of range are refused.
// Boost.JSON's DOM keeps only one of two repeated members, so documents are
// parsed into the small DOM below, which keeps every member in text order.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/try.hpp"

namespace calderix::platform::json {

// Syntax errors (the text is not JSON) and data errors (the JSON does not fit
// the expected type) are told apart: the HTTP API answers them differently.
enum class ErrorKind : std::uint8_t { Syntax, Data };

struct Error {
  ErrorKind kind = ErrorKind::Data;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

Error data_error(std::string message);

struct Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // members in text order, repeats kept

struct Value {
  // Integers that fit a signed 64-bit value are held as int64; only larger
  // positive ones use uint64. A number with a fraction or an exponent is a
  // double, even when its value is integral.
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                               std::string, Array, Object>;
  Storage data;

  // Defined below Member: building the variant needs Member complete.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(std::int64_t i);
  Value(std::uint64_t u);
  Value(int i);
  Value(double d);
  Value(std::string s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  bool is_bool() const { return std::holds_alternative<bool>(data); }
  bool is_string() const { return std::holds_alternative<std::string>(data); }
  bool is_array() const { return std::holds_alternative<Array>(data); }
  bool is_object() const { return std::holds_alternative<Object>(data); }
  bool is_integer() const {
    return std::holds_alternative<std::int64_t>(data) || std::holds_alternative<std::uint64_t>(data);
  }
  bool is_number() const { return is_integer() || std::holds_alternative<double>(data); }

  const std::string* if_string() const { return std::get_if<std::string>(&data); }
  const Array* if_array() const { return std::get_if<Array>(&data); }
  const Object* if_object() const { return std::get_if<Object>(&data); }

  friend bool operator==(const Value&, const Value&);
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() : data(nullptr) {}
inline Value::Value(std::nullptr_t) : data(nullptr) {}
inline Value::Value(bool b) : data(b) {}
inline Value::Value(std::int64_t i) : data(i) {}
inline Value::Value(int i) : data(std::int64_t{i}) {}
inline Value::Value(double d) : data(d) {}
inline Value::Value(std::string s) : data(std::move(s)) {}
inline Value::Value(const char* s) : data(std::string(s)) {}
inline Value::Value(Array a) : data(std::move(a)) {}
inline Value::Value(Object o) : data(std::move(o)) {}

// Nesting deeper than this is refused as a syntax error.
inline constexpr std::size_t max_depth = 128;

// Parses one complete document; only white space may follow it.
Result<Value> parse(std::string_view text);

// Whether parse gives this value back from its written text: containers
// nested at most max_depth deep and only finite numbers. A value built in
// memory can break both; one that came from parse never does. (Strings that
// are not UTF-8 are caught by the writer, see Writer::ok.)
bool reads_back(const Value& v);

// A short name of the value's JSON type, for error messages.
std::string_view type_name(const Value& v);

// ---------------------------------------------------------------------------
// Writer: compact, byte-exact output. Members are written in the order the
// caller writes them; strings get only the escapes JSON requires.

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void boolean(bool b);
  void null();
  void value(const Value& v);

  // False once a string that is not valid UTF-8 was written: the output is
  // then not a JSON text and must not be stored or hashed.
  bool ok() const { return ok_; }

 private:
  void separate();
  void write_escaped(std::string_view s);

  std::string& out_;
  std::vector<bool> first_{};  // per open container: no element written yet
  bool after_key_ = false;
  bool ok_ = true;
};

// write_json overloads for the basic types; domain types add their own
// overloads in their namespaces, found by argument-dependent lookup.
inline void write_json(Writer& w, bool b) { w.boolean(b); }
inline void write_json(Writer& w, std::string_view s) { w.string(s); }
inline void write_json(Writer& w, const std::string& s) { w.string(s); }
inline void write_json(Writer& w, const char* s) { w.string(s); }
inline void write_json(Writer& w, const Value& v) { w.value(v); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void write_json(Writer& w, T i) {
  if constexpr (std::is_signed_v<T>) {
    w.integer(i);
  } else {
    w.unsigned_integer(i);
  }
}
template <class T>
void write_json(Writer& w, const std::optional<T>& o) {
  if (o) {
    write_json(w, *o);
  } else {
    w.null();
  }
}
template <class T>
void write_json(Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& item : list) {
    write_json(w, item);
  }
  w.end_array();
}

// Writes one member: its key, then the value.
template <class T>
void write_member(Writer& w, std::string_view key, const T& value) {
  w.key(key);
  write_json(w, value);
}

// The compact text of a value. Returns nullopt if a string in it is not
// valid UTF-8.
template <class T>
std::optional<std::string> try_to_json(const T& value) {
  std::string out;
  out.reserve(128);
  Writer w(out);
  write_json(w, value);
  if (!w.ok()) {
    return std::nullopt;
  }
  return out;
}

// The compact text of a value built in memory from valid UTF-8 texts.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  Writer w(out);
  write_json(w, value);
  return out;
}

// ---------------------------------------------------------------------------
// Typed reading. read(value, out) fills out or reports a data error.

Status read(const Value& v, bool& out);
Status read(const Value& v, std::string& out);
Status read(const Value& v, Value& out);
Status read_integer(const Value& v, std::int64_t min, std::uint64_t max, std::uint64_t& bits, bool& negative);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Status read(const Value& v, T& out) {
  using Limits = std::numeric_limits<T>;
  std::uint64_t bits = 0;
  bool negative = false;
  CALDERIX_CHECK(read_integer(v, static_cast<std::int64_t>(Limits::min()), static_cast<std::uint64_t>(Limits::max()),
                              bits, negative));
  out = negative ? static_cast<T>(static_cast<std::int64_t>(bits)) : static_cast<T>(bits);
  return {};
}

// Reads a whole value of type T. A type with an empty value is read into a
// default-constructed one; a type that has none (a value that exists only
// once it passed its rule) provides read_new(v, std::type_identity<T>) instead.
template <class T>
Result<T> read_value(const Value& v) {
  if constexpr (std::is_default_constructible_v<T>) {
    T out{};
    CALDERIX_CHECK(read(v, out));
    return out;
  } else {
    return read_new(v, std::type_identity<T>{});
  }
}

// read() for a type without an empty value: replaces out only on success.
template <class T>
Status read_into(const Value& v, T& out) {
  CALDERIX_TRY(value, read_new(v, std::type_identity<T>{}));
  out = std::move(value);
  return {};
}

template <class T>
Status read(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  CALDERIX_TRY(inner, read_value<T>(v));
  out = std::move(inner);
  return {};
}

template <class T>
Status read(const Value& v, std::vector<T>& out) {
  const Array* a = v.if_array();
  if (!a) {
    return std::unexpected(data_error("expected an array, found " + std::string(type_name(v))));
  }
  std::vector<T> result;
  result.reserve(a->size());
  for (const auto& item : *a) {
    CALDERIX_TRY(element, read_value<T>(item));
    result.push_back(std::move(element));
  }
  out = std::move(result);
  return {};
}

// Reads a whole document of type T from text: a syntax error or a data error.
template <class T>
Result<T> from_json(std::string_view text) {
  CALDERIX_TRY(v, parse(text));
  return read_value<T>(v);
}

// What a record reader does with a member that is not one of its fields.
enum class Unknown : std::uint8_t { Refuse, Skip };

struct Field {
  std::string_view name;
  bool required = true;
  std::function<Status(const Value&)> read;
};

template <class T>
Field required(std::string_view name, T& out) {
  return Field{name, true, [&out](const Value& v) { return read(v, out); }};
}

// A required member of a type without an empty value: out is engaged once
// the whole object was read. Unlike reading an optional, null is not absence.
template <class T>
Field required_value(std::string_view name, std::optional<T>& out) {
  return Field{name, true, [&out](const Value& v) -> Status {
                 CALDERIX_TRY(value, read_value<T>(v));
                 out = std::move(value);
                 return {};
               }};
}

// A member that may be missing; the target keeps the value it had.
template <class T>
Field optional(std::string_view name, T& out) {
  return Field{name, false, [&out](const Value& v) { return read(v, out); }};
}

// Reads an object whose members may come in any order. A field given twice
// and a missing required field are refused; unknown members are refused or
// skipped as the caller says.
Status read_object(const Value& v, std::string_view what, Unknown unknown,
                   std::initializer_list<Field> fields);

// As read_object, but an array holding exactly one element per field, in
// field order, is accepted as well.
Status read_object_or_array(const Value& v, std::string_view what, Unknown unknown,
                            std::initializer_list<Field> fields);

// ---------------------------------------------------------------------------
// Enumerations without data. A type opts in by specialising EnumNames with the
// variant names in declaration order; it is then written as the JSON string of
// its name and read from that string (case-sensitive) or from an object whose
// only member is the name with the value null.

template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
constexpr std::string_view name_of(E e) {
  return EnumNames<E>::names[static_cast<std::size_t>(e)];
}

template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return static_cast<E>(i);
    }
  }
  return std::nullopt;
}

// The names joined for an unknown-variant message.
std::string expected_names(const std::string_view* names, std::size_t count);

// Reads the name of a data-free variant: a string, or a one-member object
// whose value is null. Fails with a message that lists the valid names.
Result<std::string_view> read_unit_variant_name(const Value& v, const std::string_view* names,
                                                std::size_t count);

// ---------------------------------------------------------------------------
// Externally tagged enumerations whose variants may carry data. A string
// names a data-free variant; an object with one member names any variant and
// holds its data (null for a data-free one). The result is the variant's
// index and, for a variant with data, the data value (nullptr otherwise).

using Tagged = std::pair<std::size_t, const Value*>;

Result<Tagged> read_tagged(const Value& v, const std::string_view* names, const bool* has_data,
                           std::size_t count);

template <std::size_t N>
Result<Tagged> read_tagged(const Value& v, const std::array<std::string_view, N>& names,
                           const std::array<bool, N>& has_data) {
  return read_tagged(v, names.data(), has_data.data(), N);
}

template <NamedEnum E>
void write_json(Writer& w, E e) {
  w.string(name_of(e));
}

template <NamedEnum E>
Status read(const Value& v, E& out) {
  const auto& names = EnumNames<E>::names;
  CALDERIX_TRY(name, read_unit_variant_name(v, names.data(), names.size()));
  out = *enum_from_name<E>(name);
  return {};
}

}  // namespace calderix::platform::json
