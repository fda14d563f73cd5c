/*
 * Decides, per route, what a request's Authorization header opens. The bearer token is extracted,
 * compared with each of the admin, ban and read tokens configured in the snapshot, and then a
 * verdict and an address flag are set from the route.
 */
#include "api_access.h"

namespace dialpool {

namespace {

// False when either side is absent, so an unset token never matches.
bool matches(const std::optional<std::string_view>& given, const std::optional<std::string>& token) {
    return given && token && sameToken(*given, *token);
}

}  // namespace

// Runs over the configured token's length whatever was given, so timing depends only on `token`. A
// length mismatch sets diff up front: given "ab" and token "abc" give diff 1 and no match.
bool sameToken(std::string_view given, std::string_view token) {
    unsigned char diff = given.size() != token.size();
    for (std::size_t k = 0; k < token.size(); ++k)
        diff |= static_cast<unsigned char>(token[k] ^ (k < given.size() ? given[k] : 0));
    return diff == 0;
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
    constexpr std::string_view scheme = "bearer";
    // The header must be longer than the scheme and start with it in any case; at least one space
    // must follow, and surrounding spaces are trimmed. "Bearer  xyz " gives "xyz"; "Bearerxyz" and
    // "Bearer   " give nullopt.
    if (authorization.size() <= scheme.size()) return std::nullopt;
    for (std::size_t k = 0; k < scheme.size(); ++k) {
        char c = authorization[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[k]) return std::nullopt;
    }
    std::string_view rest = authorization.substr(scheme.size());
    if (rest.front() != ' ') return std::nullopt;
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;
    return rest;
}

Access authorize(Route route, std::string_view authorization, const Tokens& tokens) {
    const std::optional<std::string_view> given = bearerToken(authorization);
    // Every comparison is made, whichever matches, so that the time taken
    // tells nothing about which token came close.
    const bool admin = matches(given, tokens.admin);
    const bool ban = matches(given, tokens.ban);
    const bool read = matches(given, tokens.read);

    Access access;
    access.addresses = admin || read;
    switch (route) {
    case Route::redial:
        if (admin) return access;
        if (ban) access.verdict = Verdict::forbidden;
        else access.verdict = tokens.admin ? Verdict::wrongToken : Verdict::noToken;
        return access;
    case Route::ban:
        if (admin || ban) return access;
        access.verdict = tokens.admin || tokens.ban ? Verdict::wrongToken : Verdict::noToken;
        return access;
    case Route::names:
    case Route::all:
    case Route::hosts:
    case Route::events:
        // With no read token these GETs are open to all; once set, only admin or read opens them,
        // not ban.
        if (tokens.read && !admin && !read) access.verdict = Verdict::wrongToken;
        return access;
    case Route::random:
    case Route::proxies:
    case Route::count:
    case Route::metrics:
    case Route::page:
    case Route::unknown:
        return access;
    }
    return access;
}

}  // namespace dialpool
