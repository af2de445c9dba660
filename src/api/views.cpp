#include "api/views.hpp"

namespace calderix::api {

}  // namespace calderix::api
