// The program-wide values, owned by the composition and handed out in parts:
// each part gets only what it reads or writes. Everything runs on the
// window's thread, so nothing here is locked.
#pragma once

#include <cstddef>

#include "dial/dial_operations.h"
#include "service/node_hosts.h"

namespace dial {

struct ProgramState {
    DialStamps stamps;  // the dial tasks and the client service's redial
    // Set once by start-up, never changed afterwards.
    unsigned codePage = 0;           // the runner and the node log's decoding
    int osVersionWord = 0;           // the runner's choice of interpreter
    std::size_t sendChunkSize = 0;   // the web request's body pieces
    NodeHostState hosts;  // the host check; the service reads the statuses
};

}  // namespace dial
