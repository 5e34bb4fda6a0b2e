// A crew of threads running one function side by side, each told its index:
// started together, counted, asked to stop and joined, on every way out. The
// owner keeps its own locks and condition variables; the crew only owns the
// threads, the stop it asks for and the call's stop flag it hands on.
#pragma once

#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

// The call's stop flag (`watch`) is seen by every crew: a crew's work reads
// callStopped() where it can leave work undone (before a block, an action).
// A crew need not read it when its threads never run more than a bounded
// stretch ahead of a thread that reads the flag itself and then stops the
// crew: the cutting threads of a big job's reading are at most their ring of
// blocks ahead of the interpreting thread, which reads the flag between
// blocks.
class ThreadCrew {
 public:
  explicit ThreadCrew(const std::atomic<bool>* callStop = nullptr) : callStop_(callStop) {}
  ThreadCrew(const ThreadCrew&) = delete;
  ThreadCrew& operator=(const ThreadCrew&) = delete;
  // Asks the threads to stop and joins them. Threads that may wait on the
  // owner's condition variables are stopped by the owner first, with
  // stop(wake), which wakes them.
  ~ThreadCrew() {
    stop([] {});
  }

  // Before start: the call's stop flag (nullptr: none).
  void watch(const std::atomic<bool>* callStop) { callStop_ = callStop; }

  // Starts up to n threads, thread i running work(i), on a crew with none
  // running; returns how many started. A thread that cannot be made is no
  // error: the ones made before it run and the rest are not started (maybe
  // none). Nothing is allocated once the threads run.
  template <class Work>
  unsigned start(unsigned n, const Work& work) {
    stop_.store(false, std::memory_order_relaxed);
    if (!makeRoom(n)) return 0;
    for (unsigned i = 0; i < n; ++i) {
      try {
        threads_.emplace_back([work, i] { work(i); });
      } catch (const std::system_error&) {
        break;
      } catch (const std::bad_alloc&) {
        break;
      }
    }
    return started();
  }

  // Threads started and not yet joined.
  unsigned started() const { return static_cast<unsigned>(threads_.size()); }

  // Asks every thread to stop (stopAsked() is true from here on), calls
  // wake() so that threads waiting on the owner's condition variables see it
  // (it takes the owner's mutex and notifies them), and joins every thread.
  template <class Wake>
  void stop(const Wake& wake) {
    if (threads_.empty()) return;
    stop_.store(true, std::memory_order_release);
    wake();
    join();
  }

  // True once stop was asked for; the threads read it under the owner's
  // mutex in their waits, or on their own while they wait awake.
  bool stopAsked() const { return stop_.load(std::memory_order_acquire); }

  // True once the call's stop flag is set.
  bool callStopped() const { return callStop_ && callStop_->load(std::memory_order_relaxed); }
  const std::atomic<bool>* callStop() const { return callStop_; }

 private:
  bool makeRoom(unsigned n);
  void join();

  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  const std::atomic<bool>* callStop_;
};
