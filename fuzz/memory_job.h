// The job file of a fuzz target: a file in memory that the renderer opens by
// its path, and the stream the target's findings are written to, kept from
// before libFuzzer closes standard error (-close_fd_mask).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_checks.h"

namespace memory_job {

inline int jobFd = -1;
inline int reportFd = -1;

inline void write(const std::string&, std::string_view job) {
  if (ftruncate(jobFd, 0) != 0) std::abort();
  off_t at = 0;
  while (!job.empty()) {
    const ssize_t n = pwrite(jobFd, job.data(), job.size(), at);
    if (n <= 0) std::abort();
    job.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
}

// Makes the file; for LLVMFuzzerInitialize.
inline fuzz_checks::JobFile open() {
  jobFd = memfd_create("job", MFD_CLOEXEC);
  reportFd = dup(2);
  if (jobFd < 0 || reportFd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  return {"/proc/self/fd/" + std::to_string(jobFd), write};
}

// A property that failed: says which, and stops the run as a crash would.
inline void fail(const std::string& why) {
  if (why.empty()) return;
  const std::string line = "fuzz finding: " + why + "\n";
  if (::write(reportFd, line.data(), line.size()) < 0) {
  }
  std::abort();
}

}  // namespace memory_job
