// Program-wide values kept across events. Everything runs on the window's
// thread, so nothing here is locked.
#pragma once

#include <cstdint>
#include <string>

namespace dial {

struct ProgramState {
    std::int64_t dialStartStamp = 0;
    std::int64_t dialEndStamp = 0;
    unsigned codePage = 936;
    int osVersionWord = 0;
    std::size_t sendChunkSize = 1048576;
    std::string primaryHost;
    std::string secondaryHost;
    std::string currentHost;
    std::string host1Status;
    std::string host2Status;
};

}  // namespace dial
