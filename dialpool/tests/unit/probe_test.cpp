// The request to one machine against a small loopback server that answers
// the way a machine may.
#include "probe.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <memory>
#include <thread>
#include <string>
#include <vector>

using namespace dialpool;
using asio::ip::tcp;

namespace {

// The bytes the replies put between fields; details print them in hex as A3 AC.
#define C "\xA3\xAC"

// Once a connection has sent its one byte: each piece is written after
// `gapMs`; then the connection is closed or held open.
struct Machine {
    std::vector<std::string> pieces;
    int gapMs = 0;
    bool closeAfter = false;
};

// Listens on a free loopback port, takes one connection, reads one byte into received_ and then
// plays its script; the script starts even when that read fails.
class FakeMachine {
public:
    FakeMachine(asio::io_context& io, Machine script)
        : acceptor_(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)), script_(std::move(script)) {
        acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
            if (ec) return;
            socket_ = std::make_shared<tcp::socket>(std::move(socket));
            asio::async_read(*socket_, asio::buffer(byte_, 1), [this](const asio::error_code& e, std::size_t n) {
                if (!e) received_.append(byte_, n);
                next(0);
            });
        });
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    const std::string& received() const { return received_; }

private:
    // k is the index of the next piece; at the end the socket is closed only if closeAfter is set,
    // otherwise it is held open.
    void next(std::size_t k) {
        if (k == script_.pieces.size()) {
            if (script_.closeAfter) socket_->close();
            return;
        }
        // The timer is captured in its own handler, which keeps it alive until it fires; a failed
        // write ends the script.
        auto timer = std::make_shared<asio::steady_timer>(acceptor_.get_executor(),
                                                          std::chrono::milliseconds(script_.gapMs));
        timer->async_wait([this, k, timer](const asio::error_code&) {
            asio::async_write(*socket_, asio::buffer(script_.pieces[k]),
                              [this, k](const asio::error_code& e, std::size_t) {
                                  if (!e) next(k + 1);
                              });
        });
    }

    tcp::acceptor acceptor_;
    Machine script_;
    std::shared_ptr<tcp::socket> socket_;
    char byte_[1];
    std::string received_;
};

// calls counts callbacks so that tests can require exactly one.
struct ProbeRun {
    ProbeResult result;
    int calls = 0;
};

// Runs one probe until its callback or a 10 s guard, then polls once more so that a second
// callback would show in calls. The loop is restarted first because an earlier run may have left
// it stopped.
ProbeRun probeOnce(asio::io_context& io, const std::string& address, std::uint16_t port, double timeout) {
    ProbeRun run;
    io.restart();
    auto probe = std::make_shared<Probe>(io, address, port, timeout);
    probe->start([&run](ProbeResult r) {
        run.result = std::move(r);
        ++run.calls;
    });
    asio::steady_timer guard(io, std::chrono::seconds(10));
    guard.async_wait([&io](const asio::error_code& ec) {
        if (!ec) io.stop();
    });
    while (run.calls == 0 && !io.stopped()) io.run_one();
    guard.cancel();
    io.restart();
    io.poll();  // nothing may call back a second time
    return run;
}

TEST(Probe, OneRequestOneValue) {
    // elapsedMs is the first field of a reply, 3516 or 88. detail lists the received bytes in hex,
    // so "12" C "x" gives 31 32 A3 AC 78. That list is prefixed with "closed after" or "after"
    // when the machine closed the connection or fell silent.
    struct Case {
        const char* name;
        Machine machine;
        Outcome outcome;
        std::string ip;
        std::optional<std::int64_t> elapsedMs;
        std::string detail;
    } cases[] = {
        {"reply in one write", {{"3516" C "1.2.3.4" C "\xB9\xE3\xB6\xAB" C}}, Outcome::ip, "1.2.3.4", 3516, ""},
        {"reply cut inside the comma and the region",
         {{"35", "16\xA3", "\xAC" "1.2.", "3.4" C "\xB9", "\xE3\xB6\xAB" C}, 20},
         Outcome::ip, "1.2.3.4", 3516, ""},
        {"both node hosts down", {{"88" C "\xB2\xE9\xD1\xAF\xB3\xAC\xCA\xB1" "1" C}}, Outcome::timeout1, "", 88, ""},
        {"garbage at once", {{"12" C "x"}}, Outcome::garbage, "", std::nullopt, "31 32 A3 AC 78"},
        {"closed before a whole reply", {{"32"}, 0, true}, Outcome::dropped, "", std::nullopt, "closed after 33 32"},
        {"closed without a byte", {{}, 0, true}, Outcome::dropped, "", std::nullopt, "closed"},
        {"never answers", {}, Outcome::silence, "", std::nullopt, ""},
        {"half a reply, then nothing", {{"3516" C}}, Outcome::silence, "", std::nullopt, "after 33 35 31 36 A3 AC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        FakeMachine machine(io, c.machine);
        // A 0.5 s time-out keeps the silent cases short.
        const ProbeRun run = probeOnce(io, "127.0.0.1", machine.port(), 0.5);
        ASSERT_EQ(run.calls, 1);
        EXPECT_EQ(outcomeName(run.result.outcome), std::string(outcomeName(c.outcome)));
        EXPECT_EQ(run.result.reply.ip, c.ip);
        EXPECT_EQ(run.result.elapsedMs, c.elapsedMs);
        EXPECT_EQ(run.result.detail, c.detail);
        // Each probe sends a single newline, whatever the machine then does.
        EXPECT_EQ(machine.received(), "\n");
        EXPECT_LT(run.result.seconds, 5.0);
    }
}

TEST(Probe, ConnectFailuresAreRefusedAndNamesResolve) {
    asio::io_context io;
    std::uint16_t closedPort;
    {
        // The acceptor closes at the end of the block, leaving a port that nothing listens on.
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        closedPort = probe.local_endpoint().port();
    }
    ProbeRun refused = probeOnce(io, "127.0.0.1", closedPort, 2);
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(refused.result.outcome, Outcome::refused);
    EXPECT_FALSE(refused.result.detail.empty());

    FakeMachine machine(io, {{"1" C "1.2.3.4" C "x" C}});
    // A host name is resolved, not refused.
    ProbeRun named = probeOnce(io, "localhost", machine.port(), 2);
    EXPECT_EQ(named.calls, 1);
    EXPECT_EQ(named.result.outcome, Outcome::ip);
}

// A loop held up past the deadline (a stopped process, a frozen machine)
// finds the reply waiting: it is still the silence it was at the deadline.
TEST(Probe, AReplyReadAfterTheDeadlineIsSilence) {
    asio::io_context machineLoop, probeLoop;
    FakeMachine machine(machineLoop, {{"1" C "1.2.3.4" C "x" C}, 100});
    // The machine runs on its own thread, so its reply arrives 100 ms after the byte while the
    // probe's loop is not running.
    std::thread machineSide([&machineLoop] { machineLoop.run_for(std::chrono::seconds(3)); });
    ProbeRun run;
    auto probe = std::make_shared<Probe>(probeLoop, "127.0.0.1", machine.port(), 0.3);
    probe->start([&run](ProbeResult r) {
        run.result = std::move(r);
        ++run.calls;
    });
    // Connected and the byte sent: the read is under way when the loop stops.
    for (int k = 0; k < 200 && machine.received().empty(); ++k) probeLoop.run_for(std::chrono::milliseconds(5));
    // 500 ms idle puts the probe past its 0.3 s deadline with the reply already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    probeLoop.run_for(std::chrono::seconds(1));
    machineLoop.stop();
    machineSide.join();
    ASSERT_EQ(run.calls, 1);
    EXPECT_EQ(run.result.outcome, Outcome::silence);
    // The whole reply is kept in the detail, in hex.
    EXPECT_EQ(run.result.detail, "after 31 A3 AC 31 2E 32 2E 33 2E 34 A3 AC 78 A3 AC");
}

TEST(Probe, CancelMeansNoAnswer) {
    asio::io_context io;
    FakeMachine machine(io, {{"1" C "1.2.3.4" C "x" C}, 200});
    int calls = 0;
    auto probe = std::make_shared<Probe>(io, "127.0.0.1", machine.port(), 2);
    probe->start([&calls](ProbeResult) { ++calls; });
    asio::steady_timer cancelSoon(io, std::chrono::milliseconds(50));
    // Cancel comes at 50 ms, before the reply due at 200 ms; the loop then runs to 600 ms, past
    // the reply, and the callback must never run.
    cancelSoon.async_wait([&](const asio::error_code&) { probe->cancel(); });
    io.run_for(std::chrono::milliseconds(600));
    EXPECT_EQ(calls, 0);
}

}  // namespace
