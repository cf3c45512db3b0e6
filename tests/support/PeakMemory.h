#pragma once
// The most memory the process has held resident so far (VmHWM of /proc/self/status), in bytes; 0 when
// unknown.

#include <cstdint>
#include <fstream>
#include <string>

namespace test {

inline std::uint64_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024; // given in kB
    return 0;
}

// A bound that hostile answers must leave the process under, far above what the tests need otherwise.
inline constexpr std::uint64_t kPeakResidentBound = 300u * 1024u * 1024u;

} // namespace test
