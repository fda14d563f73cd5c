// The formats dialpool writes to Redis and reads back: a host's record
// (KEY:hosts, /hosts), a redial event (KEY:events, /events) and a sighting
// of an IP (KEY:seen). Each has one struct, one writer and one reader; the
// field names are spelled here only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dialpool {

// RECORD in the design. Times are UNIX seconds with fractions, 0: never.
struct HostRecord {
    std::string name;
    std::string address;
    std::uint16_t port = 0;
    std::uint16_t proxyPort = 0;
    std::string state;
    std::string ip;
    std::string region;  // UTF-8
    std::string proxy;   // "IP:proxy_port" while published, else ""
    double published = 0;
    double lastRedial = 0;
    std::int64_t elapsedMs = 0;
    std::uint64_t redials = 0;
    std::uint64_t failures = 0;
    std::uint64_t repeats = 0;
    std::string owner;
    // The proxy's last check: when (0: never), how long, and "ok" or what
    // failed ("" when never checked).
    double checked = 0;
    std::int64_t checkMs = 0;
    std::string check;
};

// withoutAddress: the machine's management address and port left out, for
// callers of /hosts without an operator's token.
enum class RecordFields { all, withoutAddress };
std::string recordJson(const HostRecord& record, RecordFields fields = RecordFields::all);
// Lenient: a field that is missing or of another type keeps its default;
// nullopt only when the text is no JSON object at all.
std::optional<HostRecord> parseRecord(std::string_view text);

// One redial as /events and KEY:events show it.
struct RedialEvent {
    double t = 0;  // UNIX s at its end
    std::string host;
    double seconds = 0;
    std::string outcome;
    std::string ip;
};

std::string eventJson(const RedialEvent& event);
// nullopt without a numeric "t".
std::optional<RedialEvent> parseEvent(std::string_view text);

// Where an IP was last seen, by any host. KEY:seen holds "UNIX_MS NAME".
struct Sighting {
    double unixSeconds = 0;
    std::string host;
};

std::string sightingText(const Sighting& sighting);
std::optional<Sighting> parseSighting(std::string_view text);
// UNIX milliseconds as text, the scores of KEY:seen:t and KEY:owners.
std::string unixMillisText(double unixSeconds);

}  // namespace dialpool
