// Puts finished bytes at an output path: a regular file there, or at the end
// of its links, is replaced whole or not at all; a new path is created; a
// character device or FIFO is written as it stands; anything else is refused.
// The writing can be stopped from another thread, also while it waits for a
// FIFO's reader or for room in a full pipe.
#pragma once

#include <atomic>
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
  // The stop flag was set: a regular file was left as it was; a FIFO or a
  // device keeps what its reader has been given.
  kOutputStopped = 1010,
};

// Writes size bytes to path under the rules above; 0 on success, else a code.
// A regular file whose folder takes no new file, but which is itself
// writable, is written in place, with a warning line on standard error.
// Once *stop is true the writing ends with kOutputStopped: before a regular
// file takes its new bytes, or within a few milliseconds while a FIFO waits
// for its reader or a pipe or device for room. Null (the default): never
// stopped, and a wait lasts as long as the reader takes.
unsigned writeOutputFile(const std::string& path, const uint8_t* data, size_t size,
                         const std::atomic<bool>* stop = nullptr);

// The text of a code of writeOutputFile other than 79; null for any other code.
const char* outputFileErrorText(unsigned code);
