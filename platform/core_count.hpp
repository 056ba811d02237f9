#pragma once
// The number of cores, worked out once for the engine, the converter and the viewer.
#include <thread>

namespace tessaro::platform {

// The cores the system reports, at least 1 (the system may not know).
inline int coreCount()
{
    static const int cores = [] {
        const unsigned n = std::thread::hardware_concurrency();
        return n == 0 ? 1 : static_cast<int>(n);
    }();
    return cores;
}

}  // namespace tessaro::platform
