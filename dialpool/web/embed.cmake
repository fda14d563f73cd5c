# Writes OUT, a C++ source whose dialpool::dashboardPage() returns the bytes
# of IN. Bytes, not a raw string: the page may hold any delimiter.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# A line break every 16 bytes (CMake's regex has no {n}).
set(row "")
foreach(i RANGE 15)
    string(APPEND row "'\\\\x[0-9a-f][0-9a-f]',")
endforeach()
string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.
#include \"dashboard_page.h\"

namespace dialpool {
namespace {
const char kPage[${size} + 1] = {
${bytes}0};
}  // namespace

std::string_view dashboardPage() { return {kPage, ${size}}; }

}  // namespace dialpool
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
