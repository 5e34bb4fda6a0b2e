// Helpers for the tests that run whole renderings: a run with what it printed
// caught, the options of a job written to a scratch folder, and PNG pictures
// decoded from a file or from memory.
#pragma once

#include <gtest/gtest.h>
#include <lodepng.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "render_run.h"
#include "test_support.h"

namespace test_support {

// What a run returned, and what it printed on standard output and error.
struct CapturedRun {
  RenderResult result;
  std::string out, err;
};

inline CapturedRun runCaptured(const RenderOptions& o, const ProgressFn& progress = nullptr) {
  CapturedRun r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.result = renderJob(o, progress);
  r.err = testing::internal::GetCapturedStderr();
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

// A run whose printed lines are dropped.
inline RenderResult quietRun(const RenderOptions& o, const ProgressFn& progress = nullptr) {
  return runCaptured(o, progress).result;
}

// Options that read `job`, written to `name` in dir, and write out.png there.
inline RenderOptions jobOptions(const ScratchDir& dir, const std::string& job,
                                const std::string& name = "job.gcode") {
  RenderOptions o;
  o.input = dir.file(name);
  o.output = dir.file("out.png");
  writeFile(o.input, job);
  return o;
}

// A decoded picture, 8-bit RGBA.
struct Png {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgba;
  // The R byte of pixel (x, y), the level that R, G and B share.
  int levelAt(unsigned x, unsigned y) const { return rgba[(size_t(y) * width + x) * 4]; }
};

// False, with png left empty, when the file is no PNG that decodes.
inline bool decodePng(const std::string& path, Png& png) {
  unsigned char* data = nullptr;
  const unsigned err = lodepng_decode32_file(&data, &png.width, &png.height, path.c_str());
  if (err == 0) png.rgba.assign(data, data + size_t(png.width) * png.height * 4);
  std::free(data);
  return err == 0;
}

// The same for a PNG held in memory.
inline bool decodePng(const std::vector<uint8_t>& bytes, Png& png) {
  unsigned char* data = nullptr;
  const unsigned err =
      bytes.empty() ? 1
                    : lodepng_decode32(&data, &png.width, &png.height, bytes.data(), bytes.size());
  if (err == 0) png.rgba.assign(data, data + size_t(png.width) * png.height * 4);
  std::free(data);
  return err == 0;
}

// A run whose PNG is kept in memory and decoded.
struct MemoryRun {
  RenderResult result;
  Png picture;          // empty when nothing was written
  uint64_t pixels = 0;  // fnv1a64 of the decoded bytes; 0 when nothing was written
};

// Runs o quietly with its PNG kept in memory (o.output is not written).
inline MemoryRun runInMemory(RenderOptions o) {
  std::vector<uint8_t> png;
  o.pngMemory = &png;
  MemoryRun r;
  r.result = quietRun(o);
  if (decodePng(png, r.picture)) r.pixels = fnv1a64(r.picture.rgba.data(), r.picture.rgba.size());
  return r;
}

}  // namespace test_support
