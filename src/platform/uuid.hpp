// UUIDs and the typed identifiers built on them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace calderix::platform {

class Uuid {
 public:
  constexpr Uuid() = default;
  explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A fresh version-4 UUID: 122 bits from the operating system's
  // cryptographic random source.
  static Uuid random_v4();

  // Any standard text form, hexadecimal digits in either case: 32 digits,
  // the hyphenated form, the hyphenated form in braces, and the hyphenated
  // form behind "urn:uuid:" (prefix in either case).
  static std::optional<Uuid> parse(std::string_view text);

  // Only the 36-character lower-case hyphenated form.
  static std::optional<Uuid> parse_canonical(std::string_view text);

  bool is_nil() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  // 36-character lower-case hyphenated text.
  std::string to_string() const;
  // 32 lower-case hexadecimal digits without hyphens.
  std::string to_simple() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

void write_json(json::Writer& w, const Uuid& id);
json::Status read(const json::Value& v, Uuid& out);

// A UUID that identifies one kind of thing. Tag supplies the type's name for
// the diagnostic form "Name(uuid)".
template <class Tag>
class Identifier {
 public:
  constexpr Identifier() = default;
  explicit constexpr Identifier(const Uuid& uuid) : uuid_(uuid) {}

  static Identifier generate() { return Identifier(Uuid::random_v4()); }
  static std::optional<Identifier> parse(std::string_view text) {
    auto u = Uuid::parse(text);
    if (!u) {
      return std::nullopt;
    }
    return Identifier(*u);
  }

  const Uuid& uuid() const { return uuid_; }
  bool is_nil() const { return uuid_.is_nil(); }
  std::string to_string() const { return uuid_.to_string(); }
  std::string to_simple() const { return uuid_.to_simple(); }
  std::string debug_string() const { return std::string(Tag::name) + "(" + uuid_.to_string() + ")"; }

  friend constexpr auto operator<=>(const Identifier&, const Identifier&) = default;

  friend void write_json(json::Writer& w, const Identifier& id) { write_json(w, id.uuid_); }
  friend json::Status read(const json::Value& v, Identifier& out) { return read(v, out.uuid_); }

 private:
  Uuid uuid_{};
};

}  // namespace calderix::platform

template <>
struct std::hash<calderix::platform::Uuid> {
  std::size_t operator()(const calderix::platform::Uuid& u) const noexcept;
};

template <class Tag>
struct std::hash<calderix::platform::Identifier<Tag>> {
  std::size_t operator()(const calderix::platform::Identifier<Tag>& id) const noexcept {
    return std::hash<calderix::platform::Uuid>{}(id.uuid());
  }
};
