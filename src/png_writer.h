// Writes the picture as a PNG file: encoded in memory, written to a temporary
// file beside the target and renamed over it only once complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Codes of our own for file failures after encoding (LodePNG's are below 100).
enum : unsigned {
  kPngWriteFailed = 1001,
  kPngCloseFailed = 1002,
  kPngRenameFailed = 1003,
};

// Encodes 8-bit RGBA pixels to the bytes LodePNG's encoder makes with its
// default settings (encodeDefaultPng); returns LodePNG's code.
// With fast set, a picture whose pixels are all opaque greys (R = G = B,
// A = 255) is stored as 8-bit grey, each row Sub-filtered and compressed by
// libdeflate instead: several times faster, the same pixels when decoded, a
// somewhat larger file. Any other picture takes the default path.
unsigned encodePng(const uint8_t* pixels, uint32_t width, uint32_t height,
                   std::vector<uint8_t>& png, bool fast = false);

// Encodes and writes the picture to path; 0 on success, else an error code.
unsigned saveImage(const std::string& path, const uint8_t* pixels, uint32_t width,
                   uint32_t height, bool fast = false);

// The text of an error code of saveImage.
const char* saveImageErrorText(unsigned code);
