/*
 * Unit tests for parseFleet, loadFleet, parseCheckUrl and formatFleetError, which turn TOML fleet
 * text into a pool table, an optional check table and a list of hosts. Each test feeds in text or
 * a path and reads back either the filled fleet or its error list. formatFleetError renders an
 * error as "path:line: message", and most expected strings are compared in that form. An error
 * carries the line of the offending key or, for a missing key, the line of its table header. A
 * syntax error stops at one error, while validation errors are all collected.
 */
#include "fleet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

using dialpool::parseFleet;

namespace {

// Every [pool] key gets a non-default value, so a key read into the wrong field, or not read at
// all, breaks an expectation. The bare file further down then shows each default.
TEST(FleetFile, ReadsEveryKeyAndDefaults) {
    const char* text = R"([pool]
redis = "redis://:secret@127.0.0.1:6390/2"
key = "pool1"
api = "127.0.0.1:18000"
token = "t0k"
ban_token = "crawl3r"
read_token = "r3ad"
interval = 60
jitter = 0.25
timeout = 2.5
repeat_window = 3600
max_repeats = 2
max_concurrent = 4
min_live = 1
lease_ttl = 20
drain = 2.5

[[host]]
name = "adsl1"
address = "127.0.1.1"
proxy_port = 3128

[[host]]
name = "adsl-2.b_c"
address = "box2.example"
port = 19999
proxy_port = 8080
)";
    // The second argument is only the name used in errors and for resolving relative paths. On
    // failure the first error is printed so the offending key is visible.
    auto load = parseFleet(text, "f.toml");
    ASSERT_TRUE(load.ok()) << dialpool::formatFleetError("f.toml", load.errors.front());
    const auto& pool = load.fleet.pool;
    ASSERT_TRUE(pool.redis);
    EXPECT_EQ(pool.redis->host, "127.0.0.1");
    EXPECT_EQ(pool.redis->port, 6390);
    EXPECT_EQ(pool.redis->db, 2);
    EXPECT_EQ(pool.redis->password, "secret");
    EXPECT_EQ(pool.key, "pool1");
    EXPECT_EQ(pool.api.host, "127.0.0.1");
    EXPECT_EQ(pool.api.port, 18000);
    EXPECT_EQ(pool.token.value_or(""), "t0k");
    EXPECT_EQ(pool.banToken.value_or(""), "crawl3r");
    EXPECT_EQ(pool.readToken.value_or(""), "r3ad");
    EXPECT_EQ(pool.interval, 60);
    EXPECT_EQ(pool.jitter, 0.25);
    EXPECT_EQ(pool.timeout, 2.5);
    EXPECT_EQ(pool.repeatWindow, 3600);
    EXPECT_EQ(pool.maxRepeats, 2);
    EXPECT_EQ(pool.maxConcurrent, 4);
    EXPECT_EQ(pool.minLive, 1);
    EXPECT_EQ(pool.leaseTtl, 20);
    EXPECT_EQ(pool.drain, 2.5);
    EXPECT_FALSE(load.fleet.check) << "no [check]: proxies are published unchecked";
    ASSERT_EQ(load.fleet.hosts.size(), 2u);
    EXPECT_EQ(load.fleet.hosts[0].name, "adsl1");
    // The first host gives no port and so takes the default 19730. The second host's explicit
    // 19999 overrides it.
    EXPECT_EQ(load.fleet.hosts[0].port, 19730);
    EXPECT_EQ(load.fleet.hosts[0].proxyPort, 3128);
    // line is the 1-based line of the host's [[host]] header within the text. The raw string
    // starts with [pool] on its first line, so the first header is the 18th line.
    EXPECT_EQ(load.fleet.hosts[0].line, 18);
    EXPECT_EQ(load.fleet.hosts[1].address, "box2.example");
    EXPECT_EQ(load.fleet.hosts[1].port, 19999);

    // With only a host and no [pool] table, the pool still gets its defaults. The optional redis
    // and token fields stay unset rather than holding empty strings.
    auto bare = parseFleet("[[host]]\nname=\"a\"\naddress=\"127.0.0.1\"\nproxy_port=1\n", "g.toml");
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(bare.fleet.pool.redis);
    EXPECT_FALSE(bare.fleet.pool.token);
    EXPECT_FALSE(bare.fleet.pool.banToken);
    EXPECT_FALSE(bare.fleet.pool.readToken);
    EXPECT_EQ(bare.fleet.pool.key, "adsl");
    EXPECT_EQ(bare.fleet.pool.api.port, 19731);
    EXPECT_EQ(bare.fleet.pool.interval, 300);
    EXPECT_EQ(bare.fleet.pool.maxConcurrent, 8);
    EXPECT_EQ(bare.fleet.pool.leaseTtl, 15);
    EXPECT_EQ(bare.fleet.pool.drain, 0);
}

// One rejected input. The first error parseFleet reports for text, rendered by formatFleetError,
// must equal expected exactly.
struct BadCase {
    const char* name;
    const char* text;
    const char* expected;  // the first error, as check prints it
};

TEST(FleetFile, SentinelUrlIsTaken) {
    auto load = parseFleet("[pool]\nredis = \"sentinel://:pw@127.0.0.1:26379,127.0.0.1:26380/mymaster/1\"\n", "f.toml");
    ASSERT_TRUE(load.ok()) << dialpool::formatFleetError("f.toml", load.errors.front());
    const auto& redis = load.fleet.pool.redis;
    ASSERT_TRUE(redis);
    EXPECT_TRUE(redis->viaSentinels());
    EXPECT_EQ(redis->master, "mymaster");
    EXPECT_EQ(redis->sentinels.size(), 2u);
    EXPECT_EQ(redis->db, 1);
    EXPECT_EQ(redis->password, "pw");
}

// Each case checks the line as well as the message. Unknown keys point at the key's own line and
// missing keys at their [[host]] header. A duplicate name points at the second header and gives
// the first header's line in brackets. A password in a bad Redis URL is replaced by *** in the
// message. In the sentinel case, two bare hosts both take the default port 26379 and so collide.
TEST(FleetFile, ErrorsNameTheLine) {
    const BadCase cases[] = {
        {"unknown pool key", "[pool]\nkey = \"a\"\nintervall = 5\n", "f.toml:3: unknown key \"intervall\" in [pool]"},
        {"unknown host key", "[[host]]\nname=\"a\"\naddress=\"1.2.3.4\"\nproxy_port=1\nprot=2\n",
         "f.toml:5: unknown key \"prot\" in [[host]]"},
        {"unknown table", "[pools]\nkey=\"a\"\n", "f.toml:1: unknown key \"pools\" (expected [pool], [check] or [[host]])"},
        {"duplicate name",
         "[[host]]\nname=\"a\"\naddress=\"1.2.3.4\"\nproxy_port=1\n\n[[host]]\nname=\"a\"\naddress=\"1.2.3.5\"\nproxy_port=1\n",
         "f.toml:6: duplicate name \"a\" (first at line 1)"},
        {"bad address", "[[host]]\nname=\"a\"\naddress=\"1.2.3.999\"\nproxy_port=1\n",
         "f.toml:3: bad address \"1.2.3.999\" (IPv4 address or host name)"},
        {"address with a space", "[[host]]\nname=\"a\"\naddress=\"my box\"\nproxy_port=1\n",
         "f.toml:3: bad address \"my box\" (IPv4 address or host name)"},
        {"missing proxy_port", "\n[[host]]\nname=\"a\"\naddress=\"1.2.3.4\"\n", "f.toml:2: [[host]] has no proxy_port"},
        {"missing name", "[[host]]\naddress=\"1.2.3.4\"\nproxy_port=1\n", "f.toml:1: [[host]] has no name"},
        {"bad name", "[[host]]\nname=\"a b\"\naddress=\"1.2.3.4\"\nproxy_port=1\n",
         "f.toml:2: bad name \"a b\" (1..64 of A-Z a-z 0-9 . _ -)"},
        {"proxy_port out of range", "[[host]]\nname=\"a\"\naddress=\"1.2.3.4\"\nproxy_port=65536\n",
         "f.toml:4: proxy_port = 65536 is out of range 1..65535"},
        {"port zero", "[[host]]\nname=\"a\"\naddress=\"1.2.3.4\"\nport=0\nproxy_port=1\n",
         "f.toml:4: port = 0 is out of range 1..65535"},
        {"timeout zero", "[pool]\ntimeout = 0\n", "f.toml:2: timeout is out of range 1..3600"},
        {"jitter above 1", "[pool]\njitter = 1.5\n", "f.toml:2: jitter is out of range 0..1"},
        {"lease_ttl below 2 s", "[pool]\nlease_ttl = 1.5\n", "f.toml:2: lease_ttl is out of range 2..3600"},
        {"lease_ttl above an hour", "[pool]\nlease_ttl = 3601\n", "f.toml:2: lease_ttl is out of range 2..3600"},
        {"negative min_live", "[pool]\nmin_live = -1\n", "f.toml:2: min_live = -1 is out of range 0..100000"},
        {"max_concurrent zero", "[pool]\nmax_concurrent = 0\n", "f.toml:2: max_concurrent = 0 is out of range 1..100000"},
        {"string for a number", "[pool]\ninterval = \"300\"\n", "f.toml:2: interval: expected a number"},
        {"float for a count", "[pool]\nmax_repeats = 2.5\n", "f.toml:2: max_repeats: expected an integer"},
        {"bad redis url", "[pool]\nredis = \"http://127.0.0.1:6379\"\n",
         "f.toml:2: bad redis URL \"http://127.0.0.1:6379\" (redis://[:PASSWORD@]HOST[:PORT][/DB])"},
        {"redis port out of range", "[pool]\nredis = \"redis://127.0.0.1:70000\"\n",
         "f.toml:2: bad redis URL \"redis://127.0.0.1:70000\" (redis://[:PASSWORD@]HOST[:PORT][/DB])"},
        {"redis password kept out of the message", "[pool]\nredis = \"redis://:hunter2@127.0.0.1:70000\"\n",
         "f.toml:2: bad redis URL \"redis://:***@127.0.0.1:70000\" (redis://[:PASSWORD@]HOST[:PORT][/DB])"},
        {"sentinel URL without a master", "[pool]\nkey = \"a\"\nredis = \"sentinel://127.0.0.1:26379\"\n",
         "f.toml:3: bad redis URL \"sentinel://127.0.0.1:26379\": no master name after the sentinels "
         "(sentinel://[:PASSWORD@]HOST:PORT,HOST:PORT,.../MASTER[/DB])"},
        {"sentinel URL, password kept out", "[pool]\nredis = \"sentinel://:hunter2@127.0.0.1,127.0.0.1/m\"\n",
         "f.toml:2: bad redis URL \"sentinel://:***@127.0.0.1,127.0.0.1/m\": sentinel 127.0.0.1:26379 is listed "
         "twice (sentinel://[:PASSWORD@]HOST:PORT,HOST:PORT,.../MASTER[/DB])"},
        {"api without port", "[pool]\napi = \"127.0.0.1\"\n", "f.toml:2: bad api address \"127.0.0.1\" (HOST:PORT)"},
        {"empty token", "[pool]\ntoken = \"\"\n",
         "f.toml:2: token must not be empty (leave it out to refuse every POST)"},
        {"empty ban_token", "[pool]\nban_token = \"\"\n",
         "f.toml:2: ban_token must not be empty (leave it out and only token may ban)"},
        {"empty read_token", "[pool]\nkey = \"a\"\nread_token = \"\"\n",
         "f.toml:3: read_token must not be empty (leave it out and every GET is open)"},
        {"ban_token a number", "[pool]\nban_token = 5\n", "f.toml:2: ban_token: expected a string"},
        {"token ending in a space", "[pool]\ntoken = \"abc \"\n",
         "f.toml:2: token must not hold control characters nor begin or end with a space"},
        {"read_token with a line break", "[pool]\nread_token = \"a\\nb\"\n",
         "f.toml:2: read_token must not hold control characters nor begin or end with a space"},
        {"host as a plain table", "[host]\nname=\"a\"\n", "f.toml:1: host must be tables: [[host]]"},
        {"drain above ten minutes", "[pool]\ndrain = 601\n", "f.toml:2: drain is out of range 0..600"},
        {"negative drain", "[pool]\ndrain = -1\n", "f.toml:2: drain is out of range 0..600"},
    };
    // SCOPED_TRACE names the case in any failure report. ASSERT_FALSE stops the test before
    // errors.front() could be read from an empty list.
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto load = parseFleet(c.text, "f.toml");
        ASSERT_FALSE(load.ok());
        EXPECT_EQ(dialpool::formatFleetError("f.toml", load.errors.front()), c.expected);
    }
}

// A syntax error yields exactly one error with its line, because the text cannot be read any
// further.
TEST(FleetFile, SyntaxErrorAndEveryErrorOfAFile) {
    auto syntax = parseFleet("[pool]\nkey = \"a\"\ninterval = = 3\n", "f.toml");
    ASSERT_EQ(syntax.errors.size(), 1u);
    EXPECT_EQ(syntax.errors[0].line, 3);

    // Four independent faults: an unknown key, a timeout out of range, a host without proxy_port
    // and a bad address. All four come back in line order, and the missing key is reported at its
    // header before the bad address two lines below.
    auto several = parseFleet(
        "[pool]\nbogus = 1\ntimeout = 0\n\n[[host]]\nname=\"a\"\naddress=\"x..y\"\n", "f.toml");
    ASSERT_EQ(several.errors.size(), 4u);
    EXPECT_EQ(several.errors[0].line, 2);
    EXPECT_EQ(several.errors[1].line, 3);
    EXPECT_EQ(several.errors[2].line, 5);  // no proxy_port, at its [[host]]
    EXPECT_EQ(several.errors[3].line, 7);  // bad address

    auto missing = dialpool::loadFleet("/nonexistent/fleet.toml");
    ASSERT_EQ(missing.errors.size(), 1u);
    EXPECT_EQ(dialpool::formatFleetError("/nonexistent/fleet.toml", missing.errors[0]),
              "/nonexistent/fleet.toml:0: cannot read the file");
}

// Every [check] key is given a non-default value. A minimal table with only url then shows the
// defaults.
TEST(FleetFile, CheckTableEveryKeyAndDefaults) {
    auto full = parseFleet(R"([check]
url = "https://check.example.net:8443/ip?fmt=text"
expect_status = 204
expect_ip = false
timeout = 2.5
interval = 0
failures = 5
user = "crawler"
password = ""
ca_file = "/dev/null"
)",
                           "f.toml");
    ASSERT_TRUE(full.ok()) << dialpool::formatFleetError("f.toml", full.errors.front());
    ASSERT_TRUE(full.fleet.check);
    const dialpool::CheckConfig& c = *full.fleet.check;
    // The url is kept as written and is also split into an https flag, a host, a port and a
    // request target.
    EXPECT_EQ(c.url, "https://check.example.net:8443/ip?fmt=text");
    EXPECT_TRUE(c.https);
    EXPECT_EQ(c.host, "check.example.net");
    EXPECT_EQ(c.port, 8443);
    EXPECT_EQ(c.target, "/ip?fmt=text");
    EXPECT_EQ(c.expectStatus, 204);
    EXPECT_FALSE(c.expectIp);
    EXPECT_EQ(c.timeout, 2.5);
    EXPECT_EQ(c.interval, 0);
    EXPECT_EQ(c.failures, 5);
    EXPECT_EQ(c.user.value_or("-"), "crawler");
    EXPECT_EQ(c.password.value_or("-"), "") << "an empty password is a password";
    EXPECT_EQ(c.caFile, "/dev/null");
    // line is the line of the [check] header, and caFileLine is the line of the ca_file key (the
    // tenth line of the text).
    EXPECT_EQ(c.line, 1);
    EXPECT_EQ(c.caFileLine, 10);

    // In the bare table, user and password stay unset, which differs from the empty but present
    // password above. caFile defaults to an empty string.
    auto bare = parseFleet("[check]\nurl = \"http://127.0.0.1/ip\"\n", "f.toml");
    ASSERT_TRUE(bare.ok());
    ASSERT_TRUE(bare.fleet.check);
    EXPECT_EQ(bare.fleet.check->expectStatus, 200);
    EXPECT_TRUE(bare.fleet.check->expectIp);
    EXPECT_EQ(bare.fleet.check->timeout, 10);
    EXPECT_EQ(bare.fleet.check->interval, 60);
    EXPECT_EQ(bare.fleet.check->failures, 2);
    EXPECT_FALSE(bare.fleet.check->user);
    EXPECT_FALSE(bare.fleet.check->password);
    EXPECT_EQ(bare.fleet.check->caFile, "");
}

// parseCheckUrl fills a CheckConfig directly and returns an empty string on success. The scheme is
// matched regardless of case, but the host keeps its case. Ports default to 80 or 443. An empty
// path becomes "/", and a query with no path gets "/" put before it.
TEST(FleetFile, CheckUrlForms) {
    struct {
        const char* url;
        bool https;
        const char* host;
        int port;
        const char* target;
    } cases[] = {
        {"http://check.example.net", false, "check.example.net", 80, "/"},
        {"http://check.example.net/", false, "check.example.net", 80, "/"},
        {"https://check.example.net", true, "check.example.net", 443, "/"},
        {"HTTPS://Check.Example.NET/IP", true, "Check.Example.NET", 443, "/IP"},
        {"http://127.0.0.1:8080/ip", false, "127.0.0.1", 8080, "/ip"},
        {"http://127.0.0.1:8080?x=1", false, "127.0.0.1", 8080, "/?x=1"},
        {"https://h:1/a/b?c=d&e=%20", true, "h", 1, "/a/b?c=d&e=%20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        dialpool::CheckConfig check;
        EXPECT_EQ(dialpool::parseCheckUrl(c.url, check), "");
        EXPECT_EQ(check.url, c.url);
        EXPECT_EQ(check.https, c.https);
        EXPECT_EQ(check.host, c.host);
        EXPECT_EQ(check.port, c.port);
        EXPECT_EQ(check.target, c.target);
    }
}

// A missing url is reported at the [check] header, and bad values at their own line. user and
// password must come together, and the error lands on whichever of the two is present. ca_file is
// checked against the file system, and the system's error text is appended.
TEST(FleetFile, CheckErrorsNameTheLine) {
    const BadCase cases[] = {
        {"no url", "[check]\ntimeout = 5\n", "f.toml:1: [check] has no url"},
        {"ftp url", "[check]\nurl = \"ftp://h/ip\"\n",
         "f.toml:2: bad check url \"ftp://h/ip\": it must start with http:// or https://"},
        {"no scheme", "[check]\nurl = \"check.example.net/ip\"\n",
         "f.toml:2: bad check url \"check.example.net/ip\": it must start with http:// or https://"},
        {"no host", "[check]\nurl = \"http:///ip\"\n", "f.toml:2: bad check url \"http:///ip\": no host"},
        {"port out of range", "[check]\nurl = \"http://h:65536/\"\n",
         "f.toml:2: bad check url \"http://h:65536/\": bad port (1..65535)"},
        {"empty port", "[check]\nurl = \"http://h:/\"\n", "f.toml:2: bad check url \"http://h:/\": bad port (1..65535)"},
        {"bad host", "[check]\nurl = \"http://a_b/\"\n",
         "f.toml:2: bad check url \"http://a_b/\": bad host (IPv4 address or host name)"},
        {"credentials in the url", "[check]\nurl = \"http://u:p@h/\"\n",
         "f.toml:2: bad check url \"http://u:p@h/\": credentials go in user and password, not in the url"},
        {"a space", "[check]\nurl = \"http://h/a b\"\n",
         "f.toml:2: bad check url \"http://h/a b\": a space, control or non-ASCII character (percent-encode it)"},
        {"a fragment", "[check]\nurl = \"http://h/ip#x\"\n",
         "f.toml:2: bad check url \"http://h/ip#x\": a fragment (#...) is never sent; leave it out"},
        {"ipv6", "[check]\nurl = \"http://[::1]/\"\n",
         "f.toml:2: bad check url \"http://[::1]/\": IPv6 addresses are not supported"},
        {"unknown key", "[check]\nurl = \"http://h/\"\nexpect_body = \"x\"\n",
         "f.toml:3: unknown key \"expect_body\" in [check]"},
        {"status below 100", "[check]\nurl = \"http://h/\"\nexpect_status = 99\n",
         "f.toml:3: expect_status = 99 is out of range 100..599"},
        {"status above 599", "[check]\nurl = \"http://h/\"\nexpect_status = 600\n",
         "f.toml:3: expect_status = 600 is out of range 100..599"},
        {"expect_ip not a bool", "[check]\nurl = \"http://h/\"\nexpect_ip = \"yes\"\n",
         "f.toml:3: expect_ip: expected true or false"},
        {"timeout zero", "[check]\nurl = \"http://h/\"\ntimeout = 0\n", "f.toml:3: timeout is out of range 1..120"},
        {"timeout above 2 min", "[check]\nurl = \"http://h/\"\ntimeout = 121\n",
         "f.toml:3: timeout is out of range 1..120"},
        {"interval above a day", "[check]\nurl = \"http://h/\"\ninterval = 86401\n",
         "f.toml:3: interval is out of range 0..86400"},
        {"failures zero", "[check]\nurl = \"http://h/\"\nfailures = 0\n",
         "f.toml:3: failures = 0 is out of range 1..100"},
        {"failures a float", "[check]\nurl = \"http://h/\"\nfailures = 1.5\n",
         "f.toml:3: failures: expected an integer"},
        {"user without password", "[check]\nurl = \"http://h/\"\nuser = \"u\"\n",
         "f.toml:3: user without password (give both or neither)"},
        {"password without user", "[check]\nurl = \"http://h/\"\npassword = \"p\"\n",
         "f.toml:3: password without user (give both or neither)"},
        {"user with a colon", "[check]\nurl = \"http://h/\"\nuser = \"a:b\"\npassword = \"p\"\n",
         "f.toml:3: user must not contain ':' (Basic)"},
        {"ca_file missing", "[check]\nurl = \"https://h/\"\nca_file = \"/nonexistent/ca.pem\"\n",
         "f.toml:3: ca_file \"/nonexistent/ca.pem\": No such file or directory"},
        {"check as a value", "check = 1\n", "f.toml:1: check must be a table: [check]"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto load = parseFleet(c.text, "f.toml");
        ASSERT_FALSE(load.ok());
        EXPECT_EQ(dialpool::formatFleetError("f.toml", load.errors.front()), c.expected);
    }
}

// Text the TOML library mishandles (a failed check of its own, or a read past
// its Unicode tables: a crash in a debug build, undefined behaviour in a
// release one) is refused with its line. The first two are the smallest
// inputs that crashed `check` and a SIGHUP.
TEST(FleetFile, TextTheTomlLibraryMishandlesIsRefusedWithItsLine) {
    // These messages are shared by several cases below. Each case is compared against the raw
    // error line and message, without the file name.
    const std::string kNoName = "a table header needs a name: [NAME] or [[NAME]]";
    const std::string kNonAscii = "a non-ASCII character outside a quoted string or a comment";
    const std::string kBrace = "'}' inside an array (an array ends with ']')";
    const std::string kAfterBackslash =
        "in a \"\"\" string, a backslash is followed by an escape or the end of the line, not non-ASCII text";
    // Most cases expect one of the constants above. The case with a control character after a
    // date's T instead expects a time-parsing message that shows the byte as an escape.
    const struct {
        const char* name;
        std::string text;
        int line;
        std::string message;
    } cases[] = {
        {"'[' then a line break", "[\n[[host]]\nname = \"a\"\naddress = \"1.2.3.4\"\nproxy_port = 1\n", 1, kNoName},
        {"non-ASCII byte in a bare key", "[pool]\nk\xC3\xA9y = \"adsl\"\n", 2, kNonAscii},
        {"'[[' then a line break", "[pool]\n[[\nhost]]\n", 2, kNoName},
        {"'[' then '='", "[=]\n", 1, kNoName},
        {"'[' then CR LF", "[\r\n", 1, kNoName},
        {"ideographic comma after a value", "[[host]]\nname = \"a\"\xE3\x80\x81\n", 2, kNonAscii},
        {"ideographic space before a key", "[pool]\n\xE3\x80\x80key = \"a\"\n", 2, kNonAscii},
        {"quoted non-ASCII run into a number", "[[host]]\nname =0\"a\xE3\x80\x81\"\n", 2, kNonAscii},
        {"quoted non-ASCII after a float's dot", "[pool]\njitter = 1.'\xC3\xA9'\n", 2, kNonAscii},
        {"non-ASCII in a date", "[pool]\nx = 1979-05-27 07:32:00\xC3\xA9\n", 2, kNonAscii},
        {"non-ASCII after true", "[pool]\nx = true\xC2\xB7\n", 2, kNonAscii},
        {"lone lead byte", "[pool]\nkey = \"a\"\n\xFF", 3, kNonAscii},
        {"'}' where an array element goes", "[pool]\nx = { d = [1,2,}]\n", 2, kBrace},
        {"'}' opening an array", "[pool]\nx = [\n}\n", 3, kBrace},
        {"backslash then non-ASCII in a \"\"\" string", "[pool]\ntoken = \"\"\"a\\\xC3\xA9\"\"\"\n", 2,
         kAfterBackslash},
        {"backslash, space, then non-ASCII", "[pool]\ntoken = \"\"\"a\\ \xE3\x80\x81\n\"\"\"\n", 2, kAfterBackslash},
        {"a control character after a date's 'T' (fails a check of the library)",
         "[pool]\nkey = \"a\"\ninterval = 60\n\n[check]\nx = 1979-05-27T\x10:00\ny = 1\n", 6,
         "Error while parsing time: expected 2-digit hour, saw '\\u0010'"},
        {"non-ASCII after a line-ending backslash", "[pool]\ntoken = \"\"\"a\\\n\n   \xE3\x80\x81\"\"\"\n", 4,
         "in a \"\"\" string, the text after a line-ending backslash goes on with an ASCII character (or put it "
         "on the backslash's line)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto load = parseFleet(c.text, "f.toml");
        // Exactly one error per case: refusing the text stops parsing, so no validation error is
        // added after it.
        ASSERT_EQ(load.errors.size(), 1u);
        EXPECT_EQ(load.errors[0].line, c.line);
        EXPECT_EQ(load.errors[0].message, c.message);
    }
}

// Non-ASCII text where TOML allows it reaches the library as before: in
// comments, string values and quoted keys, after a byte order mark.
TEST(FleetFile, NonAsciiInCommentsStringsAndQuotedKeysStillReads) {
    // A byte order mark, a CRLF line end, and non-ASCII bytes in a comment and in basic, literal
    // and multi-line strings are all accepted. In password, the backslash at a line end drops the
    // line break and the next line's leading spaces, and \t becomes a tab, as the expected value
    // shows.
    auto load = parseFleet("\xEF\xBB\xBF# \xE6\x8B\xA8\xE5\x8F\xB7\xE3\x80\x81\xC3\xA9\n"
                           "[pool]\r\n"
                           "token = \"\xE4\xB8\xAD\xE3\x80\x81\xC3\xA9\"  # \xE3\x80\x82\n"
                           "[check]\n"
                           "url = 'http://127.0.0.1/ip'\n"
                           "user = '''\xC3\xA9'''\n"
                           "password = \"\"\"\xE3\x80\x81\\\n  x\xC3\xA9\\t\"\"\"\n"
                           "[[host]]\n"
                           "name = \"adsl1\"  # \xE5\xB9\xBF\xE4\xB8\x9C \"\xE3\x80\x81\n"
                           "address = \"127.0.0.1\"\n"
                           "proxy_port = 3128\n",
                           "f.toml");
    ASSERT_TRUE(load.ok()) << dialpool::formatFleetError("f.toml", load.errors.front());
    EXPECT_EQ(load.fleet.pool.token.value_or(""), "\xE4\xB8\xAD\xE3\x80\x81\xC3\xA9");
    EXPECT_EQ(load.fleet.check->user.value_or(""), "\xC3\xA9");
    EXPECT_EQ(load.fleet.check->password.value_or(""), "\xE3\x80\x81x\xC3\xA9\t");
    // The comment after name holds a stray double quote. Getting one host back shows that the
    // quote was not taken as the start of a string and the rest of the file was still read.
    ASSERT_EQ(load.fleet.hosts.size(), 1u);

    // A quoted non-ASCII key gets past the refusal of bare non-ASCII keys and reaches the normal
    // key check. That check reports it as unknown in [pool], with its bytes unchanged.
    auto quotedKey = parseFleet("[pool]\n\"k\xC3\xA9y\" = 1\n", "f.toml");
    ASSERT_EQ(quotedKey.errors.size(), 1u);
    EXPECT_EQ(dialpool::formatFleetError("f.toml", quotedKey.errors[0]),
              "f.toml:2: unknown key \"k\xC3\xA9y\" in [pool]");
}

// A relative ca_file is found beside the fleet file, wherever the program runs.
TEST(FleetFile, CheckCaFileBesideTheFleetFile) {
    // mkdtemp replaces the six X's in place with a unique suffix and creates the directory, so
    // folder then holds its path.
    char folder[] = "/tmp/fleet-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    {
        // Each std::ofstream is a temporary that is closed at the end of its statement, so both
        // files are complete on disk before loadFleet reads them.
        std::ofstream(dir + "/ca.pem") << "test\n";
        std::ofstream(dir + "/fleet.toml") << "[check]\nurl = \"https://h/\"\nca_file = \"ca.pem\"\n";
    }
    // A relative ca_file is resolved against the fleet file's directory, giving a path that does
    // not depend on the working directory.
    auto load = dialpool::loadFleet(dir + "/fleet.toml");
    ASSERT_TRUE(load.ok()) << dialpool::formatFleetError(load.fleet.path, load.errors.front());
    EXPECT_EQ(load.fleet.check->caFile, dir + "/ca.pem");

    // parseFleet resolves ca_file against the directory of the name it is given, even though it
    // reads no file there. The CA file is therefore looked for in that directory, and the
    // existence check fails.
    auto elsewhere = parseFleet("[check]\nurl = \"https://h/\"\nca_file = \"ca.pem\"\n", "/nonexistent/fleet.toml");
    ASSERT_FALSE(elsewhere.ok());
    EXPECT_EQ(elsewhere.errors.front().message, "ca_file \"/nonexistent/ca.pem\": No such file or directory");

    // Both files are removed before the directory, because rmdir only removes an empty directory.
    std::remove((dir + "/ca.pem").c_str());
    std::remove((dir + "/fleet.toml").c_str());
    rmdir(folder);
}

}  // namespace
