// mergeCookies: new cookies first, then old ones the response did not name;
// no deleted cookie and no exact repeat survives. Checked against a plain
// version with linear look-ups, so that a faster duplicate check keeps the
// result identical.
#include "fuzz_support.h"
#include "http/header_text.h"

namespace {

// Merged items are joined with this separator, and both the merged result and the inputs are split
// back at it.
const std::string kSeparator = "; ";

// naiveFind is 1-based, so `equals - 1` is the byte count before the first '='. For " a = 1", the
// '=' is at 4, the head is " a ", and the name is "a". An item without '=' is its own name.
std::string nameOf(std::string_view item) {
    const long equals = fuzz::naiveFind(item, "=");
    return fuzz::naiveTrim(equals == -1 ? item : item.substr(0, equals - 1));
}

// A bytewise suffix test, so "x=deleted" and "=deleted" both count.
bool endsWithDeleted(std::string_view item) {
    return item.size() >= 8 && item.substr(item.size() - 8) == "=deleted";
}

// A trailing ';' gets a space so that it splits off as a separator. "a=1;" becomes "a=1; ", which
// splits to just "a=1", because naiveSplit leaves no empty last piece.
std::string prepared(std::string_view text) {
    std::string result = fuzz::naiveTrim(text);
    if (!result.empty() && result.back() == ';') result += ' ';
    return result;
}

// Old items are skipped when their name is already listed. Each kept old name is added too, so
// among old items with one name only the first survives.
std::string plainMerge(std::string_view oldText, std::string_view newText) {
    std::vector<std::string> items = fuzz::naiveSplit(prepared(newText), kSeparator);
    std::vector<std::string> names;
    for (const std::string& item : items) names.push_back(nameOf(item));
    for (const std::string& oldItem : fuzz::naiveSplit(prepared(oldText), kSeparator)) {
        const std::string name = nameOf(oldItem);
        bool named = false;
        for (const std::string& n : names) named = named || n == name;
        if (named) continue;
        items.push_back(oldItem);
        names.push_back(name);
    }
    std::string joined;
    for (const std::string& item : items)
        if (!endsWithDeleted(item)) joined += item + kSeparator;
    // Drops the final separator; an empty join stays empty.
    joined.resize(joined.size() >= 2 ? joined.size() - 2 : 0);

    // Second pass: exact repeats of a whole piece are dropped, keeping the first.
    std::vector<std::string> kept;
    std::string result;
    for (const std::string& piece : fuzz::naiveSplit(joined, kSeparator)) {
        bool seen = false;
        for (const std::string& k : kept) seen = seen || k == piece;
        if (seen) continue;
        kept.push_back(piece);
        result += piece + kSeparator;
    }
    result.resize(result.size() >= 2 ? result.size() - 2 : 0);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::string_view oldText = input.field();
    // The first NUL-ended field is the old cookie text and everything after it is the new text, so
    // only the new text can hold NUL bytes.
    const std::string_view newText = input.rest();

    std::string oldCookies(oldText);
    std::string newCookies(newText);
    // mergeCookies also rewrites both arguments: the old text must end up as the merged result and
    // the new text as its prepared form.
    const std::string merged = dial::mergeCookies(oldCookies, newCookies);
    FUZZ_CHECK(oldCookies == merged);
    FUZZ_CHECK(newCookies == prepared(newText));
    FUZZ_CHECK(merged == plainMerge(oldText, newText));

    // Properties checked directly, apart from the reference merge.
    const std::vector<std::string> items = fuzz::naiveSplit(merged, kSeparator);
    for (std::size_t i = 0; i < items.size(); ++i) {
        FUZZ_CHECK(!endsWithDeleted(items[i]));
        for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(items[i] != items[j]);
    }
    return 0;
}
