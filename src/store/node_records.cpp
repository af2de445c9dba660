#include "store/node_records.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/try.hpp"
#include "store/records.hpp"

namespace calderix::store {

namespace {

namespace rec = records;

struct Kind {
  std::string_view table;
  std::string_view one;
  std::string_view many;
};

constexpr std::array<Kind, 3> kinds{{
    {"deployments", "Deployment", "Deployments"},
    {"managed_services", "managed Service", "managed Services"},
    {"volume_delete_operations", "volume deletion", "volume deletions"},
}};

}  // namespace

service::Expected<std::string> node_records(sqlite::Connection& c) {
  std::vector<std::string> held;
  for (const Kind& kind : kinds) {
    // An older schema has not made every table yet.
    CALDERIX_TRY(present,
                 rec::scalar(c, "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name=?1", kind.table));
    if (present == 0) continue;
    // Counted up to one past the most that is told, so that a table of any
    // size costs a few pages.
    CALDERIX_TRY(rows, rec::scalar(c, "SELECT count(*) FROM (SELECT 1 FROM " + std::string(kind.table) + " LIMIT " +
                                          std::to_string(most_records_told + 1) + ")"));
    if (rows == 0) continue;
    const std::string count =
        rows > most_records_told ? "more than " + std::to_string(most_records_told) : std::to_string(rows);
    held.push_back(count + " " + std::string(rows == 1 ? kind.one : kind.many));
  }
  std::string words;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i > 0) words += i + 1 == held.size() ? " and " : ", ";
    words += held[i];
  }
  return words;
}

}  // namespace calderix::store
