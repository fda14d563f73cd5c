#include "toml_screen.h"

#include <algorithm>
#include <string>

namespace dialpool {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool nonAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool spaceOrTab(char c) { return c == ' ' || c == '\t'; }
bool bareKeyCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// What the library reads next. A value that is not a string, an array or an
// inline table (a number, a date, a boolean) it reads up to the next
// terminator, quotes and all; a key it reads up to the end of its name.
enum class Next { key, value, other };

constexpr const char* kNonAscii = "a non-ASCII character outside a quoted string or a comment";

// One pass that follows what the library follows: comments, the four kinds
// of strings, keys and values, and whether a '[' opens a table header (at
// the start of a line, outside any value) or an array.
class Screen {
public:
    explicit Screen(std::string_view text) : text_(text) {}

    std::optional<FleetError> run() {
        std::size_t i = text_.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
        std::string open;  // the arrays and inline tables open in the value, innermost last
        Next next = Next::key;
        bool lineStart = true;
        while (i < text_.size()) {
            const char c = text_[i];
            if (c == '\n') {
                if (open.empty()) next = Next::key;
                lineStart = true;
                ++i;
                continue;
            }
            if (spaceOrTab(c) || (c >= '\v' && c <= '\r')) {  // the library refuses a \v, \f or lone \r
                ++i;
                continue;
            }
            const bool first = lineStart;
            lineStart = false;
            const char inside = open.empty() ? '\0' : open.back();
            if (c == '#') {
                i = std::min(text_.find('\n', i), text_.size());
            } else if (c == '"' || c == '\'') {
                if (!string(i)) return fault_;
                next = Next::other;
            } else if (nonAscii(c)) {
                return fault(i, kNonAscii);
            } else if (c == '}' && inside == '[') {
                // The library takes it for the start of an element.
                return fault(i, "'}' inside an array (an array ends with ']')");
            } else if (c == '[' && open.empty() && next == Next::key) {
                if (first && !header(i)) return fault_;
                ++i;
            } else if (c == '[' || c == '{') {
                open += c;
                next = c == '[' ? Next::value : Next::key;
                ++i;
            } else if (c == ']' || c == '}') {
                if (!open.empty()) open.pop_back();
                next = Next::other;
                ++i;
            } else if (c == ',') {
                next = inside == '[' ? Next::value : Next::key;
                ++i;
            } else if (c == '=') {
                next = Next::value;
                ++i;
            } else if (c == '.' && next != Next::value) {
                next = Next::key;  // of a dotted key
                ++i;
            } else if (next == Next::key && bareKeyCharacter(c)) {
                while (i < text_.size() && bareKeyCharacter(text_[i])) ++i;
                next = Next::other;
            } else {
                if (!bareValue(i)) return fault_;
                next = Next::other;
            }
        }
        return std::nullopt;
    }

private:
    std::optional<FleetError> fault(std::size_t at, std::string message) {
        const auto line = std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
        fault_ = FleetError{static_cast<int>(line), std::move(message)};
        return fault_;
    }

    char at(std::size_t k) const { return k < text_.size() ? text_[k] : '\0'; }

    // At the first character of a value, never a terminator: up to the
    // library's terminators, space, tab, line break, ']', '}', ',' or '#'.
    // Leaves `i` at the terminator or the end.
    bool bareValue(std::size_t& i) {
        for (++i; i < text_.size(); ++i) {
            const char c = text_[i];
            if (spaceOrTab(c) || (c >= '\n' && c <= '\r') || c == ']' || c == '}' || c == ',' || c == '#') break;
            if (nonAscii(c)) {
                fault(i, kNonAscii);
                return false;
            }
        }
        return true;
    }

    // At the '[' of a header: a name (bare or quoted) must follow, or a ']'
    // the library refuses by itself. Leaves `i` at its last '['.
    bool header(std::size_t& i) {
        std::size_t k = i + 1;
        if (at(k) == '[') ++k;
        const std::size_t afterBrackets = k;
        while (k < text_.size() && spaceOrTab(text_[k])) ++k;
        if (k < text_.size()) {
            const char c = text_[k];
            if (!nonAscii(c) && !bareKeyCharacter(c) && c != '"' && c != '\'' && c != ']') {
                fault(i, "a table header needs a name: [NAME] or [[NAME]]");
                return false;
            }
        }
        i = afterBrackets - 1;
        return true;
    }

    // At the opening quote; leaves `i` past the string, at the line break
    // that ends an unclosed one-line string, or at the end.
    bool string(std::size_t& i) {
        const char quote = text_[i];
        const bool basic = quote == '"';
        if (at(i + 1) != quote || at(i + 2) != quote) {
            for (++i; i < text_.size() && text_[i] != '\n'; ++i) {
                if (text_[i] == quote) {
                    ++i;
                    return true;
                }
                if (basic && text_[i] == '\\' && at(i + 1) != '\n') ++i;
            }
            return true;
        }
        for (i += 3; i < text_.size();) {
            const char c = text_[i];
            if (c == quote) {
                std::size_t run = 0;
                while (i + run < text_.size() && text_[i + run] == quote && run < 5) ++run;
                i += run;
                if (run >= 3) return true;
            } else if (basic && c == '\\') {
                if (!escape(i)) return false;
            } else {
                ++i;
            }
        }
        return true;
    }

    // At a backslash in a """ string. The library asks its whitespace tables
    // about the character after it and, after a line-ending backslash, about
    // the first one the skipped whitespace leaves.
    bool escape(std::size_t& i) {
        static const char* const kAfterBackslash =
            "in a \"\"\" string, a backslash is followed by an escape or the end of the line, not non-ASCII text";
        std::size_t k = i + 1;
        const char next = at(k);
        if (nonAscii(next)) {
            fault(k, kAfterBackslash);
            return false;
        }
        const bool lineEnding = spaceOrTab(next) || (next >= '\n' && next <= '\r');
        if (!lineEnding) {
            i = std::min(k + 1, text_.size());
            return true;
        }
        while (k < text_.size() && spaceOrTab(text_[k])) ++k;
        if (k < text_.size() && nonAscii(text_[k])) {
            fault(k, kAfterBackslash);
            return false;
        }
        while (k < text_.size() && (spaceOrTab(text_[k]) || text_[k] == '\n' || text_[k] == '\r')) ++k;
        if (k < text_.size() && nonAscii(text_[k])) {
            fault(k, "in a \"\"\" string, the text after a line-ending backslash goes on with an ASCII character "
                     "(or put it on the backslash's line)");
            return false;
        }
        i = k;
        return true;
    }

    std::string_view text_;
    std::optional<FleetError> fault_;
};

}  // namespace

std::optional<FleetError> screenToml(std::string_view text) { return Screen(text).run(); }

}  // namespace dialpool
