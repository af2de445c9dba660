// The checkout directory of a build attempt when attempts of the same build
// overlap: an attempt given up while its creation still waited on the
// blocking pool, and a newer attempt that made its checkout meanwhile.
#include "docker/checkout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/event_loops.hpp"
#include "platform/within.hpp"
#include "support/held_pool.hpp"
#include "support/temp_dir.hpp"

namespace calderix::docker::build {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::unique_ptr<platform::EventLoops> runtime_with_one_blocking_thread() {
  auto made = platform::EventLoops::create(platform::EventLoopsOptions{.worker_threads = 1, .blocking_threads = 1});
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().native());
  return names;
}

TEST(Checkout, ALateCreationOfAnAbandonedAttemptLeavesTheNewerCheckoutAlone) {
  testing::TempDir dir;
  const fs::path build_dir = dir / "build";
  fs::create_directory(build_dir);

  // The abandoned attempt runs where the blocking pool is held, so its
  // creation is still queued when the attempt is given up; the newer
  // attempt runs where the pool is free.
  auto late = runtime_with_one_blocking_thread();
  auto newer = runtime_with_one_blocking_thread();
  testing::HeldPool held(late->blocking_pool());

  const int finished = late->block_on([&build_dir]() -> platform::Task<int> {
    Checkout checkout;
    auto creating = checkout.create(build_dir);
    auto bounded = platform::within(std::move(creating), 50ms);
    auto made = co_await std::move(bounded);
    co_return made.has_value() ? 1 : 0;
  }());
  ASSERT_EQ(finished, 0) << "the first attempt was not given up";

  Checkout current;
  fs::path made;
  newer->block_on([&]() -> platform::Task<int> {
    auto creating = current.create(build_dir);
    auto created = co_await std::move(creating);
    if (created) made = *created;
    co_return 0;
  }());
  ASSERT_FALSE(made.empty());

  // The abandoned attempt's creation runs now, after the newer checkout
  // exists: it neither removes that one nor leaves one of its own.
  held.release();
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_EQ(entries(build_dir), std::vector<std::string>{made.filename().native()});

  const int removed = newer->block_on([&current]() -> platform::Task<int> {
    auto removing = current.remove();
    auto done = co_await std::move(removing);
    co_return done.has_value() ? 1 : 0;
  }());
  EXPECT_EQ(removed, 1);
  EXPECT_TRUE(entries(build_dir).empty());
}

}  // namespace
}  // namespace calderix::docker::build
