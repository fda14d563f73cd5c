/*
 * Builds the UTF-16LE byte buffers that process creation takes: text converted from a code page,
 * the interpreter's full path, and its padded command line. Prefixes are cut at their first NUL
 * unit before anything is appended after them.
 */
#include "dial/console_command.h"

#include "text/codepage.h"

namespace dial {

ByteBuffer cutWideAtNul(std::string_view wide, Terminator terminator) {
    if (wide.size() < 2) return {};
    // With no NUL unit, the whole even-length prefix is kept: 5 bytes give end 4, dropping the odd
    // last byte.
    std::size_t end = wide.size() & ~std::size_t{1};
    for (std::size_t offset = 0; offset + 2 <= wide.size(); offset += 2) {
        if (wide[offset] == '\0' && wide[offset + 1] == '\0') {
            end = offset;
            break;
        }
    }
    // A NUL in the first unit gives an empty buffer even with Terminator::with, so no lone
    // terminator comes back.
    if (end == 0) return {};
    ByteBuffer result(wide.substr(0, end));
    if (terminator == Terminator::with) result.append(2, '\0');
    return result;
}

ByteBuffer textToWide(std::string_view text, Terminator terminator, unsigned codePage) {
    ByteBuffer wide = multiByteToWide(text, codePage);
    if (terminator == Terminator::without) return cutWideAtNul(wide, Terminator::without);
    return wide;
}

std::string_view interpreterFileName(int osVersionWord) {
    return osVersionWord >= 0x501 ? "\\cmd.exe" : "\\command.com";
}

ByteBuffer interpreterPath(std::string_view systemFolderWide, int osVersionWord,
                           unsigned codePage) {
    ByteBuffer path = cutWideAtNul(systemFolderWide, Terminator::without);
    path += textToWide(interpreterFileName(osVersionWord), Terminator::with, codePage);
    return path;
}

ByteBuffer interpreterCommandLine(std::string_view commandWide, unsigned codePage) {
    ByteBuffer line = textToWide(" /c ", Terminator::without, codePage);
    line.append(commandWide);
    // Padding gives the interpreter a writable buffer of at least kCommandLineBufferBytes; a
    // longer line is left as it is.
    if (line.size() < kCommandLineBufferBytes) line.resize(kCommandLineBufferBytes, '\0');
    return line;
}

}  // namespace dial
