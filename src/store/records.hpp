// Reading stored rows into validated records, and turning values into
// column text. Every stored value is checked again on the way out; a value
// that cannot be read or fails a check is corrupt stored data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/try.hpp"
#include "service/model/records.hpp"
#include "store/errors.hpp"
#include "store/sqlite.hpp"

namespace calderix::store::records {

using service::Expected;
using service::RepositoryError;
using service::Status;
namespace json = platform::json;

// A result row of a stepped statement; columns are read by name.
class Row {
 public:
  explicit Row(const sqlite::Statement& stmt) : stmt_(stmt) {}
  // The column's index, or Corrupt "column" when the row has none.
  Expected<int> column(std::string_view name) const;
  const sqlite::Statement& statement() const { return stmt_; }

 private:
  const sqlite::Statement& stmt_;
};

inline std::unexpected<RepositoryError> corrupt(std::string_view label) {
  return std::unexpected(RepositoryError::corrupt(label));
}

// Column readers; any failure to read is Corrupt "column".
Expected<std::string> get_text(const Row& row, std::string_view name);
Expected<std::optional<std::string>> get_opt_text(const Row& row, std::string_view name);
Expected<std::int64_t> get_i64(const Row& row, std::string_view name);
Expected<std::optional<std::int64_t>> get_opt_i64(const Row& row, std::string_view name);
Expected<bool> get_bool(const Row& row, std::string_view name);
Expected<std::uint8_t> get_u8(const Row& row, std::string_view name);
Expected<std::uint16_t> get_u16(const Row& row, std::string_view name);

// A row's key column as a text that tells the row from any other: the key
// itself, or where the column holds no text (a damaged record) its value as
// SQL writes it (x'…' for bytes, NULL), so that rows whose keys cannot be
// read are still told apart and can be found.
std::string key_text(const Row& row, std::string_view name);
Expected<std::uint32_t> get_u32(const Row& row, std::string_view name);

// A stored identifier: "UUID" when it is none (or nil), "canonical UUID" when
// it is not the lower-case hyphenated text.
Expected<platform::Uuid> uuid(std::string_view text);

template <class Id>
Expected<Id> id(std::string_view text) {
  CALDERIX_TRY(u, uuid(text));
  return Id(u);
}

template <class Id>
Expected<Id> id_column(const Row& row, std::string_view name) {
  CALDERIX_TRY(text, get_text(row, name));
  return id<Id>(text);
}

template <class Id>
Expected<std::optional<Id>> opt_id_column(const Row& row, std::string_view name) {
  CALDERIX_TRY(text, get_opt_text(row, name));
  if (!text) return std::optional<Id>{};
  CALDERIX_TRY(value, id<Id>(*text));
  return std::optional<Id>(value);
}

// "generation" outside 1 to 2^53 - 1.
Expected<service::Generation> generation(std::int64_t value);
Expected<service::Generation> generation_column(const Row& row, std::string_view name);

// A text holding the exact JSON spelling of a data-free variant; "enum"
// otherwise.
template <class E>
Expected<E> enumeration(std::string_view text) {
  E out{};
  if (!read(json::Value(std::string(text)), out)) return corrupt("enum");
  return out;
}

// Lower-case stored spelling: the first letter is raised, then read as by
// enumeration.
template <class E>
Expected<E> enum_lower(std::string_view text) {
  if (text.empty()) return corrupt("enum");
  std::string raised(text);
  if (raised.front() >= 'a' && raised.front() <= 'z') {
    raised.front() = static_cast<char>(raised.front() - 'a' + 'A');
  }
  return enumeration<E>(raised);
}

// One JSON value of the target's form, white space after it allowed; "JSON"
// otherwise.
template <class T>
Expected<T> decode(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return corrupt("JSON");
  auto out = json::read_value<T>(*value);
  if (!out) return corrupt("JSON");
  return std::move(*out);
}

template <class T>
Expected<std::optional<T>> opt_json(const Row& row, std::string_view name) {
  CALDERIX_TRY(text, get_opt_text(row, name));
  if (!text) return std::optional<T>{};
  CALDERIX_TRY(value, decode<T>(*text));
  return std::optional<T>(std::move(value));
}

// A domain validator's verdict on stored data: any refusal is "validation".
template <class E>
Status validated(const std::expected<void, E>& verdict) {
  if (!verdict) return corrupt("validation");
  return {};
}

// Column text of a data-free variant; InvalidRequest "enum" for a variant
// with data.
template <class E>
Expected<std::string> tag(const E& value) {
  // Variant names need no escapes, so a written JSON string is the name in
  // quotation marks; anything else is a variant with data.
  auto text = json::try_to_json(value);
  if (!text || text->size() < 2 || text->front() != '"' || text->back() != '"') {
    return std::unexpected(RepositoryError::invalid_request("enum"));
  }
  return text->substr(1, text->size() - 2);
}

template <class E>
Expected<std::string> lower(const E& value) {
  CALDERIX_TRY(text, tag(value));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Compact JSON text of a value; InvalidRequest "serialization" when it cannot
// be written.
template <class T>
Expected<std::string> to_json(const T& value) {
  auto text = json::try_to_json(value);
  if (!text) return std::unexpected(RepositoryError::invalid_request("serialization"));
  return std::move(*text);
}

template <class T>
Expected<std::optional<std::string>> to_opt_json(const std::optional<T>& value) {
  if (!value) return std::optional<std::string>{};
  CALDERIX_TRY(text, to_json(*value));
  return std::optional<std::string>(std::move(text));
}

// Runs a query and decodes its first row; NotFound when there is none.
template <class Decoder, class... Args>
auto one(sqlite::Connection& connection, std::string_view sql_text, Decoder decoder, const Args&... args)
    -> decltype(decoder(std::declval<const Row&>())) {
  auto stmt = connection.prepare(sql_text);
  if (!stmt) return std::unexpected(sql(stmt.error()));
  if (auto st = stmt->bind_all(args...); !st) return std::unexpected(sql(st.error()));
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(sql(has_row.error()));
  if (!*has_row) return std::unexpected(RepositoryError(RepositoryError::Kind::NotFound));
  return decoder(Row(*stmt));
}

// Runs a query and decodes every row in order. A row the decoder fails on is
// offered to `skip`, which answers whether to leave it out and go on; the
// first failure not skipped is the answer.
template <class Decoder, class Skip, class... Args>
auto many_skipping(sqlite::Connection& connection, std::string_view sql_text, Decoder decoder, Skip skip,
                   const Args&... args)
    -> Expected<std::vector<typename decltype(decoder(std::declval<const Row&>()))::value_type>> {
  using Record = typename decltype(decoder(std::declval<const Row&>()))::value_type;
  auto stmt = connection.prepare(sql_text);
  if (!stmt) return std::unexpected(sql(stmt.error()));
  if (auto st = stmt->bind_all(args...); !st) return std::unexpected(sql(st.error()));
  std::vector<Record> out;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(sql(has_row.error()));
    if (!*has_row) return out;
    const Row row(*stmt);
    auto record = decoder(row);
    if (!record) {
      if (skip(row, record.error())) continue;
      return std::unexpected(std::move(record.error()));
    }
    out.push_back(std::move(*record));
  }
}

// Runs a query and decodes every row in order; the first failure is the answer.
template <class Decoder, class... Args>
auto many(sqlite::Connection& connection, std::string_view sql_text, Decoder decoder, const Args&... args) {
  return many_skipping(
      connection, sql_text, decoder, [](const Row&, const RepositoryError&) { return false; }, args...);
}

// A single integer result of a query such as count(*) or EXISTS(…).
template <class... Args>
Expected<std::int64_t> scalar(sqlite::Connection& connection, std::string_view sql_text, const Args&... args) {
  auto stmt = connection.prepare(sql_text);
  if (!stmt) return std::unexpected(sql(stmt.error()));
  if (auto st = stmt->bind_all(args...); !st) return std::unexpected(sql(st.error()));
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(sql(has_row.error()));
  if (!*has_row || stmt->column_type(0) != sqlite::Type::Integer) {
    return std::unexpected(sql(sqlite::Error{0, "query returned no integer"}));
  }
  return stmt->column_int64(0);
}

// Runs a statement that returns no rows.
template <class... Args>
Status run(sqlite::Connection& connection, std::string_view sql_text, const Args&... args) {
  auto st = connection.run(sql_text, args...);
  if (!st) return std::unexpected(sql(st.error()));
  return {};
}

// The joined Workspace query; listings append their own conditions.
inline constexpr std::string_view workspace_query =
    "SELECT w.*,b.backend,b.binding_version,b.config_json,b.request_sha256,b.credential_id FROM "
    "workspaces w JOIN runtime_bindings b ON b.workspace_id=w.id";

Expected<service::ProjectRecord> project(const Row& row);
Expected<service::CredentialRecord> credential(const Row& row);
Expected<service::WorkspaceRecord> workspace(const Row& row);
Expected<service::OperationRecord> operation(const Row& row);
Expected<service::WorkRecord> work(const Row& row);

Expected<service::WorkspaceRecord> load_workspace(sqlite::Connection& connection, const core::WorkspaceId& id);
Expected<service::WorkRecord> load_work(sqlite::Connection& connection, const core::WorkspaceId& id);

}  // namespace calderix::store::records
