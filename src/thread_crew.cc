/*
 * Reserves the crew's thread slots and joins its threads.
 */
#include "thread_crew.h"

#include <stdexcept>

bool ThreadCrew::makeRoom(unsigned n) {
  try {
    threads_.reserve(n);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

void ThreadCrew::join() {
  for (std::thread& t : threads_) t.join();
  // Makes started() 0, so another stop() returns early.
  threads_.resize(0);
}
