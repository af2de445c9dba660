// Identifiers of the service layer: operations, attempts, credentials and
// daemon runs.
#pragma once

#include <string_view>

#include "core/uuid.hpp"

namespace calderix::service {

struct OperationIdTag { static constexpr std::string_view name = "OperationId"; };
struct AttemptIdTag { static constexpr std::string_view name = "AttemptId"; };
struct CredentialIdTag { static constexpr std::string_view name = "CredentialId"; };
struct BootIdTag { static constexpr std::string_view name = "BootId"; };

using OperationId = core::Identifier<OperationIdTag>;
using AttemptId = core::Identifier<AttemptIdTag>;
using CredentialId = core::Identifier<CredentialIdTag>;
// One run of the daemon; the store records it as the daemon epoch.
using BootId = core::Identifier<BootIdTag>;

}  // namespace calderix::service
