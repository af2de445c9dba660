// Reading managed-Service rows into validated records.
#pragma once

#include <string_view>

#include "service/model/records.hpp"
#include "store/records.hpp"

namespace calderix::store::records {

// Every read of a Service joins its work item: a Service is visible only with
// it, and the item names the Service's current operation. Readers append
// their own filter.
inline constexpr std::string_view managed_service_query =
    "SELECT s.*,w.operation_id FROM managed_services s JOIN managed_service_work w ON w.service_id=s.id";

// A row of managed_service_query.
Expected<service::ManagedServiceRecord> managed_service(const Row& row);

// A row of managed_service_operations.
Expected<service::ManagedServiceOperationRecord> managed_service_operation(const Row& row);

// One Service by identity: InvalidRequest "id" for the nil identity, NotFound
// when there is no such Service or it has no work item.
Expected<service::ManagedServiceRecord> load_managed_service(sqlite::Connection& connection,
                                                             const core::ServiceId& id);

}  // namespace calderix::store::records
