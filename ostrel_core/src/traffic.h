#pragma once

#include <cstdint>

namespace nimbra::ostrel {

// Traffic figures for the status stream; touched only on the I/O thread.
struct Traffic {
    std::uint64_t uplinkTotal = 0;
    std::uint64_t downlinkTotal = 0;
    int connectionsIn = 0;
    int connectionsOut = 0;
};

}  // namespace nimbra::ostrel
