"""dialpool's command line and its life as a service: --help and --version,
usage errors (exit 2, saying what is wrong), the DIALPOOL_* environment
under the command line, the text log's time stamp or journal priority, and
the readiness messages to systemd's notify socket. A fleet without hosts is
enough: nothing here dials."""

import calendar
import os
import signal
import socket
import subprocess
import sys
import time

import pooltest

TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z "


def dialpool(*args, env=None):
    return subprocess.run([pooltest.paths.dialpool, *args], capture_output=True, timeout=20,
                          stdin=subprocess.DEVNULL, env=env)


class CliTest(pooltest.PoolCase):
    def fleet(self, api=None, name="fleet.toml"):
        path = os.path.join(self.workdir, name)
        with open(path, "w") as handle:
            handle.write('[pool]\napi = "%s"\n' % (api or "127.0.0.1:%d" % pooltest.free_port()))
        return path

    def start(self, args, env_extra=None, output="dialpool.txt", stdout=None):
        """dialpool with its stdout in a file of the work folder (or `stdout`)."""
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("DIALPOOL_") and k not in ("JOURNAL_STREAM", "NOTIFY_SOCKET")}
        env.update(env_extra or {})
        path = os.path.join(self.workdir, output)
        out = stdout or open(path, "ab")
        process = subprocess.Popen([pooltest.paths.dialpool, *args], stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT, env=env, preexec_fn=pooltest.end_with_parent)
        if stdout is None:
            out.close()
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        return process, path

    def printed(self, path):
        with open(path, encoding="utf-8", errors="replace") as handle:
            return handle.read()

    def wait_printed(self, process, path, text):
        def found():
            if process.poll() is not None:
                raise AssertionError("dialpool ended with %d: %s" % (process.returncode, self.printed(path)))
            return text in self.printed(path)
        pooltest.wait_until(found, 15, lambda: "%r in %r" % (text, self.printed(path)[-1500:]))

    def stop(self, process):
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=15), 0)

    def test_help_and_version(self):
        for args, expected in ((["--help"], ["run", "check", "--version"]),
                               (["run", "--help"], ["--fleet", "--api", "--log-format", "DIALPOOL_FLEET",
                                                    "DIALPOOL_API", "DIALPOOL_LOG_FORMAT"]),
                               (["check", "--help"], ["FILE"])):
            with self.subTest(args):
                done = dialpool(*args)
                self.assertEqual(done.returncode, 0, done)
                for word in expected:
                    self.assertIn(word, done.stdout.decode())
        done = dialpool("--version")
        self.assertEqual(done.returncode, 0)
        self.assertRegex(done.stdout.decode(), r"^dialpool \d+\.\d+\.\d+ \(git ([0-9a-f]{7,}|unknown)\)\n$")

    def test_usage_errors_say_what_is_wrong(self):
        fleet = self.fleet()
        cases = [
            ("no command", [], r"run|check"),
            ("unknown command", ["launch"], r"unknown command launch"),
            ("unknown option", ["--frob"], r"unknown option --frob"),
            ("run without a fleet", ["run"], r"--fleet is required"),
            ("bad log format", ["run", "--fleet", fleet, "--log-format", "xml"], r"--log-format.*xml"),
            ("bad api address", ["run", "--fleet", fleet, "--api", "nowhere"], r"--api.*nowhere.*HOST:PORT"),
            ("check without a file", ["check"], r"FILE is required"),
            ("check with two files", ["check", fleet, "more.toml"], r"not expected.*more\.toml"),
        ]
        for what, args, pattern in cases:
            with self.subTest(what):
                done = dialpool(*args)
                self.assertEqual(done.returncode, 2, "%s: %r" % (what, done))
                self.assertRegex(done.stderr.decode(), pattern, what)

    def test_environment_and_the_command_line_above_it(self):
        port_env, port_cli = pooltest.free_port(), pooltest.free_port()
        fleet = self.fleet()
        process, path = self.start(["run"], {"DIALPOOL_FLEET": fleet, "DIALPOOL_API": "127.0.0.1:%d" % port_env,
                                             "DIALPOOL_LOG_FORMAT": "json"})
        self.wait_printed(process, path, '"listen":"127.0.0.1:%d"' % port_env)
        self.stop(process)
        self.assertTrue(all(line.startswith("{") for line in self.printed(path).splitlines()))

        process, path = self.start(["run", "--api", "127.0.0.1:%d" % port_cli, "--log-format", "text"],
                                   {"DIALPOOL_FLEET": fleet, "DIALPOOL_API": "127.0.0.1:%d" % port_env,
                                    "DIALPOOL_LOG_FORMAT": "json"}, output="cli.txt")
        self.wait_printed(process, path, "api listening on 127.0.0.1:%d" % port_cli)
        self.stop(process)

        done = dialpool("run", env=dict(os.environ, DIALPOOL_LOG_FORMAT="yaml", DIALPOOL_FLEET=fleet))
        self.assertEqual(done.returncode, 2)
        self.assertIn("yaml", done.stderr.decode())

    def test_text_lines_carry_the_time_or_the_journal_priority(self):
        fleet = self.fleet()
        # On a file: an ISO-8601 UTC time in front of every line, close to now.
        process, path = self.start(["run", "--fleet", fleet])
        self.wait_printed(process, path, "api listening")
        self.stop(process)
        lines = self.printed(path).splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, "^" + TIME + r"\S", line)
        stamp = calendar.timegm(time.strptime(lines[0][:19], "%Y-%m-%dT%H:%M:%S"))
        self.assertLess(abs(stamp - time.time()), 60)

        # stdout on the journal's stream: no time, the level as <N>. A
        # refused reload is a warning.
        journal = os.path.join(self.workdir, "journal.txt")
        with open(journal, "ab") as out:
            info = os.fstat(out.fileno())
            process, _ = self.start(["run", "--fleet", fleet],
                                    {"JOURNAL_STREAM": "%d:%d" % (info.st_dev, info.st_ino)}, stdout=out)
        self.wait_printed(process, journal, "api listening")
        with open(fleet, "a") as handle:
            handle.write("colour = 1\n")
        process.send_signal(signal.SIGHUP)
        self.wait_printed(process, journal, "reload refused: 1 errors")
        self.stop(process)
        printed = self.printed(journal)
        self.assertRegex(printed, r"(?m)^<6>api listening on ")
        self.assertRegex(printed, r"(?m)^<4>reload refused: .*colour")
        self.assertNotRegex(printed, TIME)

        # The variable inherited with stdout elsewhere: time stamps again.
        process, path = self.start(["run", "--fleet", self.fleet()], {"JOURNAL_STREAM": "%d:%d" % (
            info.st_dev, info.st_ino)}, output="inherited.txt")
        self.wait_printed(process, path, "api listening")
        self.stop(process)
        self.assertRegex(self.printed(path), "^" + TIME)

    def test_readiness_reload_and_stop_reach_the_notify_socket(self):
        address = os.path.join(self.workdir, "notify")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(address)
        listener.settimeout(15)
        self.addCleanup(listener.close)
        api = "127.0.0.1:%d" % pooltest.free_port()
        process, path = self.start(["run", "--fleet", self.fleet(api)], {"NOTIFY_SOCKET": address})

        def message():
            return listener.recv(4096).decode()

        self.assertEqual(message(), "READY=1")
        # Ready means the API answers.
        host, port = api.rsplit(":", 1)
        socket.create_connection((host, int(port)), timeout=5).close()
        process.send_signal(signal.SIGHUP)
        self.assertEqual(message(), "RELOADING=1")
        self.assertEqual(message(), "READY=1")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(message(), "STOPPING=1")
        self.assertEqual(process.wait(timeout=15), 0)


if __name__ == "__main__":
    sys.exit(pooltest.main())
