// The writer threads that a large turn's writes are spread over, without
// sockets: every item of a batch runs exactly once, the shares cover the
// batch whatever its size against the threads, run() returns only once all
// of it is done, a batch never runs items of the next one, and the count of
// threads follows the CPUs the process may use.
#include "zmtp/transport/writer_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "zmtp/platform/cpus.hpp"

#if !defined(_WIN32)
#include <sched.h>
#endif

namespace {

TEST(WriterThreads, RunEveryItemOnceAndReturnOnlyWhenAllAreDone) {
  for (std::size_t helpers : {1, 3, 7}) {
    zmtp::WriterThreads threads(helpers);
    for (std::size_t count : {0, 1, 7, 8, 9, 63, 64, 65, 255, 256, 1000, 10007}) {
      SCOPED_TRACE(testing::Message() << helpers << " helpers, " << count << " items");
      // Plain counters: what run() has returned after is visible to its
      // caller without any further synchronisation.
      std::vector<int> runs(count, 0);
      std::atomic<bool> share_out_of_range{false};
      auto work = [&](std::size_t begin, std::size_t end) {
        if (begin >= end || end > count) share_out_of_range = true;
        for (std::size_t i = begin; i < end && i < count; ++i) ++runs[i];
      };
      threads.run(count, work);
      EXPECT_FALSE(share_out_of_range);
      std::size_t once = 0;
      for (int r : runs) once += r == 1;
      EXPECT_EQ(once, count);
    }
  }
}

// Many batches in a row, as turns come: a helper that wakes late for one
// batch must not take items of the next as that one's.
TEST(WriterThreads, BatchesInARowKeepToTheirOwnItems) {
  zmtp::WriterThreads threads(7);
  std::vector<int> items;
  for (int batch = 0; batch < 3000; ++batch) {
    const std::size_t count = 1 + static_cast<std::size_t>(batch * 37 % 300);
    items.assign(count, -1);
    bool wrong = false;
    std::mutex mutex;
    auto work = [&, batch](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (items[i] != -1) {
          std::lock_guard lock(mutex);
          wrong = true;
        }
        items[i] = batch;
      }
    };
    threads.run(count, work);
    ASSERT_FALSE(wrong) << "an item ran twice in batch " << batch;
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(items[i], batch) << "item " << i;
  }
}

// The helpers wait awake for a while after a batch and after expect(), and
// sleep after that: a batch offered in any of these states, or none at all
// before they end, runs every item once and no helper is left behind.
TEST(WriterThreads, ExpectedOrNotEveryBatchRunsWhole) {
  using std::chrono::microseconds;
  struct Step {
    bool expect;
    microseconds
        pause;  // before the batch: none, past the wait after a batch, past an expectation's
    std::size_t count;  // 0: no batch
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"expected, offered at once", {{true, microseconds(0), 1000}, {true, microseconds(0), 300}}},
      {"expected, offered once they slept again", {{true, microseconds(3000), 1000}}},
      {"after a batch, past its wait",
       {{false, microseconds(0), 64}, {false, microseconds(200), 64}}},
      {"after a batch, expected late",
       {{false, microseconds(0), 64}, {true, microseconds(200), 500}}},
      {"expected again and again, no batch",
       {{true, microseconds(0), 0}, {true, microseconds(100), 0}, {true, microseconds(0), 0}}},
      {"expected, then a batch too small to share", {{true, microseconds(0), 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zmtp::WriterThreads threads(3);
    for (const Step& step : c.steps) {
      if (step.expect) threads.expect();
      std::this_thread::sleep_for(step.pause);
      std::vector<int> runs(step.count, 0);
      auto work = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) ++runs[i];
      };
      threads.run(step.count, work);
      std::size_t once = 0;
      for (int r : runs) once += r == 1;
      EXPECT_EQ(once, step.count);
    }
    // The helpers end and join whatever they were doing.
  }
}

// A batch of items that take a while is shared: the helpers take part.
TEST(WriterThreads, HelpersTakeShares) {
  zmtp::WriterThreads threads(3);
  std::mutex mutex;
  std::set<std::thread::id> ran_on;
  auto work = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::lock_guard lock(mutex);
    ran_on.insert(std::this_thread::get_id());
  };
  threads.run(2000, work);
  EXPECT_GT(ran_on.size(), 1u);
}

TEST(WriterThreads, OnePerFurtherUsableCpuUpToACap) {
  struct Case {
    std::size_t cpus, helpers;
  };
  for (const Case c : {Case{0, 0}, {1, 0}, {2, 1}, {4, 3}, {8, 7}, {9, 7}, {64, 7}})
    EXPECT_EQ(zmtp::writer_threads_for(c.cpus), c.helpers) << c.cpus << " CPUs";
  EXPECT_GE(zmtp::platform::usable_cpus(), 1u);
}

#if !defined(_WIN32)
// The CPUs counted are those the process may run on (taskset), not those
// the machine has.
TEST(UsableCpus, AreThoseOfTheAffinityMask) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(zmtp::platform::usable_cpus(), static_cast<std::size_t>(CPU_COUNT(&before)));
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t pinned = zmtp::platform::usable_cpus();
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(pinned, 1u);
}
#endif

}  // namespace
