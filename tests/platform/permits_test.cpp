// Admission permits: never more out than the count, each back exactly once
// when its last holder drops it, from any thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/permits.hpp"

namespace calderix::platform {
namespace {

// How many permits can be taken right now; all are given back afterwards.
std::size_t free_now(Permits& permits) {
  // Keeping the permits here holds them out until the count is read; dropped inside the loop, each
  // would be free again and the loop would not end.
  std::vector<Permits::Permit> taken;
  while (auto permit = permits.try_take()) taken.push_back(std::move(*permit));
  return taken.size();
}

TEST(PermitsTest, HandsOutItsCountAndTakesEachBackWhenDropped) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    auto permits = Permits::create(count);
    std::vector<Permits::Permit> held;
    for (std::size_t i = 0; i < count; ++i) {
      auto permit = permits->try_take();
      ASSERT_TRUE(permit) << "count " << count << ", permit " << i;
      held.push_back(std::move(*permit));
    }
    EXPECT_FALSE(permits->try_take()) << "count " << count;
    // With a count of zero nothing is held, and pop_back on an empty vector is undefined.
    if (count == 0) continue;
    held.pop_back();
    // For a count of 3, two permits are still held here, so exactly one can be taken.
    EXPECT_EQ(free_now(*permits), 1U) << "count " << count;
    held.clear();
    EXPECT_EQ(free_now(*permits), count) << "count " << count;
  }
}

TEST(PermitsTest, AMovedPermitGoesBackOnceFromItsLastHolder) {
  auto permits = Permits::create(1);
  auto first = permits->try_take();
  ASSERT_TRUE(first);
  {
    Permits::Permit moved(std::move(*first));
    // Moving the permit out leaves the optional engaged, so reset really runs the destructor of
    // the moved-from permit.
    first.reset();  // the moved-from permit gives nothing back
    EXPECT_EQ(free_now(*permits), 0U);
  }
  // Once: a second return would free two.
  EXPECT_EQ(free_now(*permits), 1U);
}

TEST(PermitsTest, APermitKeepsItsPermitsAlive) {
  std::weak_ptr<Permits> watched;
  std::optional<Permits::Permit> permit;
  {
    auto permits = Permits::create(1);
    watched = permits;
    auto taken = permits->try_take();
    ASSERT_TRUE(taken);
    // After this block the permit is the only thing left that can keep the pool alive, as watched
    // does not own it.
    permit.emplace(std::move(*taken));
  }
  EXPECT_FALSE(watched.expired());
  permit.reset();
  EXPECT_TRUE(watched.expired());
}

TEST(PermitsTest, ThreadsTakingAtOnceNeverHoldMoreThanTheCount) {
  constexpr std::size_t count = 3;
  constexpr int threads = 8;
  constexpr int rounds = 2000;
  auto permits = Permits::create(count);
  std::atomic<int> holding = 0;
  std::atomic<int> most = 0;
  std::atomic<int> granted = 0;
  std::vector<std::thread> takers;
  for (int t = 0; t < threads; ++t) {
    takers.emplace_back([&] {
      for (int round = 0; round < rounds; ++round) {
        auto permit = permits->try_take();
        if (!permit) continue;
        granted.fetch_add(1);
        // Counted up after the take and down before the permit drops at the end of the round, so
        // holding never exceeds the permits really out.
        const int now = holding.fetch_add(1) + 1;
        int seen = most.load();
        // A failed exchange reloads seen. With now 2 and seen 1, another thread storing 3 makes
        // the exchange fail, seen becomes 3 and the loop ends without lowering the maximum.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        holding.fetch_sub(1);
      }
    });
  }
  for (auto& taker : takers) taker.join();
  EXPECT_LE(most.load(), static_cast<int>(count));
  // Without a single grant the limit above would hold trivially.
  EXPECT_GT(granted.load(), 0);
  // With the threads joined, a lost permit would show as fewer than 3 and a doubled return as
  // more.
  EXPECT_EQ(free_now(*permits), count);
}

}  // namespace
}  // namespace calderix::platform
