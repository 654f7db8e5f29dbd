// Benchmark helper: fields of /proc/self/status, in KiB (VmRSS:, VmHWM:, ...).
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "types.hpp"

namespace morvane::support {

inline u64 status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t len = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, len, field) == 0) return std::strtoull(line.c_str() + len + 1, nullptr, 10);
  }
  return 0;
}

}  // namespace morvane::support
