"""`dialpool check` and `dialpool run` on fleet files: each error is one
`FILE:LINE: what` line on stderr and the exit status is 2; a good file
passes. The binary is run as a user runs it, on files on disk."""

import os
import re
import subprocess
import sys

import pooltest

HOST = '[[host]]\nname = "adsl1"\naddress = "127.0.0.1"\nproxy_port = 3128\n'

GOOD = """\
# every key, as in the reference
[pool]
redis = "redis://127.0.0.1:6379/0"
key = "adsl"
api = "127.0.0.1:19731"
token = "change-me"
interval = 300
jitter = 0.1
timeout = 90
repeat_window = 86400
max_repeats = 3
max_concurrent = 8
min_live = 0
lease_ttl = 15

[[host]]
name = "adsl1"
address = "10.1.2.3"
port = 19730
proxy_port = 3128

[[host]]
name = "adsl-2.east_b"
address = "vps2.example.net"
proxy_port = 8080
"""

# (what, file text, {line: pattern of the message}); a line may list
# several acceptable lines as a tuple.
BAD = [
    ("unknown key in [pool]", '[pool]\nkey = "a"\nintervall = 5\n\n' + HOST, {3: r"unknown key.*intervall"}),
    ("unknown key in [[host]]", '[[host]]\nname = "a"\naddress = "127.0.0.1"\nproxy_port = 1\nweight = 2\n',
     {5: r"unknown key.*weight"}),
    ("unknown table", '[pools]\nkey = "a"\n\n' + HOST, {1: r"unknown key.*pools"}),
    ("duplicate name", HOST + "\n" + HOST, {(6, 7): r"duplicate.*adsl1"}),
    ("bad address: not a name", '[[host]]\nname = "a"\naddress = "adsl 1.example"\nproxy_port = 1\n',
     {3: r"address"}),
    ("bad address: empty", '[[host]]\nname = "a"\naddress = ""\nproxy_port = 1\n', {3: r"address"}),
    ("bad address: octet over 255", '[[host]]\nname = "a"\naddress = "10.1.2.300"\nproxy_port = 1\n',
     {3: r"address"}),
    ("missing proxy_port", '[pool]\nkey = "a"\n\n[[host]]\nname = "a"\naddress = "127.0.0.1"\n',
     {4: r"proxy_port"}),
    ("missing name and address", '[[host]]\nproxy_port = 1\n', {1: r"(name|address)"}),
    ("bad name", '[[host]]\nname = "adsl 1"\naddress = "127.0.0.1"\nproxy_port = 1\n', {2: r"name"}),
    ("port out of range", '[[host]]\nname = "a"\naddress = "127.0.0.1"\nport = 70000\nproxy_port = 1\n',
     {4: r"port"}),
    ("proxy_port zero", '[[host]]\nname = "a"\naddress = "127.0.0.1"\nproxy_port = 0\n', {4: r"proxy_port"}),
    ("proxy_port as text", '[[host]]\nname = "a"\naddress = "127.0.0.1"\nproxy_port = "3128"\n',
     {4: r"proxy_port"}),
    ("interval negative", "[pool]\ninterval = -1\n" + HOST, {2: r"interval"}),
    ("jitter above 1", "[pool]\njitter = 1.5\n" + HOST, {2: r"jitter"}),
    ("timeout zero", "[pool]\ntimeout = 0\n" + HOST, {2: r"timeout"}),
    ("max_concurrent zero", "[pool]\nmax_concurrent = 0\n" + HOST, {2: r"max_concurrent"}),
    ("max_repeats over 100", "[pool]\nmax_repeats = 101\n" + HOST, {2: r"max_repeats"}),
    ("bad redis URL", '[pool]\nredis = "http://127.0.0.1:6379"\n' + HOST, {2: r"redis"}),
    ("sentinel URL without a master", '[pool]\nkey = "a"\nredis = "sentinel://127.0.0.1:26379,127.0.0.1:26380"\n' +
     HOST, {3: r"redis URL.*no master name"}),
    ("sentinel URL: the password kept out", '[pool]\nredis = "sentinel://:s3cret@127.0.0.1,127.0.0.1/m"\n' + HOST,
     {2: r"sentinel://:\*\*\*@.*listed twice"}),
    ("api without port", '[pool]\napi = "127.0.0.1"\n' + HOST, {2: r"api"}),
    ("TOML syntax", "[pool\nkey = 1\n" + HOST, {1: r"."}),
    ("two errors, each with its line",
     '[pool]\ntimeout = 0\n\n[[host]]\nname = "a"\naddress = "127.0.0.1"\nproxy_port = 99999\n',
     {2: r"timeout", 7: r"proxy_port"}),
]


class CheckTest(pooltest.PoolCase):
    def write(self, name, text):
        path = os.path.join(self.workdir, name)
        with open(path, "w") as handle:
            handle.write(text)
        return path

    def check(self, path, *more):
        return subprocess.run([pooltest.paths.dialpool, "check", path, *more], capture_output=True,
                              timeout=20, stdin=subprocess.DEVNULL)

    def assert_errors(self, what, path, done, expected):
        stderr = done.stderr.decode("utf-8", errors="replace")
        self.assertEqual(done.returncode, 2, "%s: exit %d, stderr %r" % (what, done.returncode, stderr))
        reported = [line for line in stderr.splitlines() if line.strip()]
        self.assertTrue(reported, what)
        for line in reported:
            self.assertRegex(line, "^" + re.escape(path) + r":\d+: \S", "%s: %r" % (what, line))
        for lines, pattern in expected.items():
            lines = lines if isinstance(lines, tuple) else (lines,)
            found = [text for text in reported
                     if int(text[len(path) + 1:].split(":", 1)[0]) in lines
                     and re.search(pattern, text.split(": ", 1)[1], re.IGNORECASE)]
            self.assertTrue(found, "%s: no error on line %s matching %r in %r" % (what, lines, pattern, reported))

    def test_bad_files(self):
        for index, (what, text, expected) in enumerate(BAD):
            with self.subTest(what):
                path = self.write("bad%02d.toml" % index, text)
                self.assert_errors(what, path, self.check(path), expected)

    def test_good_files(self):
        sentinels = GOOD.replace('redis = "redis://127.0.0.1:6379/0"',
                                 'redis = "sentinel://:pw@127.0.0.1:26379,127.0.0.2:26379,127.0.0.3/mymaster/0"')
        for name, text in (("full.toml", GOOD), ("hosts-only.toml", HOST), ("sentinels.toml", sentinels)):
            path = self.write(name, text)
            done = self.check(path)
            self.assertEqual(done.returncode, 0, "%s: %r" % (name, done.stderr))
            self.assertEqual(done.stderr, b"", name)

    def test_usage_and_unreadable(self):
        missing = os.path.join(self.workdir, "absent.toml")
        for args in ([], ["check"], ["check", "a", "b"], ["run"], ["launch"]):
            done = subprocess.run([pooltest.paths.dialpool, *args], capture_output=True, timeout=20,
                                  stdin=subprocess.DEVNULL)
            self.assertEqual(done.returncode, 2, args)
            self.assertTrue(done.stderr, args)
        self.assertEqual(self.check(missing).returncode, 2)

    def test_run_refuses_a_bad_file(self):
        path = self.write("bad.toml", "[pool]\ntimeout = 0\n" + HOST)
        done = subprocess.run([pooltest.paths.dialpool, "run", "--fleet", path], capture_output=True,
                              timeout=20, stdin=subprocess.DEVNULL)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(path + ":2:", done.stderr.decode("utf-8", errors="replace"))


if __name__ == "__main__":
    sys.exit(pooltest.main())
