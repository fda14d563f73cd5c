// The whole pool (KEY) in memory, for the API of every controller. Each
// change to KEY goes out on KEY:pool in the same pipeline; a controller
// seeds its copy from HGETALL and replays what it heard meanwhile.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dialpool {

struct PoolChange {
    std::string name;
    std::string proxy;   // "" : withdrawn
    std::string region;  // UTF-8, "" when not known; never holds a control character
};

struct PoolMessage {
    std::string owner;
    std::vector<PoolChange> changes;
};

// "OWNER\n+NAME IP:port[ REGION]\n-NAME\n..."
std::string poolMessage(const std::string& owner, const std::vector<PoolChange>& changes);
// One line of it: "+NAME IP:port[ REGION]" or "-NAME". Control characters
// of the region (a machine's words) become spaces: they cannot start a line.
std::string poolMessageLine(const PoolChange& change);
std::optional<PoolMessage> parsePoolMessage(std::string_view text);

// A controller's own changes went into its mirror when it made them; the
// echo of an older one must not undo a newer local state. Its messages are
// dropped as they are read, before any copy.
bool isOwnMessage(std::string_view text, std::string_view owner);

using PoolEntries = std::unordered_map<std::string, std::string>;

void applyPoolMessage(PoolEntries& entries, const PoolMessage& message);

// The hash as HGETALL read it, with the messages heard since the
// subscription replayed on top in order (those of `self` skipped). Each
// name's messages come in the order Redis ran its changes, so the last one
// heard is its state now, whether it ran before or after the HGETALL.
PoolEntries seedPool(PoolEntries fromHash, const std::vector<std::string>& heard, const std::string& self);

}  // namespace dialpool
