// What a refused Redis handshake means, in words an operator can act on.
#pragma once

#include <string>
#include <string_view>

namespace dialpool {

// `serverError` is the first error reply to the handshake (AUTH, SELECT,
// PING); `passwordGiven` whether the redis URL carried a password. Tells a
// wrong password from a missing one and from a server that has none, and
// keeps the server's own words in parentheses.
std::string handshakeErrorText(std::string_view serverError, bool passwordGiven);

}  // namespace dialpool
