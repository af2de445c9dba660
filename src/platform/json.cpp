/*
 * Turns JSON text into an in-memory tree, writes such trees back as compact text, and checks trees
 * against the shapes that typed readers expect. On the way in, parser events build nested
 * containers on a stack until the root value is complete. On the way out, the writer keeps one
 * flag per open container to decide where commas go, so calls must nest the way the JSON does. The
 * typed readers report a mismatch as a data error whose message names the spot, while failures of
 * the text itself are syntax errors.
 */
#include "platform/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>

#include "platform/text.hpp"

namespace calderix::platform::json {

Error data_error(std::string message) { return Error{ErrorKind::Data, std::move(message)}; }

// Values up to 9223372036854775807 go into the signed alternative, so 5 is held the same way
// whether it came from a signed or an unsigned source. Equality relies on this, because variants
// holding different alternatives compare unequal.
Value::Value(std::uint64_t u) {
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    data = static_cast<std::int64_t>(u);
  } else {
    data = u;
  }
}

// Compares the alternative first and then its content: integer 1 differs from double 1.0, and two
// objects with the same members in another order are different.
bool operator==(const Value& a, const Value& b) { return a.data == b.data; }

std::string_view type_name(const Value& v) {
  // The case numbers are positions in Value::Storage. Adding or reordering an alternative there
  // shifts them without a compile error.
  switch (v.data.index()) {
    case 0: return "null";
    case 1: return "a boolean";
    case 2:
    case 3: return "an integer";
    case 4: return "a number";
    case 5: return "a string";
    case 6: return "an array";
    default: return "an object";
  }
}

namespace {

// Builds our DOM from the events of Boost.JSON's validating parser.
class DomBuilder {
 public:
  // Boost.JSON's parser requires these four limits from its handler; the largest size_t leaves
  // sizes unrestricted here. Nesting is limited separately through the parse options.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;

  // In these callbacks true lets the parser go on; false, with the error code set, stops it.
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) {
    stack_.push_back(Frame{false, Array{}, Object{}, std::string{}});
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    // The finished array is moved out and its frame popped before place runs, so that the top of
    // the stack is then the parent. For `{"a":[1]}` the array lands in the object under key "a".
    Value v(std::move(stack_.back().array));
    stack_.pop_back();
    place(std::move(v));
    return true;
  }
  bool on_object_begin(ec_t&) {
    stack_.push_back(Frame{true, Array{}, Object{}, std::string{}});
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    Value v(std::move(stack_.back().object));
    stack_.pop_back();
    place(std::move(v));
    return true;
  }
  // A string may arrive in pieces: the parts gather in text_, and on_string adds the last piece
  // and completes the value.
  bool on_string_part(sv s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    place(Value(std::move(text_)));
    // A moved-from string has unspecified content, so it is cleared before the next key or string
    // is appended.
    text_.clear();
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    // The key waits in its object's frame, since text_ is needed again for the member's value and
    // nested objects have keys of their own.
    stack_.back().key = std::move(text_);
    text_.clear();
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, sv, ec_t&) {
    // Digits gathered by on_number_part are not needed for an integer, but left in place they
    // would be glued to the front of a later double.
    number_.clear();
    place(Value(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, sv, ec_t&) {
    number_.clear();
    place(Value(u));
    return true;
  }
  bool on_double(double d, sv s, ec_t& ec) {
    // Boost.JSON's own conversion can miss the nearest double by a unit in
    // the last place, and the shortest text the writer makes of that value
    // would then read back as another one: the text is converted exactly.
    number_.append(s.data(), s.size());
    double exact = 0;
    const char* end = number_.data() + number_.size();
    // The exact result counts only if the whole text was consumed without error; otherwise the
    // parser's own d is kept and goes through the finiteness check below.
    if (const auto converted = std::from_chars(number_.data(), end, exact);
        converted.ec == std::errc{} && converted.ptr == end) {
      d = exact;
    }
    number_.clear();
    // A number beyond the range of a double would come back as infinity and
    // could not be written out again: refuse it rather than alter it.
    if (!std::isfinite(d)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    place(Value(d));
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    place(Value(b));
    return true;
  }
  bool on_null(ec_t&) {
    place(Value(nullptr));
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

  // Moves the root out, so it is to be called once, after parsing succeeded.
  Value take() { return std::move(root_); }

 private:
  // One open container. is_object tells which of array and object is being filled; key holds an
  // object's pending member name.
  struct Frame {
    bool is_object;
    Array array;
    Object object;
    std::string key;
  };

  // Hands a completed value to the innermost open container, or makes it the root when none is
  // open. Repeated keys are appended like others, which lets the typed readers detect them later.
  void place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.is_object) {
      top.object.push_back(Member{std::move(top.key), std::move(v)});
      top.key.clear();
    } else {
      top.array.push_back(std::move(v));
    }
  }

  std::vector<Frame> stack_;
  std::string text_;
  std::string number_;  // the text of a number split across parts
  Value root_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::json::basic_parser<DomBuilder> parser(options);
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete document without an error, so leftover input has to be
  // turned into one here: `[] x` fails because of the `x`.
  if (!ec && used < text.size()) {
    ec = boost::json::error::extra_data;
  }
  if (ec) {
    return std::unexpected(Error{ErrorKind::Syntax, ec.message()});
  }
  return parser.handler().take();
}

namespace {

// Recursion stops one level past the limit, so a value nested arbitrarily
// deep is judged without running down the stack.
bool reads_back_within(const Value& v, std::size_t depth_left) {
  if (const auto* d = std::get_if<double>(&v.data)) {
    return std::isfinite(*d);
  }
  if (const Array* a = v.if_array()) {
    // The outermost container sees 128 and the 128th level sees 1, so both pass; a container at
    // level 129 sees 0 and is refused, even if empty.
    if (depth_left == 0) {
      return false;
    }
    for (const auto& item : *a) {
      if (!reads_back_within(item, depth_left - 1)) {
        return false;
      }
    }
  }
  if (const Object* o = v.if_object()) {
    if (depth_left == 0) {
      return false;
    }
    for (const auto& m : *o) {
      if (!reads_back_within(m.value, depth_left - 1)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool reads_back(const Value& v) { return reads_back_within(v, max_depth); }

// ---------------------------------------------------------------------------

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) {
      out_.push_back(',');
    }
    first_.back() = false;
  }
}

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::end_object() {
  out_.push_back('}');
  // Drops the flag of the container being closed, so each end call needs its matching begin call;
  // popping an empty vector is undefined.
  first_.pop_back();
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::end_array() {
  out_.push_back(']');
  first_.pop_back();
}

void Writer::key(std::string_view k) {
  separate();
  write_escaped(k);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  separate();
  write_escaped(s);
}

void Writer::integer(std::int64_t i) {
  separate();
  // The longest 64-bit integers, signed or unsigned, take 20 characters, so to_chars cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t u) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
}

void Writer::null() {
  separate();
  out_.append("null");
}

void Writer::value(const Value& v) {
  // Being local to a member function of Writer, this type may use the private separate and out_.
  struct Visitor {
    Writer& w;
    void operator()(std::nullptr_t) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(std::int64_t i) const { w.integer(i); }
    void operator()(std::uint64_t u) const { w.unsigned_integer(u); }
    void operator()(double d) const {
      w.separate();
      // Writing null leaves ok() true, so a caller that must not lose such a number checks
      // reads_back beforehand.
      if (!std::isfinite(d)) {
        // Not representable in JSON; never produced by the parser.
        w.out_.append("null");
        return;
      }
      char buf[32];
      // Without a precision, to_chars gives the shortest text that converts back to the same
      // double, at most 24 characters.
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
      w.out_.append(text);
      // Keep it a non-integer number on the way back in.
      if (text.find_first_of(".eE") == std::string_view::npos) {
        w.out_.append(".0");
      }
    }
    void operator()(const std::string& s) const { w.string(s); }
    void operator()(const Array& a) const {
      w.begin_array();
      for (const auto& item : a) {
        w.value(item);
      }
      w.end_array();
    }
    void operator()(const Object& o) const {
      w.begin_object();
      for (const auto& m : o) {
        w.key(m.key);
        w.value(m.value);
      }
      w.end_object();
    }
  };
  std::visit(Visitor{*this}, v.data);
}

void Writer::write_escaped(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Invalid text is still written out; the flag is not set back to true, so one check of ok() at
  // the end covers the whole output.
  if (!text::is_valid_utf8(s)) {
    ok_ = false;
  }
  out_.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes written as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    // With a signed char, bytes from 0x80 up would be negative, pass for control characters and be
    // escaped, breaking UTF-8 sequences.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    // Flushes the plain bytes before the character to escape. For `a"b` this appends `a` and moves
    // run to 2; the append after the loop adds `b`.
    out_.append(s.substr(run, i - run));
    run = i + 1;
    out_.push_back('\\');
    switch (c) {
      case '"': out_.push_back('"'); break;
      case '\\': out_.push_back('\\'); break;
      case '\b': out_.push_back('b'); break;
      case '\f': out_.push_back('f'); break;
      case '\n': out_.push_back('n'); break;
      case '\r': out_.push_back('r'); break;
      case '\t': out_.push_back('t'); break;
      default:
        out_.append("u00");
        out_.push_back(hex[c >> 4]);
        out_.push_back(hex[c & 0xf]);
    }
  }
  out_.append(s.substr(run));
  out_.push_back('"');
}

// ---------------------------------------------------------------------------

Status read(const Value& v, bool& out) {
  if (!v.is_bool()) {
    return std::unexpected(data_error("expected a boolean, found " + std::string(type_name(v))));
  }
  out = std::get<bool>(v.data);
  return {};
}

Status read(const Value& v, std::string& out) {
  const std::string* s = v.if_string();
  if (!s) {
    return std::unexpected(data_error("expected a string, found " + std::string(type_name(v))));
  }
  out = *s;
  return {};
}

Status read(const Value& v, Value& out) {
  out = v;
  return {};
}

// Shared by all integer widths: the template in the header passes the limits of its type and casts
// bits back. For an int8_t the limits are -128 and 127, so 300 is refused, while -5 sets negative
// and returns its two's complement bits. A double is refused even when integral, such as 1.0.
Status read_integer(const Value& v, std::int64_t min, std::uint64_t max, std::uint64_t& bits,
                    bool& negative) {
  auto out_of_range = [&] {
    return std::unexpected(data_error("integer out of range"));
  };
  if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
    // Negative values are settled before the cast to unsigned, which would turn -1 into the
    // largest uint64. An unsigned target passes min 0 and so refuses them all.
    if (*i < 0) {
      if (*i < min) {
        return out_of_range();
      }
      negative = true;
      bits = static_cast<std::uint64_t>(*i);
      return {};
    }
    if (static_cast<std::uint64_t>(*i) > max) {
      return out_of_range();
    }
    negative = false;
    bits = static_cast<std::uint64_t>(*i);
    return {};
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
    if (*u > max) {
      return out_of_range();
    }
    negative = false;
    bits = *u;
    return {};
  }
  return std::unexpected(data_error("expected an integer, found " + std::string(type_name(v))));
}

namespace {

// Walks the members in text order, so the first offending one is reported, and looks for missing
// fields afterwards. Fields read before a failure have already changed their targets; callers
// should discard those on error.
Status read_fields_of_object(const Object& object, std::string_view what, Unknown unknown,
                             std::initializer_list<Field> fields) {
  // Parallel to fields: seen[i] belongs to the i-th field, which is why index advances in step
  // with the search.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& member : object) {
    std::size_t index = 0;
    const Field* field = nullptr;
    for (const auto& f : fields) {
      if (f.name == member.key) {
        field = &f;
        break;
      }
      ++index;
    }
    if (!field) {
      // Skipped members bypass the duplicate check, so an unknown name may be repeated.
      if (unknown == Unknown::Skip) {
        continue;
      }
      return std::unexpected(data_error(std::string(what) + ": unknown member `" + member.key + "`"));
    }
    if (seen[index]) {
      return std::unexpected(data_error(std::string(what) + ": duplicate member `" + member.key + "`"));
    }
    seen[index] = true;
    auto st = field->read(member.value);
    if (!st) {
      // Puts the location in front of the inner message, as in `job.size: integer out of range`;
      // nested readers each add their own prefix.
      return std::unexpected(
          data_error(std::string(what) + "." + member.key + ": " + st.error().message));
    }
  }
  std::size_t index = 0;
  for (const auto& f : fields) {
    if (f.required && !seen[index]) {
      return std::unexpected(
          data_error(std::string(what) + ": missing member `" + std::string(f.name) + "`"));
    }
    ++index;
  }
  return {};
}

}  // namespace

Status read_object(const Value& v, std::string_view what, Unknown unknown,
                   std::initializer_list<Field> fields) {
  const Object* object = v.if_object();
  if (!object) {
    return std::unexpected(data_error(std::string(what) + ": expected an object, found " +
                                      std::string(type_name(v))));
  }
  return read_fields_of_object(*object, what, unknown, fields);
}

Status read_object_or_array(const Value& v, std::string_view what, Unknown unknown,
                            std::initializer_list<Field> fields) {
  if (const Array* array = v.if_array()) {
    // Position is the only link between element and field here, so optional fields need an element
    // too.
    if (array->size() != fields.size()) {
      return std::unexpected(data_error(std::string(what) + ": expected an array of " +
                                        std::to_string(fields.size()) + " elements"));
    }
    std::size_t index = 0;
    for (const auto& f : fields) {
      auto st = f.read((*array)[index++]);
      if (!st) {
        return std::unexpected(
            data_error(std::string(what) + "." + std::string(f.name) + ": " + st.error().message));
      }
    }
    return {};
  }
  return read_object(v, what, unknown, fields);
}

// Three names give `a`, `b` or `c`, a single one stands alone, and a count of zero gives an empty
// string.
std::string expected_names(const std::string_view* names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      out += i + 1 == count ? " or " : ", ";
    }
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

Result<std::string_view> read_unit_variant_name(const Value& v, const std::string_view* names,
                                                std::size_t count) {
  const std::string* name = nullptr;
  if (const std::string* s = v.if_string()) {
    name = s;
  } else if (const Object* o = v.if_object(); o && o->size() == 1 && o->front().value.is_null()) {
    name = &o->front().key;
  }
  if (name) {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == *name) {
        // Returns the entry of the names table rather than the text in v, so the view does not
        // depend on how long v lives.
        return names[i];
      }
    }
    return std::unexpected(
        data_error("unknown variant `" + *name + "`, expected " + expected_names(names, count)));
  }
  return std::unexpected(data_error("expected one of " + expected_names(names, count) +
                                    ", found " + std::string(type_name(v))));
}

// The pointer in the result refers to a value inside v, so v must outlive its use.
Result<Tagged> read_tagged(const Value& v, const std::string_view* names, const bool* has_data,
                           std::size_t count) {
  auto find = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == name) return i;
    }
    return std::nullopt;
  };
  auto unknown = [&](const std::string& name) {
    return std::unexpected(
        data_error("unknown variant `" + name + "`, expected " + expected_names(names, count)));
  };
  if (const std::string* s = v.if_string()) {
    auto i = find(*s);
    if (!i) return unknown(*s);
    // A bare string cannot supply data, so it is refused here instead of being treated as null
    // data.
    if (has_data[*i]) {
      return std::unexpected(data_error("variant `" + *s + "` needs its data"));
    }
    return Tagged{*i, nullptr};
  }
  if (const Object* o = v.if_object(); o && o->size() == 1) {
    const auto& m = o->front();
    auto i = find(m.key);
    if (!i) return unknown(m.key);
    if (!has_data[*i]) {
      if (!m.value.is_null()) {
        return std::unexpected(data_error("variant `" + m.key + "` carries no data"));
      }
      return Tagged{*i, nullptr};
    }
    // Null data still yields a non-null pointer, leaving it to the variant's own reader whether
    // null is acceptable.
    return Tagged{*i, &m.value};
  }
  return std::unexpected(data_error("expected a string or an object with one member, found " +
                                    std::string(type_name(v))));
}

}  // namespace calderix::platform::json
