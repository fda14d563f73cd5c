// A message on KEY:pool from another controller. Any text either is refused
// or reads as a message that writes back to the same text; a message made
// from well-formed parts reads back as those parts; a controller knows its
// own echo; the copy seeded from the hash and the messages heard holds each
// name's last change.
#include <map>

#include "fuzz_support.h"
#include "mirror.h"

namespace {

using dialpool::PoolChange;
using dialpool::PoolMessage;

bool sameChanges(const std::vector<PoolChange>& a, const std::vector<PoolChange>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].name != b[k].name || a[k].proxy != b[k].proxy) return false;
        if (!a[k].proxy.empty() && a[k].region != b[k].region) return false;
    }
    return true;
}

void checkText(std::string_view text, std::string_view otherOwner) {
    const auto message = dialpool::parsePoolMessage(text);
    const std::string_view firstLine = text.substr(0, text.find('\n'));
    if (!message) return;
    FUZZ_CHECK(dialpool::poolMessage(message->owner, message->changes) == text);
    FUZZ_CHECK(message->owner == firstLine && !message->owner.empty());
    for (const PoolChange& c : message->changes) FUZZ_CHECK(!c.name.empty());
    FUZZ_CHECK(dialpool::isOwnMessage(text, message->owner));
    // An owner id never holds a line break.
    if (otherOwner.find('\n') == std::string_view::npos)
        FUZZ_CHECK(dialpool::isOwnMessage(text, otherOwner) == (otherOwner == firstLine));
}

// Well-formed parts: no line breaks anywhere, no space in a published name.
bool wellFormed(const std::string& owner, const std::vector<PoolChange>& changes) {
    if (owner.empty() || owner.find('\n') != std::string::npos) return false;
    for (const PoolChange& c : changes) {
        if (c.name.empty() || c.name.find('\n') != std::string::npos) return false;
        if (c.proxy.find('\n') != std::string::npos) return false;
        if (!c.proxy.empty() && c.name.find(' ') != std::string::npos) return false;
        // A proxy is one word; a region's control characters go out as spaces.
        if (c.proxy.find(' ') != std::string::npos) return false;
        for (char ch : c.region)
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return false;
    }
    return true;
}

}  // namespace

// Input: the selector byte, then NUL-ended fields. Whole text as a message,
// or an owner and changes (a leading '+' in a name's field gives it a proxy
// and a region from the next two fields), heard by a controller of its own.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t selector = input.byte();
    if (selector % 2 == 0) {
        const std::string_view other = input.field();
        checkText(input.rest(), other);
        return 0;
    }
    const std::string self(input.field());
    if (self.find('\n') != std::string::npos) return 0;
    std::vector<std::string> heard;
    std::map<std::string, std::string> expected;  // name -> proxy, "" withdrawn
    dialpool::PoolEntries hash;
    for (int k = 0; k < 3; ++k) {
        const std::string name(input.field()), proxy(input.field());
        if (!name.empty()) hash[name] = proxy.empty() ? "x" : proxy;
    }
    for (const auto& [name, proxy] : hash) expected[name] = proxy;
    while (true) {
        const std::string owner(input.field());
        if (owner.empty()) break;
        std::vector<PoolChange> changes;
        for (std::string name(input.field()); !name.empty() && name != "."; name = std::string(input.field())) {
            PoolChange c;
            if (name[0] == '+') {
                c.proxy = std::string(input.field());
                c.region = std::string(input.field());
            }
            c.name = name.substr(name[0] == '+' ? 1 : 0);
            changes.push_back(c);
        }
        const std::string text = dialpool::poolMessage(owner, changes);
        if (!wellFormed(owner, changes)) {
            checkText(text, self);
            continue;
        }
        const auto back = dialpool::parsePoolMessage(text);
        FUZZ_CHECK(back && back->owner == owner && sameChanges(back->changes, changes));
        checkText(text, self);
        heard.push_back(text);
        if (owner == self) continue;
        for (const PoolChange& c : changes) expected[c.name] = c.proxy;
    }
    const dialpool::PoolEntries seeded = dialpool::seedPool(hash, heard, self);
    std::size_t live = 0;
    for (const auto& [name, proxy] : expected) {
        if (proxy.empty()) continue;
        ++live;
        auto it = seeded.find(name);
        FUZZ_CHECK(it != seeded.end() && it->second == proxy);
    }
    FUZZ_CHECK(seeded.size() == live);
    return 0;
}
