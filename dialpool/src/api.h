// The HTTP API on its own threads. It reads the pool from memory, the
// loop's snapshot and, for the rarer requests, Redis
// (its own connection per thread), and posts commands to the loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "controller.h"
#include "fleet.h"
#include "log.h"

namespace httplib {
class Server;
}

namespace dialpool {

class Api {
public:
    // `page` is served at GET / (empty: 404).
    Api(Controller& controller, Logger& log, std::string_view page);
    ~Api();

    bool start(const HostPort& at, std::string& error);
    void stop();

private:
    void routes();

    Controller& controller_;
    Logger& log_;
    std::string_view page_;
    PoolConfig pool_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

}  // namespace dialpool
