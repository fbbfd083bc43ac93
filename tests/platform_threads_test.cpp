// The platform stand-in under several threads at once, as a host running module instances on
// threads drives it: no allocation, free or message may be lost from its counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tarn_platform.h"
#include "tarn_platform_test.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20000;

TEST(PlatformThreads, CountsStayExactUnderConcurrentUse) {
  tarn_platform_set_verbose(-1);
  tarn_platform_reset_allocations();
  tarn_platform_clear_messages();
  const uint32_t live_before = tarn_platform_live_blocks();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        void* block = tarn_atrium_memory_malloc(16 + static_cast<uint32_t>(t), 0);
        KOB_debug_v2(2, "thread", static_cast<uint32_t>(i), "round %d of thread %d", i, t);
        KOB_debug("plain", 2, "thread", static_cast<uint32_t>(i));
        tarn_atrium_memory_free(block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(tarn_platform_allocation_count(), uint32_t{kThreads} * kRounds);
  EXPECT_EQ(tarn_platform_message_count(), 2u * kThreads * kRounds);
  EXPECT_EQ(tarn_platform_live_blocks(), live_before);
  // Every kept record is whole: text and line written by the same call.
  for (uint32_t i = 0; i < TARN_PLATFORM_KEPT_MESSAGES; ++i) {
    const tarn_platform_message* m = tarn_platform_message_at(i);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->through_v2 ? std::string(m->text).rfind("round ", 0) == 0
                              : std::string(m->text) == "plain")
        << m->text;
  }
  tarn_platform_set_verbose(0);
}

void append_line(void* context, const char* line) {
  static_cast<std::string*>(context)->append(line);
}

// Each thread's printed lines reach its own sink, whole and in its own order, and nothing of
// them reaches another thread's; a thread without a sink is not affected.
TEST(PlatformThreads, EachThreadsLinesGoToItsOwnSink) {
  tarn_platform_set_verbose(0);
  constexpr int kLines = 200;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &got] {
      tarn_platform_set_thread_sink(append_line, &got[static_cast<size_t>(t)]);
      for (int i = 0; i < kLines; ++i) {
        KOB_debug_v2(3, "f", static_cast<uint32_t>(t), "%d", i);
        KOB_debug_v2(2, "f", 0, "below the print level");
      }
      tarn_platform_set_thread_sink(nullptr, nullptr);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    std::string want;
    for (int i = 0; i < kLines; ++i) {
      want += "3 f:" + std::to_string(t) + " " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(got[static_cast<size_t>(t)], want) << "thread " << t;
  }
  std::string mine;
  tarn_platform_set_thread_sink(append_line, &mine);
  KOB_debug("plain", 3, "g", 7);
  tarn_platform_set_thread_sink(nullptr, nullptr);
  EXPECT_EQ(mine, "3 g:7 plain\n");
}

}  // namespace
