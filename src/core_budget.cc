#include "core_budget.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace {

// Cores this thread may run on: its affinity mask where the system keeps
// one, else the cores the runtime reports.
unsigned usableCores() {
#if !defined(__EMSCRIPTEN__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Threads of the whole machine that are running or waiting to run now, less
// the one asking; 0 when unknown. A WebAssembly module has no /proc to ask
// (and no file system behind fopen), and runs on one thread anyway.
unsigned othersRunning() {
#if defined(__EMSCRIPTEN__)
  return 0;
#else
  FILE* f = std::fopen("/proc/loadavg", "re");
  if (!f) return 0;
  double a, b, c;
  unsigned running = 0, total = 0;
  const int got = std::fscanf(f, "%lf %lf %lf %u/%u", &a, &b, &c, &running, &total);
  std::fclose(f);
  return got == 5 && running > 0 ? running - 1 : 0;
#endif
}

std::atomic<unsigned> runningCalls{0};

}  // namespace

unsigned coresToSpare() {
  const unsigned cores = usableCores();
  const unsigned calls = std::max(1u, runningCalls.load(std::memory_order_relaxed));
  // The machine's running threads spread over all its cores: a call held to
  // some of them meets its share of those threads there, rounded up.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const uint64_t all = online > long(cores) ? uint64_t(online) : cores;
  const unsigned others = unsigned((uint64_t(othersRunning()) * cores + all - 1) / all);
  const unsigned free = cores > others ? cores - others : 0;
  return std::min(free, cores / calls);
}

RunningCall::RunningCall() { runningCalls.fetch_add(1, std::memory_order_relaxed); }
RunningCall::~RunningCall() { runningCalls.fetch_sub(1, std::memory_order_relaxed); }
