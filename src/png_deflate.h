// The zlib stream of a PNG's filtered rows, byte for byte the stream LodePNG's
// compressor makes with its default settings (dynamic blocks of its sizes, a
// 2048-byte window, lazy matching), with its blocks matched on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Compresses data into zlib: the two header bytes, the deflate blocks and the
// Adler-32 of data. threads is how many threads may share the matching (1:
// this one alone); the bytes do not depend on it. Returns 0, or LodePNG's 83
// when memory runs out.
unsigned compressRows(const uint8_t* data, size_t size, std::vector<uint8_t>& zlib,
                      unsigned threads);
