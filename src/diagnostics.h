// The lines the renderer prints: diagnostics on standard output, errors and
// warnings on standard error, each written whole, ended and flushed at once.
#pragma once

#include <string>
#include <string_view>

// Writes text and a line end to standard error and flushes it.
void reportError(std::string_view text);

// Writes text as it is to standard output and flushes it.
void printOut(std::string_view text);

// Text of the job echoed in a message: as it is up to a few hundred bytes,
// longer text cut there and followed by its length.
std::string echoText(std::string_view text);

// While one of these lives, reportError and printOut write nothing from the
// thread that made it: a first pass over a job reads every line the second
// pass reads again, and its lines would come out twice.
class QuietReports {
 public:
  QuietReports();
  ~QuietReports();
  QuietReports(const QuietReports&) = delete;
  QuietReports& operator=(const QuietReports&) = delete;

 private:
  bool was_;
};

// printf-style formatting into a string.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A 64-bit float as a stream writes it by default (%g).
std::string formatNumber(double v);
