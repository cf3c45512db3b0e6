#pragma once
// How much later than its limit a wait may end in a test. The tests run side by side (ctest -j) on a shared
// machine, and again under the sanitizers, where a thread can wait seconds for a processor. A timed check
// allows this much over the limit it checks; what it tells apart (a wait that no limit ends: many minutes,
// or none that ends at all) lies far beyond.

#include <chrono>

namespace test {

inline constexpr std::chrono::seconds kLoadedMachineSlack{15};

} // namespace test
