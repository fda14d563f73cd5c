/*
 * Text form of changes to the proxy pool. The first line is the owner, then one line per change:
 * "-name" removes it and "+name proxy [region]" sets it. Parsing rejects the whole message on any
 * bad line. seedPool replays messages heard from others onto a copy of the pool hash.
 */
#include "mirror.h"

namespace dialpool {

std::string poolMessageLine(const PoolChange& change) {
    // An empty proxy stands for a removal.
    if (change.proxy.empty()) return "-" + change.name;
    std::string line = "+" + change.name + " " + change.proxy;
    if (!change.region.empty()) {
        line += ' ';
        // Control characters in the region become spaces, so it cannot break the line framing; the
        // parser would reject them anyway.
        for (char c : change.region) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    }
    return line;
}

std::string poolMessage(const std::string& owner, const std::vector<PoolChange>& changes) {
    std::string out = owner;
    for (const PoolChange& c : changes) {
        out += '\n';
        out += poolMessageLine(c);
    }
    return out;
}

std::optional<PoolMessage> parsePoolMessage(std::string_view text) {
    PoolMessage m;
    std::size_t end = text.find('\n');
    m.owner = std::string(text.substr(0, end));
    // A message with no newline is just an owner with no changes.
    if (m.owner.empty()) return std::nullopt;
    while (end != std::string_view::npos) {
        const std::size_t from = end + 1;
        end = text.find('\n', from);
        std::string_view line = text.substr(from, end == std::string_view::npos ? end : end - from);
        // Every line needs a sign and at least one more character, so a trailing newline leaves an
        // empty last line and fails the message.
        if (line.size() < 2) return std::nullopt;
        PoolChange c;
        if (line[0] == '-') {
            c.name = std::string(line.substr(1));
        } else if (line[0] == '+') {
            const std::size_t space = line.find(' ');
            // Rejects "+ p", "+name" and "+name ".
            if (space == std::string_view::npos || space == 1 || space + 1 == line.size()) return std::nullopt;
            c.name = std::string(line.substr(1, space - 1));
            const std::size_t after = line.find(' ', space + 1);
            // The proxy runs up to the next space and the region is the rest: "+a p r" gives name
            // a, proxy p, region r.
            c.proxy = std::string(line.substr(space + 1, after == std::string_view::npos ? after : after - space - 1));
            if (c.proxy.empty()) return std::nullopt;
            if (after != std::string_view::npos) {
                // Only as written: a region that is there, without control characters.
                c.region = std::string(line.substr(after + 1));
                // "+a p " with a trailing space is rejected.
                if (c.region.empty()) return std::nullopt;
                for (char ch : c.region)
                    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
        m.changes.push_back(std::move(c));
    }
    return m;
}

bool isOwnMessage(std::string_view text, std::string_view owner) {
    // The owner must be followed by a newline or the end, so owner "ab" does not match a message
    // from "abc".
    return text.size() >= owner.size() && text.compare(0, owner.size(), owner) == 0 &&
           (text.size() == owner.size() || text[owner.size()] == '\n');
}

void applyPoolMessage(PoolEntries& entries, const PoolMessage& message) {
    for (const PoolChange& c : message.changes) {
        // Changes apply in order, so the last one for a name wins; removing an absent name does
        // nothing.
        if (c.proxy.empty()) entries.erase(c.name);
        else entries[c.name] = c.proxy;
    }
}

PoolEntries seedPool(PoolEntries fromHash, const std::vector<std::string>& heard, const std::string& self) {
    for (const std::string& text : heard) {
        // Own messages are skipped, and messages that do not parse are ignored without error.
        if (isOwnMessage(text, self)) continue;
        if (auto message = parsePoolMessage(text)) applyPoolMessage(fromHash, *message);
    }
    return fromHash;
}

}  // namespace dialpool
