// parseReply, as the probe uses it: the bytes come in pieces and the whole
// buffer so far is parsed after each one, until a verdict. Whatever the
// pieces, a buffer waits for more only while every shorter one did, garbage
// stays garbage, bytes after a complete reply make it garbage, and a
// complete reply holds exactly what its bytes say.
#include <algorithm>

#include "fuzz_support.h"
#include "reply.h"

namespace {

using dialpool::parseReply;
using dialpool::Reply;
using dialpool::ReplyKind;

const std::string kComma = "\xA3\xAC";                                     // ，
const std::string kTimeout = "\xB2\xE9\xD1\xAF\xB3\xAC\xCA\xB1";          // 查询超时

bool decided(const Reply& r) { return r.kind != ReplyKind::incomplete; }
bool complete(const Reply& r) { return decided(r) && r.kind != ReplyKind::garbage; }

// -?[0-9]{1,18}, the machine's dial time in milliseconds.
std::optional<std::int64_t> elapsedText(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return text[0] == '-' ? -value : value;
}

// A complete reply against its bytes, split at GBK character boundaries.
void checkFields(std::string_view bytes, const Reply& r) {
    FUZZ_CHECK(bytes.size() <= dialpool::kMaxReplyBytes);
    FUZZ_CHECK(bytes.size() >= kComma.size() && bytes.substr(bytes.size() - kComma.size()) == kComma &&
               fuzz::isBoundary(bytes, bytes.size() - kComma.size()));
    const std::vector<std::string> fields = fuzz::naiveSplit(bytes, kComma);
    FUZZ_CHECK(!fields.empty() && elapsedText(fields[0]) == r.elapsedMs);
    if (r.kind == ReplyKind::ip) {
        FUZZ_CHECK(fields.size() == 3);
        FUZZ_CHECK(fields[1] == r.ip && dialpool::isIpv4(r.ip));
        FUZZ_CHECK(fields[2] == r.region);
    } else {
        FUZZ_CHECK(fields.size() == 2);
        FUZZ_CHECK(fields[1] == kTimeout + (r.kind == ReplyKind::timeout1 ? "1" : "2"));
        FUZZ_CHECK(r.ip.empty() && r.region.empty());
    }
}

// The verdicts of the buffer at each of `ends`, in order: waiting, then
// decided for good.
void checkStream(std::string_view bytes, const std::vector<std::size_t>& ends) {
    bool verdict = false;
    for (std::size_t end : ends) {
        const std::string_view buffer = bytes.substr(0, end);
        const Reply r = parseReply(buffer);
        if (complete(r)) checkFields(buffer, r);
        // Once decided, more bytes are garbage: never a wait again, never
        // another reply.
        if (verdict) FUZZ_CHECK(r.kind == ReplyKind::garbage);
        verdict = verdict || decided(r);
    }
}

}  // namespace

// Input: a count of cuts and the cuts, then the bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::size_t cutCount = input.byte() % 16;
    std::vector<std::uint8_t> cuts;
    for (std::size_t k = 0; k < cutCount; ++k) cuts.push_back(input.byte());
    const std::string_view bytes = input.rest();

    std::vector<std::size_t> ends;
    for (std::uint8_t cut : cuts) ends.push_back(cut % (bytes.size() + 1));
    ends.push_back(bytes.size());
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    checkStream(bytes, ends);

    // Short inputs byte by byte: every way of cutting them at once.
    if (bytes.size() <= 64) {
        std::vector<std::size_t> every(bytes.size() + 1);
        for (std::size_t k = 0; k <= bytes.size(); ++k) every[k] = k;
        checkStream(bytes, every);
    }
    return 0;
}
