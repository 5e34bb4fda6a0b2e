// Reading a double from text with std::from_chars' contract, on every
// standard library: where the library has no floating-point from_chars, a
// reading of our own gives the very same bits, end positions and errors.
#pragma once

#include <charconv>
#include <system_error>

// The library's own reading is used where it has one; a build may ask for
// ours with LASER_PREVIEW_OWN_FROM_CHARS.
#if !defined(LASER_PREVIEW_OWN_FROM_CHARS) && \
    !(defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L)
#define LASER_PREVIEW_OWN_FROM_CHARS 1
#endif

namespace number_text_detail {

// std::from_chars for a double in the general, fixed and scientific formats:
// no leading blanks or '+', "inf", "infinity", "nan" and "nan(chars)" in any
// case, a correctly rounded value; invalid_argument with ptr at first when no
// number starts there, result_out_of_range (value unchanged) when the number
// rounds to infinity or a nonzero number to zero. The hexadecimal format is
// not read: invalid_argument.
std::from_chars_result ownReadDouble(const char* first, const char* last, double& value,
                                     std::chars_format format);

}  // namespace number_text_detail

inline std::from_chars_result readDouble(const char* first, const char* last, double& value,
                                         std::chars_format format = std::chars_format::general) {
#if defined(LASER_PREVIEW_OWN_FROM_CHARS)
  return number_text_detail::ownReadDouble(first, last, value, format);
#else
  return std::from_chars(first, last, value, format);
#endif
}
