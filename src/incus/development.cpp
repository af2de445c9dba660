#include "incus/development.hpp"

#include "incus/runtime.hpp"

namespace calderix::incus {

core::Task<IncusResult<void>> configure_development(const IncusRuntime& /*runtime*/, core::Workspace /*workspace*/,
                                                    core::json::Value /*guest_plan*/) {
  co_return std::unexpected(IncusError::unsupported("guest configuration"));
}

core::Task<IncusResult<DevelopmentObservation>> probe_development(const IncusRuntime& /*runtime*/,
                                                                  core::WorkspaceId /*id*/) {
  co_return std::unexpected(IncusError::unsupported("readiness probe"));
}

}  // namespace calderix::incus
