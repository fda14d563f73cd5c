// Stand-in for the node host's log page, for tests and the demo: answers
// GET /plug/Node/Node_Log.asp?jd=15 with "IP：<addr>，地区：<region>，" in UTF-8.
//
//   nodelog [--port 8081] [--bind 127.0.0.1] [--ip A] [--region R]
//           [--mode normal|empty|garbage|slow|oversized|simulate|nul|badutf8|
//                   bigheaders|redirect|chunked|silent]
//           [--delay-ms N] [--size BYTES] [--rasdial-log PATH]
//
// Modes: normal answers the given IP and region; empty gives a 200 with no
// body; garbage a page without the markers; slow waits --delay-ms before a
// normal answer; oversized a normal answer followed by --size bytes of
// filler; nul a normal answer behind a NUL byte; badutf8 a normal answer
// with bytes that are not UTF-8 in the region; bigheaders a normal answer
// after --size bytes of extra headers (default 8192); redirect a 302 to
// another path, which then gives the normal answer; chunked the normal
// answer in chunks, without a length; silent reads the request and never
// answers, until the client gives up; simulate reports a fresh address from 203.0.113.0/24 after each
// successful dial that the stand-in rasdial has recorded in its log
// (default $WINEPREFIX/drive_c/rasdial-sim/log.txt). A refused
// connection is simply: no nodelog running.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr const char* kQueryPath = "/plug/Node/Node_Log.asp?jd=15";
constexpr const char* kRedirectPath = "/plug/Node/Moved_Log.asp?jd=15";
constexpr std::size_t kMaxRequestBytes = 64 * 1024;

struct Options {
    unsigned short port = 8081;
    std::string bind = "127.0.0.1";
    std::string mode = "normal";
    std::string ip = "203.0.113.7";
    std::string region = "中国广东省深圳市 电信";
    long delayMs = 5000;
    std::size_t oversizeBytes = 4 * 1024 * 1024;
    std::size_t headerBytes = 8192;
    std::string rasdialLog;
};

std::string defaultRasdialLog() {
    const char* prefix = std::getenv("WINEPREFIX");
    std::string base = prefix && *prefix ? prefix : std::string(std::getenv("HOME") ? std::getenv("HOME") : ".") + "/.wine";
    return base + "/drive_c/rasdial-sim/log.txt";
}

// Fills `options` from the command line; returns the exit status when the
// program ends here (--help: 0, a usage error: 64).
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
    CLI::App app("Stand-in for the node host's log page, for tests and the demo: answers\n"
                 "GET /plug/Node/Node_Log.asp?jd=15 with \"IP：<addr>，地区：<region>，\" in UTF-8.",
                 "nodelog");
    app.add_option("--port", options.port, "TCP port")->capture_default_str()->check(CLI::Range(1, 65535));
    app.add_option("--bind", options.bind, "IPv4 address to listen on")->capture_default_str();
    app.add_option("--ip", options.ip, "The IP the page reports")->capture_default_str();
    app.add_option("--region", options.region, "The region the page reports")->capture_default_str();
    app.add_option("--mode", options.mode,
                   "normal: the given IP and region; empty: a 200 without a body; garbage: a page without the "
                   "markers; slow: waits --delay-ms first; oversized: --size bytes of filler after the answer; "
                   "nul: the answer behind a NUL byte; badutf8: bytes that are not UTF-8 in the region; "
                   "bigheaders: --size bytes of extra headers (default 8192); redirect: a 302 to another path "
                   "that answers; chunked: the answer in chunks; silent: never answers; simulate: a fresh "
                   "address from 203.0.113.0/24 after each dial the stand-in rasdial logged")
        ->capture_default_str()
        ->check(CLI::IsMember({"normal", "empty", "garbage", "slow", "oversized", "simulate", "nul", "badutf8",
                               "bigheaders", "redirect", "chunked", "silent"}));
    app.add_option("--delay-ms", options.delayMs, "Wait of the slow mode")->capture_default_str();
    auto* size = app.add_option("--size", "Filler bytes of oversized, extra header bytes of bigheaders");
    app.add_option("--rasdial-log", options.rasdialLog,
                   "The stand-in rasdial's log (default $WINEPREFIX/drive_c/rasdial-sim/log.txt)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 64;
    }
    if (*size) options.oversizeBytes = options.headerBytes = size->as<std::size_t>();
    return std::nullopt;
}

// Successful dials that the stand-in rasdial has recorded. Its log has one
// line per run: START_MS, END_MS, EXIT_CODE and the command line, separated
// by tabs. A dial is a run with at least one argument and no /disconnect
// (or /d); a failed dial brings no new address.
bool isSuccessfulDial(const std::string& line) {
    std::size_t fieldStart = 0;
    std::string fields[3];
    for (auto& field : fields) {
        const std::size_t tab = line.find('\t', fieldStart);
        if (tab == std::string::npos) return false;
        field = line.substr(fieldStart, tab - fieldStart);
        fieldStart = tab + 1;
    }
    if (fields[2] != "0") return false;
    std::istringstream command(line.substr(fieldStart));
    std::string word;
    command >> word;  // the program itself
    int arguments = 0;
    while (command >> word) {
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (word == "/disconnect" || word == "/d") return false;
        ++arguments;
    }
    return arguments > 0;
}

long countDials(const std::string& logPath) {
    std::ifstream log(logPath, std::ios::binary);
    long dials = 0;
    std::string line;
    while (std::getline(log, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (isSuccessfulDial(line)) ++dials;
    }
    return dials;
}

std::string simulatedAddress(long dials) {
    return "203.0.113." + std::to_string(1 + dials % 254);
}

std::string answerBody(const Options& options, std::string& note) {
    std::string ip = options.ip;
    if (options.mode == "empty") return {};
    if (options.mode == "garbage") return "<html><body><h1>502 Bad Gateway</h1></body></html>\r\n";
    if (options.mode == "simulate") {
        long dials = countDials(options.rasdialLog);
        ip = simulatedAddress(dials);
        note = " SIMULATED after " + std::to_string(dials) + " dial(s)";
    }
    std::string region = options.region;
    if (options.mode == "badutf8") region.insert(region.size() / 2, "\xFF\xC0\x80\xED\xA0\x80");
    std::string body = "IP：" + ip + "，地区：" + region + "，";
    if (options.mode == "nul") body.insert(0, 1, '\0');
    if (options.mode == "oversized") {
        body += "备注：";
        body.append(options.oversizeBytes, 'x');
        body += "，";
    }
    return body;
}

bool sendAll(int socket, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string response(int status, const char* reason, const std::string& body,
                     const std::string& extraHeaders = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extraHeaders + "Connection: close\r\n\r\n" + body;
}

std::string fillerHeaders(std::size_t bytes) {
    std::string headers;
    for (int n = 1; headers.size() < bytes; ++n)
        headers += "X-Filler-" + std::to_string(n) + ": " + std::string(100, 'f') + "\r\n";
    return headers;
}

std::string chunkedResponse(const std::string& body) {
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 7) {
        const std::string piece = body.substr(at, 7);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Holds the connection without a word until the client closes it.
void stayQuiet(int client) {
    char buffer[4096];
    while (::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
}

void serveOne(int client, const Options& options) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequestBytes) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string requestLine = request.substr(0, request.find("\r\n"));
    const std::string expected = std::string("GET ") + kQueryPath + " ";
    const std::string redirected = std::string("GET ") + kRedirectPath + " ";
    const bool isRedirected = options.mode == "redirect" &&
                              requestLine.compare(0, redirected.size(), redirected) == 0;
    if (requestLine.compare(0, expected.size(), expected) != 0 && !isRedirected) {
        std::cout << requestLine << " -> 404" << std::endl;
        sendAll(client, response(404, "Not Found", "not found\r\n"));
        return;
    }
    if (options.mode == "slow")
        std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
    if (options.mode == "silent") {
        std::cout << requestLine << " -> no answer" << std::endl;
        stayQuiet(client);
        std::cout << requestLine << " -> the client gave up" << std::endl;
        return;
    }
    if (options.mode == "redirect" && !isRedirected) {
        std::cout << requestLine << " -> 302 " << kRedirectPath << std::endl;
        sendAll(client, response(302, "Found", {}, std::string("Location: ") + kRedirectPath + "\r\n"));
        return;
    }
    std::string note;
    const std::string body = answerBody(options, note);
    std::cout << requestLine << " -> 200, " << body.size() << " bytes";
    if (body.size() <= 200) std::cout << ": " << body;
    std::cout << note << std::endl;
    if (options.mode == "chunked")
        sendAll(client, chunkedResponse(body));
    else
        sendAll(client, response(200, "OK", body,
                                 options.mode == "bigheaders" ? fillerHeaders(options.headerBytes) : std::string()));
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (auto ended = parseOptions(argc, argv, options)) return *ended;
    if (options.rasdialLog.empty()) options.rasdialLog = defaultRasdialLog();
    signal(SIGPIPE, SIG_IGN);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options.port);
    if (inet_pton(AF_INET, options.bind.c_str(), &local.sin_addr) != 1) {
        std::cerr << "nodelog: --bind needs an IPv4 address\n";
        return 64;
    }
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener, 16) != 0) {
        std::perror("nodelog: cannot listen");
        return 1;
    }
    std::cout << "nodelog: mode " << options.mode << " on http://" << options.bind << ":"
              << options.port << kQueryPath;
    if (options.mode == "simulate")
        std::cout << " (SIMULATED addresses; dials counted in " << options.rasdialLog << ")";
    std::cout << std::endl;

    for (;;) {
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        serveOne(client, options);
        ::close(client);
    }
}
