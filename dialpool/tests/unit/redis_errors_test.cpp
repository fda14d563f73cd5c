#include "redis_errors.h"

#include <gtest/gtest.h>

#include <string>

using dialpool::handshakeErrorText;

namespace {

TEST(RedisHandshakeError, TellsWrongFromMissingFromUnneeded) {
    const struct {
        const char* name;
        std::string server;
        bool passwordGiven;
        std::string starts;
    } cases[] = {
        {"Redis 6+: wrong password", "WRONGPASS invalid username-password pair or user is disabled.", true,
         "wrong password:"},
        {"older Redis: wrong password", "ERR invalid password", true, "wrong password:"},
        {"no password in the URL", "NOAUTH Authentication required.", false, "password missing:"},
        {"NOAUTH after a password: not called missing", "NOAUTH Authentication required.", true,
         "not authenticated:"},
        {"Redis 6+: password for a server without one",
         "ERR AUTH <password> called without any password configured for the default user. "
         "Are you sure your configuration is correct?",
         true, "the redis URL has a password but the server has none"},
        {"older Redis: password for a server without one", "ERR Client sent AUTH, but no password is set", true,
         "the redis URL has a password but the server has none"},
        {"database number", "ERR DB index is out of range", false, "the database number"},
        {"ACL without a command", "NOPERM this user has no permissions to run the 'select' command", true,
         "the redis user may not"},
        {"anything else", "ERR unknown command", false, "the server refused the connection's set-up"},
    };
    for (const auto& c : cases) {
        const std::string text = handshakeErrorText(c.server, c.passwordGiven);
        EXPECT_EQ(text.substr(0, c.starts.size()), c.starts) << c.name << ": " << text;
        // The server's own words stay, for a search in its documentation.
        EXPECT_NE(text.find("(" + c.server + ")"), std::string::npos) << c.name << ": " << text;
    }
}

}  // namespace
