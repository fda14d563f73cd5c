// The HTTP API: the routes, the tokens, and where each request is answered.
// The pool reads (/random, /proxies, /names, /all, /count), /metrics and
// the page are answered at once on the server's threads from memory; what
// needs Redis or the loop (/hosts, /events, the POSTs) goes to a few
// worker threads, so that a slow Redis never holds up /random.
#pragma once

#include <asio/thread_pool.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "api_access.h"
#include "controller.h"
#include "fleet.h"
#include "http_server.h"
#include "log.h"

namespace dialpool {

class Api {
public:
    // `page` is served at GET / (empty: 404).
    Api(Controller& controller, Logger& log, std::string_view page);
    ~Api();

    bool start(const HostPort& at, std::string& error);
    void stop();

private:
    void handle(HttpRequest& request, const HttpServer::Respond& respond);
    // Runs `work` on a worker thread and answers with what it gives.
    template <typename Work>
    void later(const HttpServer::Respond& respond, Work work);

    HttpResponse hosts(const Access& access) const;
    HttpResponse events(double since);
    HttpResponse redial(const std::string& name);
    HttpResponse ban(const std::string& proxy);
    HttpResponse demandAnswer(std::optional<Controller::Demand> result, const std::string& name,
                              const std::string& reason) const;

    Controller& controller_;
    Logger& log_;
    std::string_view page_;
    PoolConfig pool_;
    std::unique_ptr<HttpServer> server_;
    // After the server: answers still queued here hold its connections, and
    // go first.
    asio::thread_pool workers_;
};

}  // namespace dialpool
