// dialpool node: node host 1, which tells each dialserver machine its new
// public IP and region after a redial.
//
//   GET /plug/Node/Node_Log.asp?jd=15  ->  IP：ADDR，地区：REGION，  (UTF-8)
//
// ADDR is the TCP peer (the machine asks over its new link), or, when the
// peer is a trusted proxy, the client it names in X-Forwarded-For. REGION is
// regionText() of the address (region_db.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "region_db.h"

namespace dialpool {

// -- the command ------------------------------------------------------------------

struct NodeOptions {
    std::string listen = "0.0.0.0:8081";  // IPV4:PORT or [IPV6]:PORT
    std::string regionDb;                 // empty: defaultRegionDb()
    std::string trustForwarded;           // "CIDR,CIDR,..."; empty: X-Forwarded-For is never read
    std::string lookup;                   // an address: print its region and exit
};

// The build's DIALPOOL_REGION_DB (DATADIR/dialpool/ip2region.db).
std::string defaultRegionDb();

// Serves until SIGTERM or SIGINT (exit status 0). A bad --listen or
// --trust-forwarded: message on stderr, 2; a database that cannot be loaded
// or an address that cannot be listened on: message on stderr, 1.
int runNode(const NodeOptions& options);

// Prints the region text of options.lookup (an empty line when the database
// does not place it), exit status 0; 2 for a bad address, 1 for a bad database.
int lookupNode(const NodeOptions& options);

// -- pure parts -------------------------------------------------------------------

struct IpAddress {
    bool v4 = true;
    std::array<std::uint8_t, 16> bytes{};  // IPv4: the first 4

    std::uint32_t v4Value() const;  // host order
    std::string text() const;       // 1.2.3.4, 2001:db8::1
    bool operator==(const IpAddress& other) const { return v4 == other.v4 && bytes == other.bytes; }
};

// IPv4 or IPv6 text; an IPv4-mapped IPv6 address (::ffff:1.2.3.4) is taken
// as the IPv4 address it maps.
std::optional<IpAddress> parseIpAddress(std::string_view text);

struct Cidr {
    IpAddress network;
    int bits = 0;
    bool contains(const IpAddress& address) const;
};

// "10.0.0.0/8", "2001:db8::/32", or an address alone (/32, /128).
std::optional<Cidr> parseCidr(std::string_view text, std::string& error);

class TrustedNets {
public:
    // A comma-separated list of CIDRs; empty text: nothing trusted.
    static std::optional<TrustedNets> parse(std::string_view list, std::string& error);
    bool contains(const IpAddress& address) const;
    const std::vector<Cidr>& nets() const { return nets_; }

private:
    std::vector<Cidr> nets_;
};

struct ListenAddress {
    std::string host;  // without brackets
    std::uint16_t port = 0;
};
// IPV4:PORT or [IPV6]:PORT.
std::optional<ListenAddress> parseListenAddress(std::string_view text);

struct NodeRequest {
    std::string method;        // "GET"
    std::string target;        // "/plug/Node/Node_Log.asp?jd=15"
    std::string peer;          // the TCP peer's address as the socket gives it
    std::string forwardedFor;  // every X-Forwarded-For value, joined with ","; empty: none
};

struct NodeAnswer {
    int status = 200;
    std::string contentType;
    std::string body;
    std::string allow;  // the Allow header of a 405
};

constexpr std::string_view kNodeLogPath = "/plug/Node/Node_Log.asp";

// 200 with the answer for the node-log page (any query), 404 for any other
// path, 405 for another method there, 400 for an X-Forwarded-For from a
// trusted peer that is not a list of addresses.
NodeAnswer answerNodeRequest(const NodeRequest& request, const RegionDb& db, const TrustedNets& trusted);

// IP：ADDR，地区：REGION，
std::string nodeLogBody(const std::string& address, const std::string& region);

// The region text of any address: regionText() for IPv4, "" for IPv6 (the
// database holds IPv4 only).
std::string regionOf(const IpAddress& address, const RegionDb& db);

}  // namespace dialpool
