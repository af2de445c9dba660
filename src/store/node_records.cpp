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
    CALDERIX_TRY(rows, rec::scalar(c, "SELECT count(*) FROM " + std::string(kind.table)));
    if (rows == 0) continue;
    held.push_back(std::to_string(rows) + " " + std::string(rows == 1 ? kind.one : kind.many));
  }
  std::string words;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i > 0) words += i + 1 == held.size() ? " and " : ", ";
    words += held[i];
  }
  return words;
}

}  // namespace calderix::store
