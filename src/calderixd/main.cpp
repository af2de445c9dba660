#include <string>
#include <vector>

#include "calderixd/startup.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  return calderix::daemon::entry(arguments, calderix::daemon::Environment::from_process());
}
