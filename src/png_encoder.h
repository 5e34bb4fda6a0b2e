// The default PNG encoding of an 8-bit RGBA picture, byte for byte what
// LodePNG's encoder makes with its default settings, in a fraction of its time
// for the pictures the renderer draws (opaque greys on white).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "png_deflate.h"

// Wall time of the stages of one encode, in seconds.
struct PngStageTimes {
  double scan = 0;     // the grey check and the levels present
  double rows = 0;     // colour mode, conversion and row filters
  double deflate = 0;  // the zlib compression of the filtered rows
  double chunks = 0;   // signature, chunks and their CRCs
  bool own = false;    // false when the picture went to LodePNG's encoder whole
};

// Encodes the picture into png and returns LodePNG's code (0 on success).
// A picture whose pixels are all opaque greys (R = G = B, A = 255) is encoded
// here: the stored colour mode, bit depth, palette and row filters are the
// ones LodePNG chooses, and the rows are compressed into the zlib stream its
// compressor makes with its default settings (compressRows, on up to threads
// threads). Any other picture, and one without pixels, is handed to LodePNG's
// encoder. times, when given, receives the stage times. Once *stop is true
// the encoding ends with kPngStopped and png empty: the flag is looked at
// between pieces of about a million pixels or bytes in every stage, and
// before a picture is handed to LodePNG's encoder (which runs to its end).
unsigned encodeDefaultPng(const uint8_t* pixels, uint32_t width, uint32_t height,
                          std::vector<uint8_t>& png, PngStageTimes* times = nullptr,
                          unsigned threads = 1, const std::atomic<bool>* stop = nullptr);
