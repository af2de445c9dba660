#include <string>
#include <vector>

#include "calderixd/signals.hpp"
#include "calderixd/startup.hpp"

int main(int argc, char** argv) {
  // First of all: until the stop signals are caught, one would end the
  // process by its default action in the middle of whatever it does. A
  // failure here is told by the start-up, which cannot go on without them.
  (void)calderix::daemon::catch_stop_signals();
  const std::vector<std::string> arguments(argv, argv + argc);
  return calderix::daemon::entry(arguments, calderix::daemon::Environment::from_process());
}
