// The text helpers over 64 MiB of mixed GBK text, each against a plain
// std::string_view loop doing the same job in the same run, and mergeCookies
// of 10 000 items. scripts/bench turns the JSON output into ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_text.h"
#include "text/text.h"

namespace {

// 64 << 20 is 67 108 864 bytes, the amount each timed pass walks over and setBytes reports.
constexpr std::size_t kTextBytes = 64u << 20;
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kFullComma = "\xA3\xAC";  // ，

// Lines of ASCII words, common GBK characters, full-width commas and
// spaces, and characters whose trail byte is ASCII (81 40..), so that the
// character-boundary rules are exercised. Some lines carry spaces at the ends.
std::string makeMixedText() {
    // A fixed seed gives the same text on every run, so results from separate runs compare.
    std::uint32_t seed = 12345;
    // A linear congruential step; the low 8 bits are dropped because such a generator's low bits
    // repeat with short periods. next(n) gives 0 to n-1.
    auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    static const char* const words[] = {"Cookie", "IP", "node", "rasdial", "203.0.113.7",
                                        "Set-Cookie: a=1", "Accept: */*", "x"};
    std::string text;
    text.reserve(kTextBytes + 256);
    // Lines are added until the size reaches 64 MiB, so the last line can take it a little past.
    while (text.size() < kTextBytes) {
        // A quarter of lines start with two ASCII spaces or one full-width space, chosen evenly.
        if (next(4) == 0) text += next(2) ? "  " : "\xA1\xA1";  // full-width space
        // 4 to 19 tokens a line.
        const std::uint32_t tokens = 4 + next(16);
        for (std::uint32_t t = 0; t < tokens; ++t) {
            // Of six values, two give an ASCII word, two a run of GB2312 characters, one a
            // full-width comma and one an extension character.
            switch (next(6)) {
            case 0:
            case 1:
                text += words[next(8)];
                break;
            case 2:
            case 3:  // two to six GB2312 characters
                for (std::uint32_t c = 2 + next(5); c > 0; --c) {
                    // Lead byte 0xB0 to 0xF7, trail byte 0xA1 to 0xFE.
                    text += static_cast<char>(0xB0 + next(0x48));
                    text += static_cast<char>(0xA1 + next(0x5E));
                }
                break;
            case 4:
                text += kFullComma;
                break;
            default:  // GBK extension character with an ASCII-range trail byte
                // Lead 0x81 to 0xA0, trail 0x40 to 0x7E, so the trail byte alone would read as an
                // ASCII character.
                text += static_cast<char>(0x81 + next(0x20));
                text += static_cast<char>(0x40 + next(0x3F));
                break;
            }
            // A third of tokens are followed by one space.
            if (next(3) == 0) text += ' ';
        }
        // A quarter of lines end with a space or a full-width space before the line end.
        if (next(4) == 0) text += next(2) ? " " : "\xA1\xA1";
        text += kLineEnd;
    }
    return text;
}

// Built on the first call, which each benchmark makes before its timed loop, so building is never
// timed.
const std::string& mixedText() {
    static const std::string text = makeMixedText();
    return text;
}

// Views into mixedText, one per line, without the "\r\n"; they stay valid for the whole run
// because the string is static.
const std::vector<std::string_view>& mixedLines() {
    static const std::vector<std::string_view> lines = [] {
        std::vector<std::string_view> out;
        const std::string_view text = mixedText();
        for (std::size_t at = 0; at < text.size();) {
            // Every line, the last included, ends in "\r\n", so find never returns npos here.
            const std::size_t end = text.find(kLineEnd, at);
            out.push_back(text.substr(at, end - at));
            at = end + kLineEnd.size();
        }
        return out;
    }();
    return lines;
}

// Counts the whole text per pass for every text benchmark, trims included, so their byte rates are
// on one scale.
void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(mixedText().size()));
}

// --- split -------------------------------------------------------------------

void BM_Split_Baseline(benchmark::State& state) {
    const std::string_view text = mixedText();
    for (auto _ : state) {
        dial::TextArray pieces;
        std::size_t at = 0;
        for (std::size_t hit; (hit = text.find(kLineEnd, at)) != std::string_view::npos;) {
            pieces.emplace_back(text.substr(at, hit - at));
            at = hit + kLineEnd.size();
        }
        // The text always ends in "\r\n", so no tail piece is added for it.
        if (at < text.size()) pieces.emplace_back(text.substr(at));
        benchmark::DoNotOptimize(pieces.data());
        // The piece count goes into the output so the two splits can be checked against each
        // other.
        state.counters["pieces"] = static_cast<double>(pieces.size());
    }
    setBytes(state);
}

void BM_Split_splitText(benchmark::State& state) {
    const std::string_view text = mixedText();
    for (auto _ : state) {
        dial::TextArray pieces = dial::splitText(text, kLineEnd);
        benchmark::DoNotOptimize(pieces.data());
        state.counters["pieces"] = static_cast<double>(pieces.size());
    }
    setBytes(state);
}

// --- search: every occurrence, from the one after the last -------------------

void BM_Find_Baseline(benchmark::State& state) {
    const std::string_view text = mixedText();
    for (auto _ : state) {
        std::size_t hits = 0;
        // Resumes right after each hit, so overlapping matches are not counted.
        for (std::size_t at = 0; (at = text.find(kFullComma, at)) != std::string_view::npos;
             at += kFullComma.size())
            ++hits;
        benchmark::DoNotOptimize(hits);
        state.counters["hits"] = static_cast<double>(hits);
    }
    setBytes(state);
}

void BM_Find_findText(benchmark::State& state) {
    const std::string_view text = mixedText();
    for (auto _ : state) {
        std::size_t hits = 0;
        // findText gives -1 when there is no further match; the loop starts from 1 and steps past
        // each hit as the baseline does.
        for (long at = 1; (at = dial::findText(text, kFullComma, at)) != -1;
             at += static_cast<long>(kFullComma.size()))
            ++hits;
        benchmark::DoNotOptimize(hits);
        state.counters["hits"] = static_cast<double>(hits);
    }
    setBytes(state);
}

// --- trim: every line of the text --------------------------------------------

void BM_Trim_Baseline(benchmark::State& state) {
    const auto& lines = mixedLines();
    for (auto _ : state) {
        std::size_t kept = 0;
        for (std::string_view line : lines) {
            // A line of only spaces has no first non-space and stays empty; only ASCII spaces are
            // removed, full-width ones stay.
            const std::size_t first = line.find_first_not_of(' ');
            // A std::string per line, like the one the trimSpaces side keeps, so both sides pay
            // the same allocation and copy.
            std::string trimmed;
            if (first != std::string_view::npos)
                trimmed = line.substr(first, line.find_last_not_of(' ') - first + 1);
            kept += trimmed.size();
            benchmark::DoNotOptimize(trimmed.data());
        }
        benchmark::DoNotOptimize(kept);
    }
    setBytes(state);
}

void BM_Trim_trimSpaces(benchmark::State& state) {
    const auto& lines = mixedLines();
    for (auto _ : state) {
        std::size_t kept = 0;
        for (std::string_view line : lines) {
            std::string trimmed = dial::trimSpaces(line);
            kept += trimmed.size();
            benchmark::DoNotOptimize(trimmed.data());
        }
        benchmark::DoNotOptimize(kept);
    }
    setBytes(state);
}

// --- mergeCookies -------------------------------------------------------------

// 5 000 cookies sent and 5 000 set: half of the names set were sent as well,
// some set ones are deletions and some are exact repeats.
struct CookieTexts {
    std::string sent;
    std::string set;
};

CookieTexts makeCookies() {
    CookieTexts texts;
    // Sent is name0=old0; name1=old1; ... name4999=old4999.
    for (int i = 0; i < 5000; ++i) {
        if (i) texts.sent += "; ";
        texts.sent += "name" + std::to_string(i) + "=old" + std::to_string(i);
    }
    for (int i = 0; i < 5000; ++i) {
        if (i) texts.set += "; ";
        // Odd i reuse sent name i and even i take 10000+i, which was never sent: i=3 gives
        // name3=new3, i=4 gives name10004=new4.
        const int name = i % 2 ? i : 10000 + i;  // odd ones replace sent cookies
        // Every 97th item is a deletion, of a sent name when i is odd (i=97 deletes name97) and of
        // a new one when even (i=0 gives name10000=deleted). Every other 101st item is name1=new1,
        // which i=1 already produced, so exact repeats appear.
        if (i % 97 == 0)
            texts.set += "name" + std::to_string(name) + "=deleted";
        else if (i % 101 == 0)
            texts.set += "name1=new1";
        else
            texts.set += "name" + std::to_string(name) + "=new" + std::to_string(i);
    }
    return texts;
}

// The merge rules written out directly: the result mergeCookies must keep.
std::string referenceMerge(std::string sent, std::string set) {
    // Trims both texts and adds a space after a final ';', so such text ends in the full "; "
    // separator.
    for (std::string* text : {&sent, &set}) {
        *text = dial::trimSpaces(*text);
        if (!text->empty() && text->back() == ';') *text += ' ';
    }
    // Set items come first; a sent item is appended only if no set item has its cookie name, so a
    // set cookie replaces the sent one.
    dial::TextArray items = dial::splitText(set, "; ");
    for (const std::string& oldItem : dial::splitText(sent, "; "))
        if (!dial::hasCookieNamed(items, dial::cookieName(oldItem))) items.push_back(oldItem);
    std::string joined;
    for (const std::string& item : items) {
        // Items ending in the 8 characters "=deleted" are dropped; since the sent item of that
        // name was already left out, the cookie disappears.
        if (item.size() >= 8 && item.compare(item.size() - 8, 8, "=deleted") == 0) continue;
        joined += item + "; ";
    }
    if (!joined.empty()) joined.resize(joined.size() - 2);
    dial::TextArray kept;
    std::string result;
    // Keeps the first of any exact repeats: "a=1; b=2; a=1" becomes "a=1; b=2".
    for (const std::string& piece : dial::splitText(joined, "; ")) {
        if (dial::indexOfText(kept, piece) != -1) continue;
        result += piece + "; ";
        kept.push_back(piece);
    }
    // Drops the final "; ".
    if (!result.empty()) result.resize(result.size() - 2);
    return result;
}

void BM_MergeCookies_10000(benchmark::State& state) {
    // Inputs are built once, outside the timed loop.
    const CookieTexts texts = makeCookies();
    std::size_t size = 0;
    for (auto _ : state) {
        // Fresh copies each pass, inside the timing, so every call gets the same input whatever
        // mergeCookies does to its arguments.
        std::string sent = texts.sent;
        std::string set = texts.set;
        size = dial::mergeCookies(sent, set).size();
        benchmark::DoNotOptimize(size);
    }
    // Size of the last merge, reported once after the loop.
    state.counters["merged_bytes"] = static_cast<double>(size);
}

}  // namespace

// Times are shown in milliseconds; byte rates come from setBytes where a benchmark sets them.
BENCHMARK(BM_Split_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Split_splitText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find_findText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trim_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trim_trimSpaces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeCookies_10000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The merge must give exactly what the rules give, whatever its speed.
    const CookieTexts texts = makeCookies();
    std::string sent = texts.sent;
    std::string set = texts.set;
    // Checked before anything is timed; a mismatch ends the program with status 1.
    if (dial::mergeCookies(sent, set) != referenceMerge(texts.sent, texts.set)) {
        std::fprintf(stderr, "text_bench: mergeCookies differs from the reference merge\n");
        return 1;
    }
    // Initialize takes out the flags it knows; anything left is reported and fails the run.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
