// The owner lock on daemon.lock as a store's open takes it: refused at once
// while another process owns the state directory, waited for while others
// only look into it, and the wait bounded.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "store/owner_lock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace calderix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::RepositoryError;

constexpr std::string_view waiting = "waiting for another process that reads the state directory";

// A descriptor of the lock file of its own, holding the lock as another
// process would (`operation`: LOCK_SH, LOCK_EX, or 0 for none).
int opened(const fs::path& lock, int operation = 0) {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (operation != 0) {
    EXPECT_EQ(::flock(fd, operation | LOCK_NB), 0);
  }
  return fd;
}

// The lock's outcome as the tests compare it: "taken", or "refused <kind>:
// <what was found>".
std::string outcome(const service::Expected<store::OwnerLock>& taken, const std::string& found) {
  return taken ? "taken" : "refused " + std::string(taken.error().code()) + ": " + found;
}

TEST(OwnerLock, AnOwnerRefusesItAtOnceAndLooksAreWaitedForWithinTheLimit) {
  struct Case {
    std::string name;
    int other;
    std::string outcome;
    int waits;
  };
  const std::vector<Case> cases = {
      {"nobody else", 0, "taken", 0},
      {"a serving daemon or init", LOCK_EX, "refused state_already_owned: locked by another process", 0},
      {"a look that outlasts the limit", LOCK_SH,
       "refused state_already_owned: still locked for reading by another process after 100 ms", 1},
  };
  TempDir dir;
  const fs::path lock = dir / "daemon.lock";
  std::ofstream(lock.native()).flush();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("calderixd::store");
    const platform::files::Descriptor other(opened(lock, c.other));
    std::string found;
    EXPECT_EQ(outcome(store::OwnerLock::take(opened(lock), lock, found, 100ms), found), c.outcome);
    EXPECT_EQ(log.count(waiting), c.waits);
  }
}

// A start that finds a look under way waits for the event that ends it and
// takes the lock then, for itself alone.
TEST(OwnerLock, AnOpenTakesTheLockOnceTheLookLetsItGo) {
  TempDir dir;
  const fs::path lock = dir / "daemon.lock";
  std::ofstream(lock.native()).flush();
  LogCapture log("calderixd::store");
  std::optional<platform::files::Descriptor> look(std::in_place, opened(lock, LOCK_SH));
  const int mine = opened(lock);
  std::string found;
  // A limit that only a hang meets.
  auto taking = std::async(std::launch::async, [&] { return store::OwnerLock::take(mine, lock, found, 60s); });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (log.count(waiting) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(log.count(waiting), 1);
  look.reset();
  const service::Expected<store::OwnerLock> taken = taking.get();
  EXPECT_EQ(outcome(taken, found), "taken");
  const platform::files::Descriptor another(opened(lock));
  EXPECT_NE(::flock(another.get(), LOCK_SH | LOCK_NB), 0);
}

}  // namespace
}  // namespace calderix::testing
