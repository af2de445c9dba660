// The Python interpreter the tests start their scripts and stand-ins with.
#pragma once

#include <unistd.h>

#include <string>

namespace calderix::testing {

// The system's interpreter when there is one: a version manager's shim first
// in PATH can take more than a second to start, paid by every script a test
// runs.
inline std::string host_python() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

}  // namespace calderix::testing
