// The floor for dialpool's CPU per redial: only one redial's work, for every
// host at once, on one thread, with the same libraries (Asio, hiredis) and
// nothing else: no schedule, no records kept, no log, no API.
//
//   redial_floor --hosts FILE --redis HOST:PORT [--key bench]
//
// FILE: one host a line, "NAME ADDRESS PORT PROXY_PORT". Each host, again
// and again: one pipeline HDEL + PUBLISH; connect, send one byte, read the
// reply, close; one HGET; one pipeline HSET + PUBLISH + HSET of a record.
// Prints "redials N" (the running total) once a second.
#include <asio.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "reply.h"

namespace {

using asio::ip::tcp;

// hiredis' event hooks on the loop, as small as they come.
struct Watch {
    // Wraps hiredis' socket in an Asio descriptor so the loop can wait on it; main sets ac before
    // any hook is installed, so every hook call finds it set.
    Watch(asio::io_context& io, int fd) : descriptor(io, fd) {}
    asio::posix::stream_descriptor descriptor;
    redisAsyncContext* ac = nullptr;
    // The want flags follow what hiredis asked for through its add and del hooks; reading and
    // writing mark a wait already queued, so each direction has at most one wait outstanding.
    bool reading = false, writing = false, wantRead = false, wantWrite = false;
};

// Queues one readable wait while hiredis wants reads; on completion hiredis reads, then the wait
// is queued again, so the chain stops only once delRead has cleared wantRead or a wait fails.
void armRead(Watch* w) {
    if (!w->wantRead || w->reading) return;
    w->reading = true;
    w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [w](const asio::error_code& ec) {
        w->reading = false;
        if (ec) return;
        redisAsyncHandleRead(w->ac);
        armRead(w);
    });
}

// The write twin of armRead: hiredis flushes its output on each writable event, and the chain ends
// once delWrite clears wantWrite.
void armWrite(Watch* w) {
    if (!w->wantWrite || w->writing) return;
    w->writing = true;
    w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write, [w](const asio::error_code& ec) {
        w->writing = false;
        if (ec) return;
        redisAsyncHandleWrite(w->ac);
        armWrite(w);
    });
}

// One host's state through a redial; callbacks hold a reference to it, so main keeps it in a
// unique_ptr whose address stays put while the loop runs.
struct Host {
    std::string name;
    tcp::endpoint machine;
    int proxyPort = 0;
    // Replaced at each ask, which drops the socket of the redial before.
    std::unique_ptr<tcp::socket> socket;
    // The host's reply so far; parseReply reads all of it after every chunk.
    std::string received;
    char chunk[512];
    std::string ip;
    // Names the pipeline the pending replies belong to; replied picks the next step from it.
    enum class Step { withdraw, lookUp, publish } step = Step::withdraw;
    int pending = 0;  // replies still to come in this pipeline
};

// One loop and one Redis connection shared by every host, so all hosts' commands go down this
// single connection.
asio::io_context io;
redisAsyncContext* redis = nullptr;
std::string key = "bench";
std::string channel;
// Counts whole cycles only; a cycle cut short by a failed connect, write or parse goes back to
// withdraw uncounted.
unsigned long long redials = 0;

void withdraw(Host& h);

void replied(redisAsyncContext*, void* reply, void* privdata);

void published(Host& h) {
    ++redials;
    withdraw(h);
}

void lookedUp(Host& h) {
    const std::string proxy = h.ip + ":" + std::to_string(h.proxyPort);
    char record[256];
    // snprintf writes at most 255 characters and the terminator; the record sent is whatever fits.
    std::snprintf(record, sizeof record, "{\"name\":\"%s\",\"state\":\"live\",\"ip\":\"%s\",\"proxy\":\"%s\"}",
                  h.name.c_str(), h.ip.c_str(), proxy.c_str());
    const std::string message = "floor\n+" + h.name + " " + proxy;
    h.step = Host::Step::publish;
    // Set before any command goes out, since each of the three replies counts it down and only the
    // third moves on.
    h.pending = 3;
    redisAsyncCommand(redis, replied, &h, "HSET %s %s %s", key.c_str(), h.name.c_str(), proxy.c_str());
    // %b takes pointer and length, so the message with its newline goes through as one argument.
    redisAsyncCommand(redis, replied, &h, "PUBLISH %s %b", channel.c_str(), message.data(), message.size());
    redisAsyncCommand(redis, replied, &h, "HSET %s:hosts %s %s", key.c_str(), h.name.c_str(), record);
}

// Reads up to 512 bytes at a time and reparses everything received; an incomplete reply keeps
// reading unless the socket reported an error or end of stream.
void readMore(Host& h) {
    h.socket->async_read_some(asio::buffer(h.chunk), [&h](const asio::error_code& ec, std::size_t n) {
        h.received.append(h.chunk, n);
        const dialpool::Reply reply = dialpool::parseReply(h.received);
        if (reply.kind == dialpool::ReplyKind::incomplete && !ec) return readMore(h);
        asio::error_code ignored;
        // Closed in every outcome, before the Redis step, so no connection outlives one ask.
        h.socket->close(ignored);
        // Anything but an address, such as an error reply or data cut off by the peer, starts the
        // cycle over without counting a redial.
        if (reply.kind != dialpool::ReplyKind::ip) return withdraw(h);
        h.ip = reply.ip;
        h.step = Host::Step::lookUp;
        h.pending = 1;
        // With the default key this reads field IP from the hash bench:seen.
        redisAsyncCommand(redis, replied, &h, "HGET %s:seen %s", key.c_str(), h.ip.c_str());
    });
}

// Connects, sends one newline, then reads the reply; a failed connect or write goes straight back
// to withdraw.
void ask(Host& h) {
    h.socket = std::make_unique<tcp::socket>(io);
    h.received.clear();
    h.socket->async_connect(h.machine, [&h](const asio::error_code& ec) {
        if (ec) return withdraw(h);
        // The length 1 sends only the newline, not the literal's terminating zero.
        asio::async_write(*h.socket, asio::buffer("\n", 1), [&h](const asio::error_code& e, std::size_t) {
            if (e) return withdraw(h);
            readMore(h);
        });
    });
}

// Shared callback for every command, with the Host that sent it as privdata. The reply is never
// looked at: each pipeline counts its replies down and only the last one advances the step.
void replied(redisAsyncContext*, void*, void* privdata) {
    Host& h = *static_cast<Host*>(privdata);
    if (--h.pending > 0) return;
    switch (h.step) {
    case Host::Step::withdraw: return ask(h);
    case Host::Step::lookUp: return lookedUp(h);
    case Host::Step::publish: return published(h);
    }
}

// Start of each cycle: removes the host from the KEY hash and publishes "-NAME" on KEY:pool; once
// both replies are in, replied calls ask.
void withdraw(Host& h) {
    const std::string message = "floor\n-" + h.name;
    h.step = Host::Step::withdraw;
    h.pending = 2;
    redisAsyncCommand(redis, replied, &h, "HDEL %s %s", key.c_str(), h.name.c_str());
    redisAsyncCommand(redis, replied, &h, "PUBLISH %s %b", channel.c_str(), message.data(), message.size());
}

// Prints the running total each second; an error on the wait, as when the timer is cancelled, ends
// the chain.
void report(asio::steady_timer& timer) {
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([&timer](const asio::error_code& ec) {
        if (ec) return;
        std::printf("redials %llu\n", redials);
        std::fflush(stdout);
        report(timer);
    });
}

}  // namespace

// Flags come in pairs: an unknown flag is skipped with its value, and a last flag without a value
// is ignored.
int main(int argc, char** argv) {
    std::string hostsPath, redisAt;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--hosts") hostsPath = argv[i + 1];
        else if (arg == "--redis") redisAt = argv[i + 1];
        else if (arg == "--key") key = argv[i + 1];
    }
    if (hostsPath.empty() || redisAt.find(':') == std::string::npos) {
        std::fprintf(stderr, "usage: redial_floor --hosts FILE --redis HOST:PORT [--key K]\n");
        return 2;
    }
    // With the default key the channel is bench:pool and the hashes are bench, bench:hosts and
    // bench:seen.
    channel = key + ":pool";
    std::vector<std::unique_ptr<Host>> hosts;
    std::ifstream in(hostsPath);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        auto h = std::make_unique<Host>();
        std::string address;
        int port = 0;
        // A line missing any of the four fields, or with a non-numeric port, is skipped;
        // make_address_v4 throws on text that is not dotted IPv4.
        if (!(fields >> h->name >> address >> port >> h->proxyPort)) continue;
        h->machine = tcp::endpoint(asio::ip::make_address_v4(address), static_cast<unsigned short>(port));
        hosts.push_back(std::move(h));
    }
    // Splits at the last colon: "localhost:6379" gives host localhost and port 6379; stoi throws
    // if the port part is not a number.
    const auto colon = redisAt.rfind(':');
    redis = redisAsyncConnect(redisAt.substr(0, colon).c_str(), std::stoi(redisAt.substr(colon + 1)));
    // redisAsyncConnect starts a non-blocking connect, so only a failure found at once is caught
    // here.
    if (!redis || redis->err) {
        std::fprintf(stderr, "redial_floor: cannot connect to redis at %s\n", redisAt.c_str());
        return 1;
    }
    // hiredis calls these hooks whenever it needs the socket readable or writable, handing back
    // ev.data as p.
    auto* watch = new Watch(io, redis->c.fd);
    watch->ac = redis;
    redis->ev.data = watch;
    redis->ev.addRead = [](void* p) {
        static_cast<Watch*>(p)->wantRead = true;
        armRead(static_cast<Watch*>(p));
    };
    // Clearing the flag does not cancel a queued wait; the chain just stops after that wait
    // completes.
    redis->ev.delRead = [](void* p) { static_cast<Watch*>(p)->wantRead = false; };
    redis->ev.addWrite = [](void* p) {
        static_cast<Watch*>(p)->wantWrite = true;
        armWrite(static_cast<Watch*>(p));
    };
    redis->ev.delWrite = [](void* p) { static_cast<Watch*>(p)->wantWrite = false; };

    // SIGINT or SIGTERM stops the loop; io.run then returns and the final total is printed.
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([](const asio::error_code&, int) { io.stop(); });
    asio::steady_timer timer(io);
    report(timer);
    // Every host starts its first cycle at once, so all hosts are in flight together on this one
    // thread.
    for (auto& h : hosts) withdraw(*h);
    io.run();
    std::printf("redials %llu\n", redials);
    return 0;
}
