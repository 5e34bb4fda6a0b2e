// Puts finished bytes at an output path: a regular file there, or at the end
// of its links, is replaced whole or not at all; a new path is created; a
// character device or FIFO is written as it stands; anything else is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Codes of our own for file failures (LodePNG's are below 100; 79, its
// "failed to open file for writing", stands for a file that cannot be made
// or opened).
enum : unsigned {
  kPngWriteFailed = 1001,
  kPngCloseFailed = 1002,
  kPngRenameFailed = 1003,
  kOutputIsFolder = 1004,
  kOutputIsSocket = 1005,
  kOutputIsBlockDevice = 1006,
};

// Writes size bytes to path under the rules above; 0 on success, else a code.
// A regular file whose folder takes no new file, but which is itself
// writable, is written in place, with a warning line on standard error.
unsigned writeOutputFile(const std::string& path, const uint8_t* data, size_t size);

// The text of a code of writeOutputFile other than 79; null for any other code.
const char* outputFileErrorText(unsigned code);
