// Fuzz target whose check reads its job from a file in memory: built once
// as standard_fuzzer (checkStandard) and once as parallel_fuzzer
// (checkParallel), the check named by FUZZ_CHECK (see fuzz_checks.h).
#include <cstddef>
#include <cstdint>

#include "fuzz_checks.h"
#include "memory_job.h"

namespace {
fuzz_checks::JobFile job;
}  // namespace

extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=24";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  job = memory_job::open();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  memory_job::fail(fuzz_checks::FUZZ_CHECK(data, size, job));
  return 0;
}
