// The memory figures of the benchmarks: this process's resident size and its peak, read from
// /proc/self/status, and the peak reset to the size of the moment.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:", ...), or -1 when it is missing.
inline long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

// Sets the peak (VmHWM) back to the resident size of the moment.
inline void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

}  // namespace bench
