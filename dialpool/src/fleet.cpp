/*
 * Reads the fleet file. The TOML text is first screened with screenToml, then parsed with toml++,
 * then walked table by table into the pool settings, an optional health check and the host list. A
 * Checker collects every problem as a FleetError with a line number instead of stopping at the
 * first one, so one load reports them all, sorted by line. The URL and address parsers for redis,
 * sentinel, check URLs and HOST:PORT are exposed as well; each returns true or an empty string on
 * success. toml++'s internal checks are redirected to a flag that parseFleet reads after parsing.
 */
#include "fleet.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

// toml++ checks its own state with TOML_ASSERT, and some checks fail on
// malformed text (a date with a control character after its 'T'): an abort
// in a debug build, undefined behaviour in a release one built with clang.
// Here a failed check is noted and the parse goes on as in a release build,
// where the library refuses the text itself; a file with a failed check is
// refused in any case. NDEBUG is lifted while the library is read so that it
// keeps this macro in every build. (The checks stand in noexcept functions
// too, so they cannot throw.)
namespace dialpool {
namespace {
// thread_local keeps parses on different threads from setting each other's flag; parseFleet clears
// it before each parse.
thread_local bool tomlCheckFailed = false;
void noteFailedTomlCheck() noexcept { tomlCheckFailed = true; }
}  // namespace
}  // namespace dialpool
// This must be defined before toml++ is included so that the library uses it in place of its own
// assertion.
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::dialpool::noteFailedTomlCheck())
#pragma push_macro("NDEBUG")
#undef NDEBUG
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

#include "http_target.h"
#include "reply.h"
#include "toml_screen.h"

namespace dialpool {

namespace {

bool allDigits(std::string_view s) {
    // An empty string is rejected here, so "" never parses as a port or database number.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool parsePort(std::string_view s, std::uint16_t& port) {
    // The length limit comes before stol, so stol cannot overflow. "0" and "65536" pass the digit
    // test but fail the range check, while "08080" is taken as 8080.
    if (!allDigits(s) || s.size() > 5) return false;
    long v = std::stol(std::string(s));
    if (v < 1 || v > 65535) return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

// toml++ numbers lines from 1, which leaves 0 free for errors that concern the whole file.
int lineOf(const toml::source_region& region) { return static_cast<int>(region.begin.line); }

std::string rangeText(double lo, double hi) {
    std::ostringstream out;
    // Uses default stream formatting: 0..604800 prints as is, but 2592000 prints as 2.592e+06.
    out << lo << ".." << hi;
    return out.str();
}

// Writes errors into the load's own vector; when a value fails, its target keeps the default it
// had.
class Checker {
public:
    explicit Checker(std::vector<FleetError>& errors) : errors_(errors) {}

    void error(int line, std::string message) { errors_.push_back({line, std::move(message)}); }

    // Seconds and fractions: an integer or a float.
    void number(const toml::node& node, const std::string& key, double lo, double hi, double& out) {
        std::optional<double> v;
        // Integers are accepted too, so interval = 60 reads like 60.0.
        if (auto i = node.as_integer()) v = static_cast<double>(i->get());
        else if (auto f = node.as_floating_point()) v = f->get();
        if (!v) return error(lineOf(node.source()), key + ": expected a number");
        // isfinite rejects the nan and inf that TOML allows.
        if (!std::isfinite(*v) || *v < lo || *v > hi)
            return error(lineOf(node.source()), key + " is out of range " + rangeText(lo, hi));
        out = *v;
    }

    template <typename Int>
    void integer(const toml::node& node, const std::string& key, std::int64_t lo, std::int64_t hi, Int& out) {
        auto i = node.as_integer();
        if (!i) return error(lineOf(node.source()), key + ": expected an integer");
        // The comparison is done in 64 bits before narrowing to Int, so an out-of-range value is
        // reported instead of wrapped.
        if (i->get() < lo || i->get() > hi)
            return error(lineOf(node.source()), key + " = " + std::to_string(i->get()) +
                                                   " is out of range " + std::to_string(lo) + ".." +
                                                   std::to_string(hi));
        out = static_cast<Int>(i->get());
    }

    // On false the callers skip the key entirely; an empty string counts as success here and is
    // judged by the caller.
    bool string(const toml::node& node, const std::string& key, std::string& out) {
        auto s = node.as_string();
        if (!s) {
            error(lineOf(node.source()), key + ": expected a string");
            return false;
        }
        out = s->get();
        return true;
    }

private:
    std::vector<FleetError>& errors_;
};

// A bearer token arrives as a header value: HTTP drops spaces at its ends
// and forbids control characters, so such a token could never match.
bool sendableToken(const std::string& text) {
    // readToken rejects empty text first, so front and back here always have a character to read.
    if (text.front() == ' ' || text.back() == ' ') return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

void readToken(const std::string& k, const std::string& text, int line, const char* absent,
               std::optional<std::string>& out, Checker& check) {
    // out is set only for a usable token; absent says in the message what leaving the key out
    // does.
    if (text.empty()) check.error(line, k + " must not be empty (" + absent + ")");
    else if (!sendableToken(text))
        check.error(line, k + " must not hold control characters nor begin or end with a space");
    else out = text;
}

void readPool(const toml::table& table, PoolConfig& pool, Checker& check) {
    // Keys left out keep the defaults already in pool.
    for (auto&& [key, node] : table) {
        const std::string k(key.str());
        const int line = lineOf(key.source());
        std::string text;
        if (k == "redis") {
            if (!check.string(node, k, text)) continue;
            RedisUrl url;
            // The scheme picks the parser; both error messages show the URL through redisUrlShown,
            // so the password is written as ***.
            if (text.rfind("sentinel://", 0) == 0) {
                const std::string wrong = parseSentinelUrl(text, url);
                if (!wrong.empty())
                    check.error(line, "bad redis URL \"" + redisUrlShown(text) + "\": " + wrong +
                                          " (sentinel://[:PASSWORD@]HOST:PORT,HOST:PORT,.../MASTER[/DB])");
                else
                    pool.redis = url;
            } else if (!parseRedisUrl(text, url)) {
                check.error(line,
                            "bad redis URL \"" + redisUrlShown(text) + "\" (redis://[:PASSWORD@]HOST[:PORT][/DB])");
            } else {
                pool.redis = url;
            }
        } else if (k == "key") {
            if (!check.string(node, k, text)) continue;
            // The 1..200 limit counts bytes, not characters.
            if (text.empty() || text.size() > 200) check.error(line, "key must be 1..200 characters");
            else pool.key = text;
        } else if (k == "api") {
            if (!check.string(node, k, text)) continue;
            // On a bad address, parseHostPort leaves pool.api unchanged.
            if (!parseHostPort(text, pool.api)) check.error(line, "bad api address \"" + text + "\" (HOST:PORT)");
        } else if (k == "token") {
            if (!check.string(node, k, text)) continue;
            readToken(k, text, line, "leave it out to refuse every POST", pool.token, check);
        } else if (k == "ban_token") {
            if (!check.string(node, k, text)) continue;
            readToken(k, text, line, "leave it out and only token may ban", pool.banToken, check);
        } else if (k == "read_token") {
            if (!check.string(node, k, text)) continue;
            readToken(k, text, line, "leave it out and every GET is open", pool.readToken, check);
        } else if (k == "interval") {
            check.number(node, k, 0, 604800, pool.interval);
        } else if (k == "jitter") {
            check.number(node, k, 0, 1, pool.jitter);
        } else if (k == "timeout") {
            check.number(node, k, 1, 3600, pool.timeout);
        } else if (k == "repeat_window") {
            check.number(node, k, 0, 2592000, pool.repeatWindow);
        } else if (k == "max_repeats") {
            check.integer(node, k, 0, 100, pool.maxRepeats);
        } else if (k == "max_concurrent") {
            check.integer(node, k, 1, 100000, pool.maxConcurrent);
        } else if (k == "min_live") {
            check.integer(node, k, 0, 100000, pool.minLive);
        } else if (k == "lease_ttl") {
            check.number(node, k, 2, 3600, pool.leaseTtl);
        } else if (k == "drain") {
            check.number(node, k, 0, 600, pool.drain);
        } else {
            check.error(line, "unknown key \"" + k + "\" in [pool]");
        }
    }
}

void readHost(const toml::table& table, HostConfig& host, Checker& check) {
    // For name and address, a value of the wrong type is reported and the key is still treated as
    // missing; for proxy_port, haveProxyPort is set first, so a wrong type gives only the type
    // error.
    bool haveName = false, haveAddress = false, haveProxyPort = false;
    for (auto&& [key, node] : table) {
        const std::string k(key.str());
        const int line = lineOf(key.source());
        std::string text;
        if (k == "name") {
            if (!check.string(node, k, text)) continue;
            haveName = true;
            if (!validHostName(text)) check.error(line, "bad name \"" + text + "\" (1..64 of A-Z a-z 0-9 . _ -)");
            else host.name = text;
        } else if (k == "address") {
            if (!check.string(node, k, text)) continue;
            haveAddress = true;
            if (!validAddress(text)) check.error(line, "bad address \"" + text + "\" (IPv4 address or host name)");
            else host.address = text;
        } else if (k == "port") {
            check.integer(node, k, 1, 65535, host.port);
        } else if (k == "proxy_port") {
            haveProxyPort = true;
            check.integer(node, k, 1, 65535, host.proxyPort);
        } else {
            check.error(line, "unknown key \"" + k + "\" in [[host]]");
        }
    }
    // These errors point at the [[host]] header line, which parseFleet sets before the call.
    if (!haveName) check.error(host.line, "[[host]] has no name");
    if (!haveAddress) check.error(host.line, "[[host]] has no address");
    if (!haveProxyPort) check.error(host.line, "[[host]] has no proxy_port");
}

std::string folderOf(const std::string& path) {
    // Keeps the trailing slash so a relative name can simply be appended: "conf/fleet.toml" gives
    // "conf/", and a bare file name gives "", which leaves the path relative to the working
    // directory.
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return path.substr(0, slash + 1);
}

std::string readableError(const std::string& path) {
    // Opens the file and reads one byte; an empty file only hits end of file, not bad, so it
    // passes as readable. An empty return means readable.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::strerror(errno);
    char byte;
    in.read(&byte, 1);
    if (in.bad()) return "cannot read it";
    return "";
}

void readCheck(const toml::table& table, const std::string& fleetPath, CheckConfig& out, Checker& check) {
    // Built in a local copy and assigned to out at the end, whether errors were found or not.
    CheckConfig c;
    c.line = lineOf(table.source());
    bool haveUrl = false;
    int userLine = 0, passwordLine = 0;
    for (auto&& [key, node] : table) {
        const std::string k(key.str());
        const int line = lineOf(key.source());
        std::string text;
        if (k == "url") {
            if (!check.string(node, k, text)) continue;
            haveUrl = true;
            std::string why = parseCheckUrl(text, c);
            if (!why.empty()) check.error(line, "bad check url \"" + text + "\": " + why);
        } else if (k == "expect_status") {
            check.integer(node, k, 100, 599, c.expectStatus);
        } else if (k == "expect_ip") {
            if (auto b = node.as_boolean()) c.expectIp = b->get();
            else check.error(line, k + ": expected true or false");
        } else if (k == "timeout") {
            check.number(node, k, 1, 120, c.timeout);
        } else if (k == "interval") {
            check.number(node, k, 0, 86400, c.interval);
        } else if (k == "failures") {
            check.integer(node, k, 1, 100, c.failures);
        } else if (k == "user") {
            if (!check.string(node, k, text)) continue;
            userLine = line;
            if (text.empty()) check.error(line, "user must not be empty");
            else if (text.find(':') != std::string::npos) check.error(line, "user must not contain ':' (Basic)");
            else c.user = text;
        } else if (k == "password") {
            if (!check.string(node, k, text)) continue;
            passwordLine = line;
            c.password = text;
        } else if (k == "ca_file") {
            if (!check.string(node, k, text)) continue;
            c.caFileLine = line;
            if (text.empty()) {
                check.error(line, "ca_file must not be empty (leave it out for the system's CAs only)");
                continue;
            }
            // A relative path is resolved against the fleet file's folder: ca.pem next to
            // /etc/dp/fleet.toml becomes /etc/dp/ca.pem.
            c.caFile = text.front() == '/' ? text : folderOf(fleetPath) + text;
            // Checked at load time, so an unreadable file is reported with its line rather than on
            // first use.
            std::string why = readableError(c.caFile);
            if (!why.empty()) check.error(line, "ca_file \"" + c.caFile + "\": " + why);
        } else {
            check.error(line, "unknown key \"" + k + "\" in [check]");
        }
    }
    if (!haveUrl) check.error(c.line, "[check] has no url");
    // user and password must come together; each error points at the line of the key that was
    // given. An empty password is allowed.
    if (userLine && !passwordLine) check.error(userLine, "user without password (give both or neither)");
    if (passwordLine && !userLine) check.error(passwordLine, "password without user (give both or neither)");
    out = c;
}

}  // namespace

std::string parseCheckUrl(std::string_view text, CheckConfig& out) {
    const std::string_view whole = text;
    for (unsigned char ch : text)
        if (ch <= 0x20 || ch >= 0x7f) return "a space, control or non-ASCII character (percent-encode it)";
    std::string lower;
    for (char ch : text.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool https;
    if (lower.rfind("http://", 0) == 0) {
        https = false;
        text.remove_prefix(7);
    } else if (lower.rfind("https://", 0) == 0) {
        https = true;
        text.remove_prefix(8);
    } else {
        return "it must start with http:// or https://";
    }
    if (text.find('#') != std::string_view::npos) return "a fragment (#...) is never sent; leave it out";
    std::size_t end = text.find_first_of("/?");
    std::string_view authority = text.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end);
    if (authority.find('@') != std::string_view::npos) return "credentials go in user and password, not in the url";
    if (!authority.empty() && authority.front() == '[') return "IPv6 addresses are not supported";
    std::uint16_t port = https ? 443 : 80;
    std::string_view host = authority;
    // With IPv6 refused above, the last colon can only come before a port.
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        if (!parsePort(authority.substr(colon + 1), port)) return "bad port (1..65535)";
        host = authority.substr(0, colon);
    }
    if (host.empty()) return "no host";
    if (!validAddress(host)) return "bad host (IPv4 address or host name)";
    // out is written only after every check has passed, so a failed parse leaves it as it was.
    out.url = std::string(whole);
    out.https = https;
    out.host = std::string(host);
    out.port = port;
    if (rest.empty()) out.target = "/";
    else if (rest.front() == '?') out.target = "/" + std::string(rest);
    else out.target = std::string(rest);
    return "";
}

bool parseHostPort(std::string_view text, HostPort& out) {
    // A port is required: "localhost:8080" parses and "localhost" does not; out is changed only on
    // success.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = text.substr(0, colon);
    HostPort hp;
    if (!validAddress(host) || !parsePort(text.substr(colon + 1), hp.port)) return false;
    hp.host = std::string(host);
    out = hp;
    return true;
}

namespace {

// [[USER]:PASSWORD@] at the front of `text` (the last '@' ends it), taken
// off. User and password are percent-encoded in the usual URL form, so that
// they may hold ':', '@', '/' or '%' (a '%' not followed by two hex digits
// makes the URL bad).
bool takeCredentials(std::string_view& text, RedisUrl& url) {
    std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) return true;
    std::string_view cred = text.substr(0, at);
    // The first ':' splits user from password, so only the password may hold a raw ':'. With no
    // ':', the whole part is the password and the user is empty. Example: ":secret@host" gives
    // user "" and password "secret".
    std::size_t colon = cred.find(':');
    std::optional<std::string> user = colon == std::string_view::npos ? "" : percentDecode(cred.substr(0, colon));
    std::optional<std::string> password =
        percentDecode(colon == std::string_view::npos ? cred : cred.substr(colon + 1));
    // An empty result from percentDecode fails the whole URL.
    if (!user || !password) return false;
    url.user = std::move(*user);
    url.password = std::move(*password);
    text.remove_prefix(at + 1);
    return true;
}

bool validDb(std::string_view db, int& out) {
    // At most five digits, so up to 99999; no tighter bound is checked here.
    if (!allDigits(db) || db.size() > 5) return false;
    out = std::stoi(std::string(db));
    return true;
}

// Sentinel's own rule for the names it monitors.
bool validMasterName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

}  // namespace

bool operator==(const HostPort& a, const HostPort& b) { return a.host == b.host && a.port == b.port; }

std::string hostPortText(const HostPort& address) { return address.host + ":" + std::to_string(address.port); }

bool operator==(const RedisUrl& a, const RedisUrl& b) {
    return a.host == b.host && a.port == b.port && a.db == b.db && a.user == b.user && a.password == b.password &&
           a.sentinels == b.sentinels && a.master == b.master;
}

std::string redisWhere(const RedisUrl& url) {
    if (!url.viaSentinels()) return url.host + ":" + std::to_string(url.port) + "/" + std::to_string(url.db);
    std::string out = "master " + url.master + " via sentinels ";
    for (std::size_t i = 0; i < url.sentinels.size(); ++i) out += (i ? "," : "") + hostPortText(url.sentinels[i]);
    return out + "/" + std::to_string(url.db);
}

std::string redisUrlShown(std::string_view text) {
    std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos) return std::string(text);
    std::size_t start = scheme + 3;
    std::size_t at = text.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(text);
    std::string_view cred = text.substr(start, at - start);
    std::size_t colon = cred.find(':');
    std::string shown(text.substr(0, start));
    if (colon != std::string_view::npos) shown += std::string(cred.substr(0, colon + 1));
    return shown + "***" + std::string(text.substr(at));
}

bool parseRedisUrl(std::string_view text, RedisUrl& out) {
    constexpr std::string_view scheme = "redis://";
    if (text.substr(0, scheme.size()) != scheme) return false;
    text.remove_prefix(scheme.size());
    RedisUrl url;
    if (!takeCredentials(text, url)) return false;
    std::size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        std::string_view db = text.substr(slash + 1);
        if (!db.empty() && !validDb(db, url.db)) return false;
        text = text.substr(0, slash);
    }
    std::size_t colon = text.rfind(':');
    std::string_view host = text;
    if (colon != std::string_view::npos) {
        if (!parsePort(text.substr(colon + 1), url.port)) return false;
        host = text.substr(0, colon);
    }
    if (!validAddress(host)) return false;
    url.host = std::string(host);
    out = url;
    return true;
}

std::string parseSentinelUrl(std::string_view text, RedisUrl& out) {
    constexpr std::string_view scheme = "sentinel://";
    if (text.substr(0, scheme.size()) != scheme) return "it must start with sentinel://";
    text.remove_prefix(scheme.size());
    RedisUrl url;
    if (!takeCredentials(text, url)) return "a bad %-escape in the user or password (%XX, two hex digits)";
    // The first '/' ends the sentinel list, so commas in the master or database part are never
    // split on.
    const std::size_t slash = text.find('/');
    std::string_view list = text.substr(0, slash);
    if (list.empty()) return "no sentinel address";
    while (true) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        if (item.empty()) return "an empty sentinel address (two commas, or one at an end)";
        HostPort sentinel{std::string(item), 26379};
        const std::size_t colon = item.rfind(':');
        if (colon != std::string_view::npos) {
            sentinel.host = std::string(item.substr(0, colon));
            if (!parsePort(item.substr(colon + 1), sentinel.port))
                return "bad sentinel port in \"" + std::string(item) + "\" (1..65535)";
        }
        if (!validAddress(sentinel.host))
            return "bad sentinel address \"" + std::string(item) + "\" (an IPv4 address or host name, then :PORT)";
        // Duplicates are compared by host and port, so a and a:26379 count as the same sentinel.
        if (std::find(url.sentinels.begin(), url.sentinels.end(), sentinel) != url.sentinels.end())
            return "sentinel " + hostPortText(sentinel) + " is listed twice";
        url.sentinels.push_back(std::move(sentinel));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    if (slash == std::string_view::npos) return "no master name after the sentinels";
    std::string_view path = text.substr(slash + 1);
    const std::size_t next = path.find('/');
    std::string_view master = path.substr(0, next);
    if (master.empty()) return "no master name after the sentinels";
    if (!validMasterName(master))
        return "bad master name \"" + std::string(master) + "\" (letters, digits, '.', '_' and '-')";
    url.master = std::string(master);
    if (next != std::string_view::npos) {
        std::string_view db = path.substr(next + 1);
        if (!db.empty() && !validDb(db, url.db)) return "bad database number \"" + std::string(db) + "\"";
    }
    out = url;
    return "";
}

bool validAddress(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    bool numeric = true;
    for (char c : text)
        if (!(c == '.' || (c >= '0' && c <= '9'))) numeric = false;
    if (numeric) return isIpv4(text);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t dot = text.find('.', start);
        std::string_view label = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // Each dot-separated label must be 1 to 63 letters, digits or hyphens, and must not begin
        // or end with a hyphen; a trailing dot leaves an empty label and fails.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

bool validHostName(std::string_view name) {
    // Host names may hold '_' and follow no label rules, unlike addresses.
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

FleetLoad parseFleet(std::string_view text, const std::string& path) {
    FleetLoad load;
    load.fleet.path = path;
    Checker check(load.errors);
    // An unsafe text is refused with that single error and never reaches the parser.
    if (auto unsafe = screenToml(text)) {
        load.errors.push_back(*unsafe);
        return load;
    }
    toml::table root;
    tomlCheckFailed = false;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        check.error(lineOf(e.source()), std::string(e.description()));
        return load;
    }
    if (tomlCheckFailed) {  // and yet no error: no such text is known
        check.error(0, "the TOML reader failed one of its own checks on this file (it gives no line)");
        return load;
    }
    for (auto&& [key, node] : root) {
        const std::string k(key.str());
        const int line = lineOf(key.source());
        if (k == "pool") {
            if (auto t = node.as_table()) readPool(*t, load.fleet.pool, check);
            else check.error(line, "pool must be a table: [pool]");
        } else if (k == "check") {
            CheckConfig c;
            if (auto t = node.as_table()) {
                readCheck(*t, path, c, check);
                // fleet.check is set once [check] is a table, even if its keys had errors.
                load.fleet.check = c;
            } else {
                check.error(line, "check must be a table: [check]");
            }
        } else if (k == "host") {
            auto array = node.as_array();
            if (!array || !array->is_array_of_tables()) {
                check.error(line, "host must be tables: [[host]]");
                continue;
            }
            std::map<std::string, int> names;
            for (auto&& element : *array) {
                // is_array_of_tables was checked above, so every element is a table here.
                const toml::table& t = *element.as_table();
                HostConfig host;
                host.line = lineOf(t.source());
                readHost(t, host, check);
                // A host without a usable name was already reported by readHost and is dropped
                // without a second error.
                if (host.name.empty()) continue;
                auto [it, added] = names.emplace(host.name, host.line);
                // The first host with a given name is kept; each later one is reported with the
                // first one's line and dropped.
                if (!added) {
                    check.error(host.line, "duplicate name \"" + host.name + "\" (first at line " +
                                               std::to_string(it->second) + ")");
                    continue;
                }
                load.fleet.hosts.push_back(host);
            }
        } else {
            check.error(line, "unknown key \"" + k + "\" (expected [pool], [check] or [[host]])");
        }
    }
    std::stable_sort(load.errors.begin(), load.errors.end(),
                     [](const FleetError& a, const FleetError& b) { return a.line < b.line; });
    return load;
}

FleetLoad loadFleet(const std::string& path) {
    // The file is read as binary, so its bytes reach screenToml unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        FleetLoad load;
        load.fleet.path = path;
        load.errors.push_back({0, "cannot read the file"});
        return load;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return parseFleet(buffer.str(), path);
}

std::string formatFleetError(const std::string& path, const FleetError& error) {
    return path + ":" + std::to_string(error.line) + ": " + error.message;
}

}  // namespace dialpool
