// What a database holds that only an initialised node accepts: Deployments,
// managed Services and volume deletions are taken only with the Docker
// binding, which needs the identity recorded in the node settings file, and
// their rows are never deleted. Such rows show that the node had that file.
#pragma once

#include <cstdint>
#include <string>

#include "service/model/protocol.hpp"
#include "store/sqlite.hpp"

namespace calderix::store {

// The label of the invalid-kind error with which an open that requires a
// database of a never-initialised node refuses one that holds such rows.
inline constexpr std::string_view initialized_database_label = "initialized database";

// The most rows of a kind counted one by one; beyond them the words say
// "more than 1000".
inline constexpr std::int64_t most_records_told = 1000;

// What the database holds of them, in words ("2 Deployments and 1 volume
// deletion", "more than 1000 Deployments"); empty when nothing. Reads only,
// and only the tables the schema has so far, so it may run before the
// schema is migrated, and no more of a table than the count needs.
service::Expected<std::string> node_records(sqlite::Connection& connection);

}  // namespace calderix::store
