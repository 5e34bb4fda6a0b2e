// The zlib stream of a PNG's filtered rows, byte for byte the stream LodePNG's
// compressor makes with its default settings (dynamic blocks of its sizes, a
// 2048-byte window, lazy matching), with its blocks matched on several threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// The code of an encoding, or of the writing of its file, ended by the
// call's stop flag.
constexpr unsigned kPngStopped = 1010;

// Compresses data into zlib: the two header bytes, the deflate blocks and the
// Adler-32 of data. threads is how many threads may share the matching (1:
// this one alone); the bytes do not depend on it. Returns 0, or LodePNG's 83
// when memory runs out. Once *stop is true no further block is matched and
// the code is kPngStopped, with zlib empty.
unsigned compressRows(const uint8_t* data, size_t size, std::vector<uint8_t>& zlib,
                      unsigned threads, const std::atomic<bool>* stop = nullptr);
