// Fuzz target: the firmware's planner fed settings and moves directly (see
// checkPlanner in fuzz_checks.h).
#include <cstddef>
#include <cstdint>

#include "fuzz_checks.h"
#include "memory_job.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  memory_job::open();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  memory_job::fail(fuzz_checks::checkPlanner(data, size));
  return 0;
}
