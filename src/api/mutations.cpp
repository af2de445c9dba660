#include "api/mutations.hpp"

namespace calderix::api {

}  // namespace calderix::api
