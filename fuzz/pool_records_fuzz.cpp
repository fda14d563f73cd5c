// What another controller wrote into Redis: a host's record, a redial event,
// a sighting of an IP. Any text is refused or read. A record or an event
// read writes back in this controller's own format and reads again as the
// same values, its times finite; a sighting is read exactly when the text
// is "UNIX_MS NAME" with UNIX_MS a 64-bit integer.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "fuzz_support.h"
#include "records.h"

namespace {

bool same(const dialpool::HostRecord& a, const dialpool::HostRecord& b) {
    return a.name == b.name && a.address == b.address && a.port == b.port && a.proxyPort == b.proxyPort &&
           a.state == b.state && a.ip == b.ip && a.region == b.region && a.proxy == b.proxy &&
           a.published == b.published && a.lastRedial == b.lastRedial && a.elapsedMs == b.elapsedMs &&
           a.redials == b.redials && a.failures == b.failures && a.repeats == b.repeats && a.owner == b.owner;
}

void checkRecord(std::string_view text) {
    const auto record = dialpool::parseRecord(text);
    if (!record) return;
    FUZZ_CHECK(std::isfinite(record->published) && std::isfinite(record->lastRedial));
    const auto again = dialpool::parseRecord(dialpool::recordJson(*record));
    FUZZ_CHECK(again && same(*again, *record));
}

void checkEvent(std::string_view text) {
    const auto event = dialpool::parseEvent(text);
    if (!event) return;
    FUZZ_CHECK(std::isfinite(event->t) && std::isfinite(event->seconds));
    const auto again = dialpool::parseEvent(dialpool::eventJson(*event));
    FUZZ_CHECK(again && again->t == event->t && again->host == event->host && again->seconds == event->seconds &&
               again->outcome == event->outcome && again->ip == event->ip);
}

// "UNIX_MS NAME": an optional '-', digits that fit 64 bits, then the name
// after the first space.
void checkSighting(std::string_view text) {
    const auto sighting = dialpool::parseSighting(text);
    const std::size_t space = text.find(' ');
    const std::string ms(text.substr(0, space));
    const std::size_t digits = !ms.empty() && ms[0] == '-' ? 1 : 0;
    bool number = ms.size() > digits && ms.find_first_not_of("0123456789", digits) == std::string::npos;
    errno = 0;
    const long long value = number ? std::strtoll(ms.c_str(), nullptr, 10) : 0;
    number = number && errno == 0;
    FUZZ_CHECK(sighting.has_value() == number);
    if (!sighting) return;
    FUZZ_CHECK(sighting->unixSeconds == value / 1000.0);
    FUZZ_CHECK(sighting->host == (space == std::string_view::npos ? "" : text.substr(space + 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkRecord(text);
    checkEvent(text);
    checkSighting(text);
    return 0;
}
