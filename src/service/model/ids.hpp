// Identifiers of the service layer: operations, attempts, credentials and
// daemon runs.
#pragma once

#include <string_view>

#include "platform/uuid.hpp"

namespace calderix::service {

struct OperationIdTag { static constexpr std::string_view name = "OperationId"; };
struct AttemptIdTag { static constexpr std::string_view name = "AttemptId"; };
struct CredentialIdTag { static constexpr std::string_view name = "CredentialId"; };
struct BootIdTag { static constexpr std::string_view name = "BootId"; };

using OperationId = platform::Identifier<OperationIdTag>;
using AttemptId = platform::Identifier<AttemptIdTag>;
using CredentialId = platform::Identifier<CredentialIdTag>;
// One run of the daemon; the store records it as the daemon epoch.
using BootId = platform::Identifier<BootIdTag>;

}  // namespace calderix::service
