// The portable half of the console command runner: GBK text to the UTF-16
// units that process creation takes, the interpreter's path and the command
// line handed to it.
#pragma once

#include <cstddef>
#include <string_view>

#include "text/text.h"

namespace dial {

// Whether wide text ends in a NUL unit.
enum class Terminator { without, with };

// The UTF-16LE units before the first NUL unit (an odd last byte is dropped),
// plus one NUL unit with Terminator::with. Nothing before the NUL, or fewer
// than 2 bytes, gives an empty buffer.
ByteBuffer cutWideAtNul(std::string_view wide, Terminator terminator);

// multiByteToWide of the text in codePage, its NUL unit kept unless
// Terminator::without asks for the units alone. An empty text gives an
// empty buffer either way.
ByteBuffer textToWide(std::string_view text, Terminator terminator, unsigned codePage);

// "\cmd.exe" from Windows XP (0x501) on, "\command.com" before.
std::string_view interpreterFileName(int osVersionWord);

// The system folder (UTF-16LE, read up to its first NUL unit; may be empty)
// joined with the interpreter's file name, NUL unit at the end.
ByteBuffer interpreterPath(std::string_view systemFolderWide, int osVersionWord,
                           unsigned codePage);

// The interpreter's writable command-line buffer is this many bytes at least.
inline constexpr std::size_t kCommandLineBufferBytes = 65534;

// " /c " followed by the command (UTF-16 with its NUL unit, or empty), filled
// with zero bytes up to kCommandLineBufferBytes.
ByteBuffer interpreterCommandLine(std::string_view commandWide, unsigned codePage);

}  // namespace dial
