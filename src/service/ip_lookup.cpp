/*
 * Fetches the node-log page from node host 1, converts its UTF-8 body to the program's code page,
 * and takes the public IP and region out of it. lookupPublicIp drives each step: nodeLogUrl builds
 * the query, the client fetches it, decodeUtf8ToGbk converts it, and the text goes to
 * queryResponse. parseNodeLog then splits it with nonEmptyPiece on the marker and comma strings.
 * Only a fully parsed answer reaches queryIp and region.
 */
#include "service/ip_lookup.h"

#include "text/codepage.h"

namespace dial {

namespace {

constexpr std::string_view kIpMarker = "IP\xA3\xBA";                  // IP：
constexpr std::string_view kComma = "\xA3\xAC";                       // ，
constexpr std::string_view kRegionMarker = "\xB5\xD8\xC7\xF8\xA3\xBA";  // 地区：
constexpr std::string_view kChina = "\xD6\xD0\xB9\xFA";               // 中国
constexpr std::string_view kHongKong = "\xD6\xD0\xB9\xFA\xCF\xE3\xB8\xDB";  // 中国香港

// These are byte counts for substr. kFirstCut equals the length of kHongKong, so the first cut can
// be compared with kHongKong whole.
constexpr std::size_t kFirstCut = 8;
constexpr std::size_t kCutAfterChina = 12;

// Piece k (1-based) of a split, or nothing when it is missing or empty.
std::optional<std::string> nonEmptyPiece(std::string_view text, std::string_view separator,
                                         std::size_t k) {
    TextArray pieces = splitText(text, separator);
    // k is 1-based. Fewer than k pieces and an empty k-th piece are both treated as missing.
    if (pieces.size() < k || pieces[k - 1].empty()) return std::nullopt;
    return std::move(pieces[k - 1]);
}

}  // namespace

std::string decodeUtf8ToGbk(std::string_view utf8, unsigned codePage) {
    // Input that is empty, or that an early NUL cuts to nothing, returns empty without any
    // conversion.
    std::string_view bytes = upToNul(utf8);
    if (bytes.empty()) return {};
    ByteBuffer wide = multiByteToWide(bytes, kCodePageUtf8);
    return std::string(upToNul(wideToMultiByte(wide, codePage)));
}

std::string nodeLogUrl(std::string_view host1) {
    return "http://" + std::string(host1) + ":8081/plug/Node/Node_Log.asp?jd=15";
}

std::optional<NodeLogAnswer> parseNodeLog(std::string_view response) {
    auto afterIp = nonEmptyPiece(response, kIpMarker, 2);
    if (!afterIp) return std::nullopt;

    auto ip = nonEmptyPiece(*afterIp, kComma, 1);
    auto regionField = nonEmptyPiece(*afterIp, kComma, 2);
    if (!ip || !regionField) return std::nullopt;

    auto regionText = nonEmptyPiece(*regionField, kRegionMarker, 2);
    if (!regionText) return std::nullopt;

    // When the first kFirstCut bytes equal kHongKong, they are the region. Any other region needs
    // the kChina marker and keeps kCutAfterChina bytes after it. Without that marker the whole
    // parse fails.
    std::string region = regionText->substr(0, kFirstCut);
    if (region != kHongKong) {
        auto afterChina = nonEmptyPiece(*regionText, kChina, 2);
        if (!afterChina) return std::nullopt;
        region = afterChina->substr(0, kCutAfterChina);
    }
    return NodeLogAnswer{std::move(*ip), std::move(region)};
}

bool lookupPublicIp(WindowFields& fields, NodeLogClient& client, const std::string& host1,
                    unsigned codePage) {
    const std::string response = decodeUtf8ToGbk(client.get(nodeLogUrl(host1)), codePage);
    // queryResponse is written even for an empty or unparsable response, so the window always
    // shows what came back.
    fields.setText(Field::queryResponse, response);
    if (response.empty()) return false;

    // Parse the whole answer before writing, so a response of another shape
    // leaves the IP and region of the last good lookup in place.
    auto answer = parseNodeLog(response);
    if (!answer) return false;
    fields.setText(Field::queryIp, answer->ip);
    fields.setText(Field::region, answer->region);
    return true;
}

}  // namespace dial
