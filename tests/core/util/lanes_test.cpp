// ctest-labels: threads
#include "core/util/lanes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

namespace nordvella {
namespace {

// Jobs run one after the other in the order posted; closing runs what is still queued, then takes nothing more.
TEST(Lane, RunsJobsInOrderAndFinishesThemAtClose) {
    std::vector<int> done;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Lane lane("test-lane");
    lane.post([released] { released.wait(); });  // holds the lane until released
    for (int i = 0; i < 5; ++i) lane.post([&done, i] { done.push_back(i); });
    EXPECT_EQ(lane.pending(), 6);
    EXPECT_FALSE(lane.wait_idle(0.05));
    release.set_value();
    lane.close();
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(lane.pending(), 0);
    EXPECT_FALSE(lane.post([&done] { done.push_back(99); }));
    EXPECT_EQ(done.size(), 5u);
    lane.close();  // closing twice is harmless
}

// A request repeated while an earlier one still waits is that request; once it runs, a new one is queued again.
TEST(Lane, RepeatedRequestsWhileOneWaitsAreOne) {
    std::atomic<int> copies{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Lane lane("test-lane");
    lane.post([released] { released.wait(); });
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(lane.post_once("copy", [&copies] { ++copies; }));
    lane.post_once("other", [&copies] { copies += 10; });
    release.set_value();
    ASSERT_TRUE(lane.wait_idle(30));
    EXPECT_EQ(copies.load(), 11);
    lane.post_once("copy", [&copies] { ++copies; });
    ASSERT_TRUE(lane.wait_idle(30));
    EXPECT_EQ(copies.load(), 12);
}

// A job that throws costs only itself.
TEST(Lane, AFailingJobDoesNotStopTheLane) {
    std::atomic<bool> after{false};
    Lane lane("test-lane");
    lane.post([] { throw std::runtime_error("boom"); });
    lane.post([&after] { after = true; });
    ASSERT_TRUE(lane.wait_idle(30));
    EXPECT_TRUE(after.load());
}

TEST(ParallelFor, EveryIndexOnceAndTheFirstFailureRethrown) {
    for (size_t workers : {1u, 3u, 16u}) {
        std::vector<std::atomic<int>> seen(100);
        parallel_for(seen.size(), workers, [&](size_t i) { ++seen[i]; });
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), 1) << i << " workers " << workers;
    }
    EXPECT_THROW(parallel_for(50, 4,
                              [](size_t i) {
                                  if (i == 7) throw std::runtime_error("bad row");
                              }),
                 std::runtime_error);
    parallel_for(0, 4, [](size_t) { FAIL(); });
}

}  // namespace
}  // namespace nordvella
