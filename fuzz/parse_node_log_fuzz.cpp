// parseNodeLog: either no answer, or an IP and a region that stand in the
// response where the markers put them. Runs on the bytes as GBK and on
// them decoded from UTF-8, as the lookup does.
#include "fuzz_support.h"
#include "service/ip_lookup.h"
#include "text/codepage.h"

namespace {

const std::string kIpMarker = "IP\xA3\xBA";                     // IP：
const std::string kComma = "\xA3\xAC";                          // ，
const std::string kRegionMarker = "\xB5\xD8\xC7\xF8\xA3\xBA";   // 地区：
const std::string kChina = "\xD6\xD0\xB9\xFA";                  // 中国
// The Hong Kong text is 8 bytes long, which is why the region is first cut to 8 bytes.
const std::string kHongKong = "\xD6\xD0\xB9\xFA\xCF\xE3\xB8\xDB";  // 中国香港

std::optional<std::string> piece(std::string_view text, std::string_view separator,
                                 std::size_t k) {
    const std::vector<std::string> pieces = fuzz::naiveSplit(text, separator);
    if (pieces.size() < k || pieces[k - 1].empty()) return std::nullopt;
    return pieces[k - 1];
}

void check(std::string_view response) {
    const auto answer = dial::parseNodeLog(response);

    // The reference answer needs the IP before the first comma after the IP marker, and region
    // text after the region marker in the second comma piece.
    std::optional<dial::NodeLogAnswer> expected;
    const auto afterIp = piece(response, kIpMarker, 2);
    const auto ip = afterIp ? piece(*afterIp, kComma, 1) : std::nullopt;
    const auto field = afterIp ? piece(*afterIp, kComma, 2) : std::nullopt;
    const auto regionText = field ? piece(*field, kRegionMarker, 2) : std::nullopt;
    if (ip && regionText) {
        std::string region = regionText->substr(0, 8);
        std::optional<std::string> afterChina;
        // Any other region is the text after the first kChina, cut to 12 bytes. kChina +
        // "abcdefghijklmn" gives "abcdefghijkl".
        if (region != kHongKong) afterChina = piece(*regionText, kChina, 2);
        if (region == kHongKong || afterChina)
            expected = dial::NodeLogAnswer{*ip, region == kHongKong ? region : afterChina->substr(0, 12)};
    }
    FUZZ_CHECK(answer.has_value() == expected.has_value());
    if (!answer) return;
    FUZZ_CHECK(answer->ip == expected->ip && answer->region == expected->region);

    // Properties that hold for any answer, checked apart from the reference.
    FUZZ_CHECK(!answer->ip.empty() && !answer->region.empty());
    FUZZ_CHECK(answer->region.size() <= 12);
    FUZZ_CHECK(response.find(kIpMarker + answer->ip + kComma) != std::string_view::npos);
    FUZZ_CHECK(fuzz::naiveFind(answer->ip, kComma) == -1);
    FUZZ_CHECK(response.find(answer->region) != std::string_view::npos);
    FUZZ_CHECK(answer->region == kHongKong ||
               response.find(kChina + answer->region) != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check(bytes);
    // The same bytes again after decoding from UTF-8 to GBK, since the lookup reads responses both
    // ways.
    check(dial::decodeUtf8ToGbk(bytes, dial::kCodePageGbk));
    return 0;
}
