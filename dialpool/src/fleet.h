// The fleet file: the pool's settings and the hosts it drives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dialpool {

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};
bool operator==(const HostPort& a, const HostPort& b);
inline bool operator!=(const HostPort& a, const HostPort& b) { return !(a == b); }
std::string hostPortText(const HostPort& address);  // HOST:PORT

// redis://[[USER]:PASSWORD@]HOST[:PORT][/DB], or
// sentinel://[[USER]:PASSWORD@]HOST[:PORT],HOST[:PORT].../MASTER[/DB]: the
// master's address is asked of the sentinels at every (re)connect.
struct RedisUrl {
    std::string host;  // redis:// only
    std::uint16_t port = 6379;
    int db = 0;
    std::string user;
    std::string password;  // of the data nodes; sentinels that ask for one get the same
    std::vector<HostPort> sentinels;  // sentinel:// only, in the URL's order
    std::string master;               // sentinel:// only: the name the sentinels monitor it by
    bool viaSentinels() const { return !sentinels.empty(); }
};
bool operator==(const RedisUrl& a, const RedisUrl& b);
inline bool operator!=(const RedisUrl& a, const RedisUrl& b) { return !(a == b); }
// For logs, without credentials: "127.0.0.1:6379/0", or
// "master mymaster via sentinels 10.0.0.1:26379,10.0.0.2:26379/0".
std::string redisWhere(const RedisUrl& url);

struct PoolConfig {
    std::optional<RedisUrl> redis;  // none: the pool lives in memory only
    std::string key = "adsl";
    HostPort api{"127.0.0.1", 19731};
    std::optional<std::string> token;      // admin: every POST; none: POST /redial refused
    std::optional<std::string> banToken;   // crawlers: POST /ban only
    std::optional<std::string> readToken;  // set: guards the GETs but /random, /proxies, /count, /metrics
    double interval = 300;      // s
    double jitter = 0.1;        // fraction of interval
    double timeout = 90;        // s
    double repeatWindow = 86400;  // s
    int maxRepeats = 3;
    int maxConcurrent = 8;
    int minLive = 0;
    double leaseTtl = 15;  // s
    double drain = 0;      // s between an acknowledged withdraw and a scheduled redial's request
};

// [check]: a fetch through each proxy before it is published, and again
// every `interval` while it is.
struct CheckConfig {
    std::string url;  // as written
    bool https = false;
    std::string host;  // of the URL, as written
    std::uint16_t port = 80;
    std::string target = "/";  // path and query, never empty
    int expectStatus = 200;
    bool expectIp = true;   // the body holds the dialled IP
    double timeout = 10;    // s, the whole check
    double interval = 60;   // s between re-checks; 0: only before publishing
    int failures = 2;       // failed re-checks in a row that withdraw
    std::optional<std::string> user;      // with password: Basic Proxy-Authorization
    std::optional<std::string> password;
    std::string caFile;  // extra trusted CAs (https), resolved from the fleet file's folder; "" none
    int line = 0;        // of [check]
    int caFileLine = 0;  // of ca_file, for errors found when it is loaded
};

struct HostConfig {
    std::string name;
    std::string address;  // IPv4 literal or host name
    std::uint16_t port = 19730;
    std::uint16_t proxyPort = 0;
    int line = 0;
};

struct Fleet {
    std::string path;
    PoolConfig pool;
    std::optional<CheckConfig> check;  // none: proxies are published unchecked
    std::vector<HostConfig> hosts;
};

struct FleetError {
    int line = 0;  // 0: the file as a whole
    std::string message;
};

struct FleetLoad {
    Fleet fleet;
    std::vector<FleetError> errors;
    bool ok() const { return errors.empty(); }
};

// `path` names the file in the result and is the folder a relative
// ca_file is taken from; the only file read is a ca_file, to see that it
// can be.
FleetLoad parseFleet(std::string_view text, const std::string& path);
FleetLoad loadFleet(const std::string& path);

// FILE:LINE: what is wrong
std::string formatFleetError(const std::string& path, const FleetError& error);

bool parseHostPort(std::string_view text, HostPort& out);
bool parseRedisUrl(std::string_view text, RedisUrl& out);
// The sentinel:// form. "" when good, else what is wrong.
std::string parseSentinelUrl(std::string_view text, RedisUrl& out);
// The URL as it may be shown in a message: user and password left out.
std::string redisUrlShown(std::string_view text);
// An IPv4 literal or a host name made of letters, digits, '-' and dots.
bool validAddress(std::string_view text);
bool validHostName(std::string_view name);  // the [[host]] name rule
// A check URL: http:// or https://, a host (IPv4 literal or name), an
// optional port, then path and query. "" when good, else what is wrong.
std::string parseCheckUrl(std::string_view text, CheckConfig& out);

}  // namespace dialpool
