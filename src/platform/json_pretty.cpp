/*
 * Renders a JSON value as indented text by recursion: containers are laid out here, while keys and
 * scalars go through the compact writer. Every step appends to one string, and the first failed
 * write ends the whole recursion, so the caller gets no partial text.
 */
#include "platform/json_pretty.hpp"

#include <variant>

namespace calderix::platform::json {
namespace {

void indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// Scalars go through the compact writer, which owns the escaping rules.
bool write_scalar(std::string& out, const Value& v) {
  Writer w(out);
  w.value(v);
  return w.ok();
}

bool write_pretty(std::string& out, const Value& v, std::size_t depth) {
  if (const Object* object = v.if_object()) {
    if (object->empty()) {
      out += "{}";
      return true;
    }
    out += '{';
    bool first = true;
    for (const auto& member : *object) {
      if (!first) out += ',';
      first = false;
      indent(out, depth + 1);
      // The key is wrapped in a Value so that it is quoted and escaped like any string value.
      if (!write_scalar(out, Value(member.key))) return false;
      out += ": ";
      if (!write_pretty(out, member.value, depth + 1)) return false;
    }
    indent(out, depth);
    out += '}';
    return true;
  }
  if (const Array* array = v.if_array()) {
    if (array->empty()) {
      out += "[]";
      return true;
    }
    out += '[';
    bool first = true;
    for (const auto& element : *array) {
      if (!first) out += ',';
      first = false;
      indent(out, depth + 1);
      if (!write_pretty(out, element, depth + 1)) return false;
    }
    // Closes at the array's own depth: in {"a":[1]} the 1 follows four spaces, this bracket two.
    indent(out, depth);
    out += ']';
    return true;
  }
  return write_scalar(out, v);
}

}  // namespace

std::optional<std::string> to_pretty(const Value& value) {
  std::string out;
  if (!write_pretty(out, value, 0)) return std::nullopt;
  return out;
}

}  // namespace calderix::platform::json
