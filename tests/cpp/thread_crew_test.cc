// The crew of threads: every thread started runs once with its own index and
// is joined, by stop and by the destructor on the way out of an exception;
// the stop asked for wakes threads waiting on the owner's condition variable;
// the call's stop flag is seen; a crew of none, and a crew whose threads
// cannot all be made, start what they can.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "thread_crew.h"

namespace {

// Counts of the runs of each index, and the threads still running.
struct Runs {
  std::atomic<unsigned> of[16] = {};
  std::atomic<unsigned> running{0};
};

TEST(ThreadCrew, EveryThreadStartedRunsOnceWithItsIndexAndIsJoined) {
  for (unsigned n : {1u, 3u, 16u}) {
    SCOPED_TRACE(n);
    Runs runs;
    ThreadCrew crew;
    // Used twice: a second start after a stop runs its threads anew.
    for (int round = 1; round <= 2; ++round) {
      ASSERT_EQ(crew.start(n,
                           [&](unsigned i) {
                             runs.running.fetch_add(1);
                             // Each waits for the stop, so that all run side by side.
                             while (!crew.stopAsked()) std::this_thread::yield();
                             runs.of[i].fetch_add(1);
                             runs.running.fetch_sub(1);
                           }),
                n);
      EXPECT_EQ(crew.started(), n);
      EXPECT_FALSE(crew.stopAsked());
      crew.stop([] {});
      EXPECT_EQ(crew.started(), 0u);
      EXPECT_EQ(runs.running.load(), 0u);  // joined: none is still in its work
      for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(runs.of[i].load(), i < n ? unsigned(round) : 0u);
    }
  }
}

TEST(ThreadCrew, NoThreadsIsACrewToo) {
  std::atomic<unsigned> ran{0};
  ThreadCrew crew;
  EXPECT_EQ(crew.start(0, [&](unsigned) { ran.fetch_add(1); }), 0u);
  EXPECT_EQ(crew.started(), 0u);
  crew.stop([] { ADD_FAILURE() << "no thread to wake"; });
  EXPECT_EQ(ran.load(), 0u);
}

// The owner's waits: threads asleep on its condition variable until there is
// work or the stop is asked for; stop's wake gets them out.
TEST(ThreadCrew, StopWakesThreadsWaitingOnTheOwnersConditionVariable) {
  std::mutex mutex;
  std::condition_variable work;
  unsigned woken = 0;
  ThreadCrew crew;
  ASSERT_EQ(crew.start(4,
                       [&](unsigned) {
                         std::unique_lock<std::mutex> lock(mutex);
                         work.wait(lock, [&] { return crew.stopAsked(); });
                         ++woken;
                       }),
            4u);
  crew.stop([&] {
    { std::lock_guard<std::mutex> lock(mutex); }
    work.notify_all();
  });
  EXPECT_EQ(woken, 4u);
}

TEST(ThreadCrew, EveryThreadSeesTheCallsStopFlag) {
  std::atomic<bool> callStop{false};
  std::atomic<unsigned> saw{0};
  ThreadCrew crew(&callStop);
  EXPECT_EQ(crew.callStop(), &callStop);
  ASSERT_EQ(crew.start(3,
                       [&](unsigned) {
                         while (!crew.callStopped()) std::this_thread::yield();
                         saw.fetch_add(1);
                       }),
            3u);
  EXPECT_FALSE(crew.callStopped());
  callStop.store(true);
  // The threads end on the call's flag alone: the crew's own stop is asked
  // for only by the destructor, which then has nothing left to wait for.
  while (saw.load() < 3) std::this_thread::yield();
  EXPECT_FALSE(crew.stopAsked());

  ThreadCrew unwatched;
  EXPECT_FALSE(unwatched.callStopped());
  unwatched.watch(&callStop);
  EXPECT_TRUE(unwatched.callStopped());
}

TEST(ThreadCrew, TheDestructorJoinsOnTheWayOutOfAnException) {
  Runs runs;
  try {
    ThreadCrew crew;
    ASSERT_EQ(crew.start(5,
                         [&](unsigned i) {
                           runs.running.fetch_add(1);
                           while (!crew.stopAsked()) std::this_thread::yield();
                           runs.of[i].fetch_add(1);
                           runs.running.fetch_sub(1);
                         }),
              5u);
    throw std::runtime_error("the owner's work failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs.running.load(), 0u);
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(runs.of[i].load(), 1u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED 1
#endif
#endif

// Pages of address space the process holds now.
[[maybe_unused]] long addressSpacePages() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages;
}

// In a process held to a little more address space than it has, only the
// threads whose stacks fit start; they run and are joined, and the rest are
// no error. The child exits with the count started, or 255 when a started
// thread did not run.
TEST(ThreadCrew, StartsTheThreadsThatCanBeMadeAndNoMore) {
#ifdef SANITIZED
  GTEST_SKIP() << "the sanitizers hold address space of their own";
#else
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const long pages = addressSpacePages();
    if (pages == 0) _exit(254);
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) +
                                      (rlim_t{40} << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(254);
    std::atomic<unsigned> ran{0};
    unsigned started = 0;
    {
      ThreadCrew crew;
      started = crew.start(64, [&](unsigned) {
        while (!crew.stopAsked()) std::this_thread::yield();
        ran.fetch_add(1);
      });
    }
    _exit(ran.load() == started ? int(started) : 255);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const int started = WEXITSTATUS(status);
  EXPECT_NE(started, 254) << "the child could not set its limit";
  EXPECT_NE(started, 255) << "a started thread did not run";
  EXPECT_GE(started, 0);
  EXPECT_LT(started, 64);
#endif
}

}  // namespace
