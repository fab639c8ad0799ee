// The main flow's measured flags: -1 while nothing was measured, then 0 or 1.
#pragma once

namespace corvane {

inline constexpr int MEASURED_UNKNOWN = -1;

// A flag still unknown takes the new result; a known one stays 1 only while
// every further result is true.
constexpr void combine_measured_flag(int* flag, bool measured) {
  if (*flag == MEASURED_UNKNOWN)
    *flag = measured;
  else
    *flag = *flag == 1 && measured;
}

}  // namespace corvane
