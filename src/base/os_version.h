#pragma once

namespace dial {

// (major & 0xFF) * 256 + (minor & 0xFF): 5.1 gives 0x0501, 10.0 gives 0x0A00.
constexpr int makeOsVersionWord(unsigned major, unsigned minor) {
    return static_cast<int>((major & 0xFFu) * 256u + (minor & 0xFFu));
}

// The version the system records for this process in its environment block,
// which a missing compatibility manifest does not disguise.
int runningOsVersionWord();

}  // namespace dial
