// Writes the picture as a PNG file: encoded in memory, then put at the output
// path by the output file's rules (a regular file replaced only once the new
// one is complete).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "output_file.h"
#include "png_encoder.h"

// kPngStopped (png_deflate.h) is saveImage's code for a run whose stop flag
// was set: nothing was written, or, into a FIFO or a device, only what its
// reader has been given.

// Encodes 8-bit RGBA pixels to the bytes LodePNG's encoder makes with its
// default settings (encodeDefaultPng); returns LodePNG's code.
// With fast set, a picture whose pixels are all opaque greys (R = G = B,
// A = 255) is stored as 8-bit grey, each row Sub-filtered and compressed by
// libdeflate instead: several times faster, the same pixels when decoded, a
// somewhat larger file. Any other picture takes the default path.
// Once *stop is true the encoding ends with kPngStopped (encodeDefaultPng);
// the fast path looks at the flag while it takes the greys and before and
// after their compression.
unsigned encodePng(const uint8_t* pixels, uint32_t width, uint32_t height,
                   std::vector<uint8_t>& png, bool fast = false,
                   const std::atomic<bool>* stop = nullptr);

// Encodes and writes the picture to path; 0 on success, else an error code.
// When stop is given and set before the writing ends, the code is
// kPngStopped, with no file left behind (writeOutputFile).
unsigned saveImage(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height,
                   bool fast = false, const std::atomic<bool>* stop = nullptr);

// The text of an error code of saveImage.
const char* saveImageErrorText(unsigned code);
