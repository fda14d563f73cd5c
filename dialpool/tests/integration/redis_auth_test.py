"""Redis passwords as an operator writes them: percent-encoded in the redis
URL, and a log line that tells a wrong password from a missing one and from
a server that has none. Real redis-servers, one with a password and an ACL
user, one without."""

import subprocess
import sys
import urllib.parse

import pooltest

PASSWORD = "p@ss:w/rd% 1"
USER, USER_PASSWORD = "crawl-pool", "s3cr:t@x"


class GuardedRedis(pooltest.RedisServer):
    """redis-server with `requirepass` (the default user) and, once up, an
    ACL user."""

    def start(self):
        with open(self.output, "ab") as out:
            self.process = subprocess.Popen(
                ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no", "--dir", self.workdir, "--logfile", "", "--requirepass", PASSWORD],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                preexec_fn=pooltest.end_with_parent)
        pooltest.wait_until(self.ping, 10, "redis-server answering on %d" % self.port)
        client = self.client()
        client.call("AUTH", PASSWORD)
        client.call("ACL", "SETUSER", USER, "on", ">" + USER_PASSWORD, "~*", "&*", "+@all")
        client.close()

    def ping(self):
        try:
            client = pooltest.Resp(self.port, timeout=1)
            try:
                return client.call("AUTH", PASSWORD) == b"OK" and client.call("PING") == b"PONG"
            finally:
                client.close()
        except (OSError, pooltest.RespError):
            if self.process.poll() is not None:
                raise RuntimeError("redis-server ended: " + open(self.output).read()[-2000:])
            return False


def quoted(text):
    return urllib.parse.quote(text, safe="")


class RedisAuthTest(pooltest.PoolCase):
    def test_passwords_percent_decoded_and_refusals_told_apart(self):
        guarded = GuardedRedis(self.workdir)
        self.processes.append(guarded)
        open_server = self.start_redis()
        at = "127.0.0.1:%d" % guarded.port
        cases = [
            ("the default user's password, percent-encoded", "redis://:%s@%s/0" % (quoted(PASSWORD), at),
             "redis up", "redis down"),
            ("an ACL user and password, percent-encoded",
             "redis://%s:%s@%s/0" % (quoted(USER), quoted(USER_PASSWORD), at), "redis up", "redis down"),
            ("no password", "redis://%s/0" % at,
             "redis down: password missing: the server requires one and the redis URL has none (NOAUTH",
             "wrong password"),
            ("a wrong password", "redis://:wrong@%s/0" % at, "redis down: wrong password: ", "password missing"),
            ("the password left encoded twice", "redis://:%s@%s/0" % (quoted(quoted(PASSWORD)), at),
             "redis down: wrong password: ", "password missing"),
            ("an ACL user with a wrong password", "redis://%s:nope@%s/0" % (quoted(USER), at),
             "redis down: wrong password: ", "password missing"),
            ("a password for a server without one", "redis://:%s@127.0.0.1:%d/0" % (quoted(PASSWORD), open_server.port),
             "redis down: the redis URL has a password but the server has none set", "redis up"),
        ]
        for index, (what, url, expected, absent) in enumerate(cases):
            with self.subTest(what):
                pool = self.start_pool({"redis": url, "key": "adsl"}, "", name="pool%d" % index)
                pooltest.wait_until(lambda: expected in pool.printed(), 10,
                                    lambda: "%s: %r in %s" % (what, expected, pool.printed()[-1500:]))
                self.stop_pool(pool)
                self.assertNotIn(absent, pool.printed(), what)
                self.assertNotIn(PASSWORD, pool.printed(), "%s: the password is not logged" % what)


if __name__ == "__main__":
    sys.exit(pooltest.main())
