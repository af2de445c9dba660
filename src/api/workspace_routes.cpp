#include "api/dispatch.hpp"

namespace calderix::api {

core::Task<Outcome> workspace_routes(const ApiContext&, const Call&) { co_return std::unexpected(errors::not_found); }

}  // namespace calderix::api
