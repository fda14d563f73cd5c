// Who may call what: the API's three bearer tokens.
//
//   token       admin: every POST and every GET, management addresses included
//   ban_token   crawlers: POST /ban only (403 on /redial)
//   read_token  once set, guards every GET but /random, /proxies, /count,
//               /metrics and the dashboard page; it also shows addresses
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dialpool {

enum class Route {
    random,
    proxies,
    count,
    metrics,
    page,  // GET /: static bytes, no pool data; its requests carry the token
    names,
    all,
    hosts,
    events,
    redial,
    ban,
    unknown,  // answered 404 whoever asks
};

struct Tokens {
    std::optional<std::string> admin;
    std::optional<std::string> ban;
    std::optional<std::string> read;
};

enum class Verdict {
    allowed,
    noToken,    // the fleet file sets no token that opens this route: 401
    wrongToken,  // missing or wrong: 401 with WWW-Authenticate: Bearer
    forbidden,  // a valid token that does not open this route: 403
};

struct Access {
    Verdict verdict = Verdict::allowed;
    bool addresses = false;  // /hosts may show management addresses
};

// `authorization` is the Authorization header as sent ("" when none). The
// tokens are compared in constant time.
Access authorize(Route route, std::string_view authorization, const Tokens& tokens);

// The bearer token of an Authorization header; nullopt for another scheme.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// Takes as long for every `given` of one length as for another.
bool sameToken(std::string_view given, std::string_view token);

}  // namespace dialpool
