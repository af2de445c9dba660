// The four built-in schema migrations and their checksums.
#pragma once

#include <string>
#include <string_view>

namespace calderix::store {

inline constexpr int latest_schema_version = 4;

// The SQL text of migration 1 to 4.
std::string_view migration_text(int number);

// The lower-case hex SHA-256 of migration 1 to 4's text.
const std::string& migration_checksum(int number);

inline const std::string& checksum() { return migration_checksum(1); }
inline const std::string& deployment_checksum() { return migration_checksum(2); }
inline const std::string& managed_service_checksum() { return migration_checksum(3); }
inline const std::string& project_deletion_checksum() { return migration_checksum(4); }

}  // namespace calderix::store
