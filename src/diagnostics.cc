/*
 * Writes messages whole to the standard streams unless the calling thread is silenced, and builds
 * their texts with printf-style formatting.
 */
#include "diagnostics.h"

#include <cstdarg>
#include <cstdio>

namespace {
thread_local bool quiet = false;
}

// Keeping the earlier value lets these nest: when an inner one ends, the thread stays quiet until
// the outermost does.
QuietReports::QuietReports() : was_(quiet) { quiet = true; }
QuietReports::~QuietReports() { quiet = was_; }

void reportError(std::string_view text) {
  if (quiet) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void printOut(std::string_view text) {
  if (quiet) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string formatText(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so the second pass needs its own copy, taken beforehand.
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string out;
  if (n < 0) {
    va_end(again);
    return out;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    // The extra byte holds the terminating zero, which the next resize drops: 300 characters are
    // written into 301 bytes.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

std::string echoText(std::string_view text) {
  constexpr size_t kEchoBytes = 200;
  if (text.size() <= kEchoBytes) return std::string(text);
  std::string out(text.substr(0, kEchoBytes));
  out += formatText("... (%zu bytes in all)", text.size());
  return out;
}

std::string formatNumber(double v) { return formatText("%g", v); }
