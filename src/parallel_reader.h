// Reads a big job file on several threads: the file is split at line ends
// into blocks, cutting threads turn each block's lines into read words, and
// the interpreting thread takes the blocks in file order, so that everything
// after the cutting (interpreter, time estimate, drawing) happens as on one
// thread. Also the choice of how many cutting threads a call gets.
#pragma once

#include <cstdint>
#include <functional>

#include "line_intake.h"
#include "line_reader.h"

// Called after each block the interpreting thread took: the bytes of the file
// taken so far and the lines of the block, empty ones included.
using BlockTakenFn = std::function<void(uint64_t bytesTaken, int32_t lines)>;

// Takes the lines of reader's file into the intake, cut on `threads`
// threads, as LineIntake::take would take them one by one, with the reader's rules for line
// ends and over-long lines and its messages in their places. Called before
// any line was taken from reader. Leaves reader at the first byte it did not
// take (the end of the file, or the start of a line longer than a block, from
// where the caller reads on) and returns true; false, with nothing taken,
// when no thread could be started.
bool takeLinesInParallel(LineIntake& intake, LineReader& reader, unsigned threads,
                         const BlockTakenFn& blockTaken = nullptr);

// Cutting threads for a job of fileSize bytes read from parallelFrom bytes
// on (0: every job; UINT64_MAX: none) with `wanted` threads (0: the cores
// left free for them, `free`, once the call's other threads have theirs).
// 0 means one thread: the ordinary reading.
unsigned cuttingThreadsFor(uint64_t fileSize, uint64_t parallelFrom, unsigned wanted,
                           unsigned free);
