/*
 * Bounds generations, checks replay keys and failure codes, and converts these values and the work
 * enumerations to and from their JSON or SQL text. The JSON readers assign their output only on
 * success, so a caller's value survives a failed read. All SQL spellings derive from the EnumNames
 * tables, so renaming an entry there also changes what is written to and accepted from storage.
 */
#include "service/model/vocabulary.hpp"

#include "platform/text.hpp"

namespace calderix::service {

Expected<Generation> Generation::create(std::int64_t value) {
  // One unsigned comparison covers both ends: 0 - 1 wraps to 2^64 - 1 and negatives convert to
  // huge values, so both fail, while 1 becomes 0 and passes.
  if (static_cast<std::uint64_t>(value) - 1 <= static_cast<std::uint64_t>(max) - 1) {
    return Generation(value);
  }
  return std::unexpected(RepositoryError::invalid_request("generation"));
}

Expected<Generation> Generation::next() const {
  // Testing before adding means the last generation yields an error instead of leaving the range.
  if (value_ < max) {
    return Generation(value_ + 1);
  }
  return std::unexpected(RepositoryError::invalid_request("generation"));
}

void write_json(json::Writer& w, const Generation& g) { w.integer(g.value()); }

json::Status read(const json::Value& v, Generation& out) {
  std::int64_t value = 0;
  if (auto st = read(v, value); !st) {
    return st;
  }
  auto g = Generation::create(value);
  if (!g) {
    return std::unexpected(json::data_error("generation out of range"));
  }
  out = *g;
  return {};
}

// Only the length of the scope is checked here, not its method and path form.
Status ReplayKey::validate() const {
  if (id.is_nil()) {
    return std::unexpected(RepositoryError::invalid_request("id"));
  }
  if (!platform::text::is_lower_hex(digest, 64)) {
    return std::unexpected(RepositoryError::invalid_request("digest"));
  }
  if (scope.empty() || scope.size() > 256) {
    return std::unexpected(RepositoryError::invalid_request("scope"));
  }
  return {};
}

Status Failure::validate() const {
  bool ok = !code.empty() && code.size() <= 64;
  for (char c : code) {
    // Digits and capitals are refused too: "timeout_2" fails at the "2".
    ok = ok && ((c >= 'a' && c <= 'z') || c == '_');
  }
  if (!ok) {
    return std::unexpected(RepositoryError::invalid_request("failure code"));
  }
  return {};
}

void write_json(json::Writer& w, const Failure& f) {
  w.begin_object();
  json::write_member(w, "code", f.code);
  w.end_object();
}

json::Status read(const json::Value& v, Failure& out) {
  Failure f;
  // Refuse turns away an object with any member besides "code".
  auto st = json::read_object(v, "Failure", json::Unknown::Refuse, {json::required("code", f.code)});
  if (st) {
    out = std::move(f);
  }
  return st;
}

namespace {

// The stored spelling of the lower-case enumerations.
template <class E, std::size_t N>
struct LowerNames {
  // Owned strings, because the lower-cased text exists nowhere else for a string_view to point at.
  std::array<std::string, N> names;
  LowerNames() {
    for (std::size_t i = 0; i < N; ++i) {
      names[i] = platform::text::to_lower_ascii(json::EnumNames<E>::names[i]);
    }
  }
};

template <class E>
std::string_view lower_sql_text(E v) {
  // Built once per enumeration on first use and kept until exit, so returned views stay valid. The
  // enumerator's value is the index: Allocation::Requested is 1 and gives "requested". Enumerators
  // must therefore count from 0 in the order of their names.
  static const LowerNames<E, json::EnumNames<E>::names.size()> table;
  return table.names[static_cast<std::size_t>(v)];
}

// Lower-case SQL text is read by raising its first letter and demanding the
// exact JSON name.
template <class E>
std::optional<E> from_lower_sql_text(std::string_view text) {
  std::string raised(text);
  // "superseded" becomes "Superseded" and is found. This works only for names with a single
  // leading capital; one with a second capital inside could be written but not read back. Empty
  // text skips the step, as front() needs a character.
  if (!raised.empty() && raised.front() >= 'a' && raised.front() <= 'z') {
    raised.front() = static_cast<char>(raised.front() - 'a' + 'A');
  }
  return json::enum_from_name<E>(raised);
}

}  // namespace

std::string_view sql_text(Allocation v) { return lower_sql_text(v); }
// Phase and OperationPhase keep their capitals in SQL, so their readers below look the text up
// unchanged.
std::string_view sql_text(Phase v) { return json::name_of(v); }
std::string_view sql_text(OperationPhase v) { return json::name_of(v); }
std::string_view sql_text(OperationState v) { return lower_sql_text(v); }
std::string_view sql_text(WorkState v) { return lower_sql_text(v); }

template <>
std::optional<Allocation> from_sql_text<Allocation>(std::string_view text) {
  return from_lower_sql_text<Allocation>(text);
}
template <>
std::optional<Phase> from_sql_text<Phase>(std::string_view text) {
  return json::enum_from_name<Phase>(text);
}
template <>
std::optional<OperationPhase> from_sql_text<OperationPhase>(std::string_view text) {
  return json::enum_from_name<OperationPhase>(text);
}
template <>
std::optional<OperationState> from_sql_text<OperationState>(std::string_view text) {
  return from_lower_sql_text<OperationState>(text);
}
template <>
std::optional<WorkState> from_sql_text<WorkState>(std::string_view text) {
  return from_lower_sql_text<WorkState>(text);
}

}  // namespace calderix::service
