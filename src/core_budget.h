// The budget of cores: how many cores a call can count on while other calls
// run in the process and other work keeps the machine busy, and the count of
// the calls running, which every threaded stage reads for its choices.
#pragma once

// Cores a call can count on now: its share of the cores this process may use
// among the calls running in it, less those other work keeps busy (0 or more).
unsigned coresToSpare();

// Counts a call as running for as long as it lives, for coresToSpare.
class RunningCall {
 public:
  RunningCall();
  ~RunningCall();
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;
};
