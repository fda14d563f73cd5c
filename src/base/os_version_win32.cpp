/*
 * Reads the running system's major and minor version straight from the current process environment
 * block, found through the thread environment block, and packs them into a version word with
 * makeOsVersionWord.
 */
#include <windows.h>

#include <cstddef>

#include "base/os_version.h"

namespace dial {

int runningOsVersionWord() {
    // Offsets in the 32-bit process environment block.
    constexpr std::size_t kPebOffsetInTeb = 0x30;
    constexpr std::size_t kOsMajorVersion = 0xA4;
    constexpr std::size_t kOsMinorVersion = 0xA8;
    // Builds only for 32-bit targets, where these offsets hold.
    static_assert(sizeof(void*) == 4, "the offsets are those of a 32-bit process");
    auto* teb = reinterpret_cast<const unsigned char*>(NtCurrentTeb());
    auto* peb = *reinterpret_cast<const unsigned char* const*>(teb + kPebOffsetInTeb);
    const ULONG major = *reinterpret_cast<const ULONG*>(peb + kOsMajorVersion);
    const ULONG minor = *reinterpret_cast<const ULONG*>(peb + kOsMinorVersion);
    return makeOsVersionWord(major, minor);
}

}  // namespace dial
