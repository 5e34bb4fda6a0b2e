// Fuzz target over one whole rendering: the input chooses option values and
// carries the job file (fuzz_input.h). The picture is encoded in memory and no
// file is written.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "render_run.h"

namespace {

int jobFd = -1;
std::string jobPath;

void writeJob(std::string_view job) {
  if (ftruncate(jobFd, 0) != 0) std::abort();
  off_t at = 0;
  while (!job.empty()) {
    ssize_t n = pwrite(jobFd, job.data(), job.size(), at);
    if (n <= 0) std::abort();
    job.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" const char* __asan_default_options() {
  // A picture beyond 24 MB is refused like a failed allocation: the fuzzer
  // explores that path instead of spending its time on huge pictures (and
  // libFuzzer itself needs one block of 20 MB).
  return "allocator_may_return_null=1:max_allocation_size_mb=24";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The job file lives in memory; the renderer opens it by path.
  jobFd = memfd_create("job", MFD_CLOEXEC);
  if (jobFd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  jobPath = "/proc/self/fd/" + std::to_string(jobFd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RenderOptions o;
  std::string_view job;
  if (!fuzz_input::decode(data, size, o, job)) return 0;
  writeJob(job);

  std::vector<uint8_t> png;
  o.input = jobPath;
  o.output = "unused.png";
  o.pngMemory = &png;
  // The reader's byte count only grows, and at the end it is the whole file.
  uint64_t lastBytes = 0, lastSize = 0;
  bool ordered = true;
  auto progress = [&](uint64_t bytes, uint64_t fileSize, int32_t) {
    if (bytes < lastBytes || (fileSize != 0 && bytes > fileSize)) ordered = false;
    lastBytes = bytes;
    lastSize = fileSize;
  };
  RenderResult result = renderJob(o, progress);
  if (!ordered || lastBytes != job.size() || lastSize != job.size()) std::abort();

  // What every finished call must hold: a PNG exactly when a picture was
  // asked for and the call says it succeeded.
  const bool wantPicture = result.outcome == RenderOutcome::Success && !o.fastDetectBounds;
  const bool isPng = png.size() >= 8 && png[1] == 'P' && png[2] == 'N' && png[3] == 'G';
  if (wantPicture != isPng) std::abort();
  if (result.outcome == RenderOutcome::InputNotFound) std::abort();

  // Drawn and timed on a second thread, the job gives what it gives on one.
  if (o.secondThreadFrom == 0) {
    std::vector<uint8_t> alone;
    o.secondThreadFrom = UINT64_MAX;
    o.pngMemory = &alone;
    const RenderResult one = renderJob(o);
    if (alone != png || !sameBits(one.totalTime, result.totalTime) ||
        one.totalLines != result.totalLines || !sameBits(one.bounds.left, result.bounds.left) ||
        !sameBits(one.bounds.top, result.bounds.top) ||
        !sameBits(one.bounds.right, result.bounds.right) ||
        !sameBits(one.bounds.bottom, result.bounds.bottom) || one.imageWidth != result.imageWidth ||
        one.imageHeight != result.imageHeight) {
      std::abort();
    }
  }
  return 0;
}
