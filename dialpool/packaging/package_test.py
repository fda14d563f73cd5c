"""The Debian package as an operator gets it: built with the README's
commands (a Release tree in build/pkg), installed with dpkg on this machine,
looked at, run once as its service user, installed again over an edited
fleet file, and purged.

    package_test.py --source DIR --version X.Y.Z

Needs root and dpkg. A dialpool package that this test did not install is
left alone: the test is skipped (exit 77). Everything it runs talks to
127.0.0.1 only.
"""

import argparse
import glob
import grp
import json
import os
import pwd
import re
import shutil
import socket
import stat
import subprocess
import sys
import time
import unittest
import urllib.request

options = argparse.Namespace(source=None, version=None)
# Present while a package installed by this test may be on the machine.
MARKER = "/var/lib/dialpool-package-test"
FLEET = "/etc/dialpool/fleet.toml"
UNITS = ["/usr/lib/systemd/system/dialpool.service", "/usr/lib/systemd/system/dialpool-node.service"]
FILES = ["/usr/bin/dialpool", "/usr/bin/dialctl", *UNITS, FLEET, "/usr/share/doc/dialpool/README.md",
         "/usr/share/doc/dialpool/fleet.toml.example"]


def run(*command, check=True, timeout=600, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          **kwargs)
    if check and done.returncode != 0:
        raise AssertionError("%s: exit %d\n%s\n%s" % (" ".join(command), done.returncode, done.stdout[-3000:],
                                                     done.stderr[-3000:]))
    return done


def installed():
    done = run("dpkg-query", "-W", "-f=${Status}", "dialpool", check=False)
    return done.returncode == 0 and "installed" in done.stdout and "not-installed" not in done.stdout


def purge():
    run("dpkg", "--purge", "dialpool")
    if os.path.exists(MARKER):
        os.remove(MARKER)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PackageTest(unittest.TestCase):
    deb = None

    @classmethod
    def setUpClass(cls):
        source = options.source
        # The README's commands; only the package's targets are built, on one
        # core, beside the other tests.
        for command in (["cmake", "--preset", "package"], ["cmake", "--build", "--preset", "package", "-j1"]):
            run(*command, cwd=source, timeout=1500)
        for old in glob.glob(os.path.join(source, "build/pkg/dialpool_*.deb")):
            os.remove(old)
        run("cpack", "--preset", "package", cwd=source)
        debs = glob.glob(os.path.join(source, "build/pkg/dialpool_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]

    def test_package_contents(self):
        fields = {name: run("dpkg-deb", "-f", self.deb, name).stdout.strip()
                  for name in ("Package", "Version", "Architecture", "Depends")}
        self.assertEqual(fields["Package"], "dialpool")
        self.assertEqual(fields["Version"], options.version + "-1")
        self.assertEqual(fields["Architecture"], "amd64")
        for needed in ("adduser", "libhiredis0.14", "libsystemd0"):
            self.assertIn(needed, fields["Depends"])
        self.assertEqual(run("dpkg-deb", "-I", self.deb, "conffiles").stdout.split(), [FLEET])
        listed = run("dpkg-deb", "-c", self.deb).stdout
        for path in FILES:
            self.assertRegex(listed, r"\s\.%s\n" % re.escape(path), path)
        # Nothing of the tests or the simulator is shipped.
        for absent in ("dialsim", "nodelog", "rasdial", "unit_tests"):
            self.assertNotIn(absent, listed)
        # A Release build, stripped: no debug sections, no sanitizer runtime.
        work = os.path.join(os.path.dirname(self.deb), "deb-contents")
        shutil.rmtree(work, ignore_errors=True)
        run("dpkg-deb", "-x", self.deb, work)
        binary = os.path.join(work, "usr/bin/dialpool")
        sections = run("readelf", "-S", "-W", binary).stdout
        self.assertNotIn(".debug_info", sections)
        self.assertNotIn("asan", run("readelf", "-d", "-W", binary).stdout)
        shutil.rmtree(work, ignore_errors=True)

    def test_install_run_reinstall_purge(self):
        if installed():
            if not os.path.exists(MARKER):
                self.skipTest("a dialpool package this test did not install is on this machine")
            purge()
        open(MARKER, "w").close()
        try:
            self.install_and_check()
        finally:
            purge()
        for path in FILES:
            self.assertFalse(os.path.lexists(path), "purge left " + path)
        self.assertFalse(os.path.exists(os.path.dirname(FLEET)), "purge left the configuration folder")
        self.assertRaises(KeyError, pwd.getpwnam, "dialpool")
        self.assertRaises(KeyError, grp.getgrnam, "dialpool")
        self.assertEqual(run("dpkg-statoverride", "--list", FLEET, check=False).returncode, 1)

    def install_and_check(self):
        run("dpkg", "-i", self.deb)
        for path in FILES:
            self.assertTrue(os.path.isfile(path), path)
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", "dialpool").stdout.split()
        self.assertEqual(conffiles[0], FLEET)

        # The service user: a system account without a login or a home.
        user = pwd.getpwnam("dialpool")
        self.assertLess(user.pw_uid, 1000)
        self.assertEqual(user.pw_shell, "/usr/sbin/nologin")
        self.assertFalse(os.path.exists(user.pw_dir), user.pw_dir)
        self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, "dialpool")
        # The fleet file may hold passwords: root and the dialpool group only.
        info = os.stat(FLEET)
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid), (0o640, 0, user.pw_gid))

        done = run("/usr/bin/dialpool", "--version")
        self.assertRegex(done.stdout, r"^dialpool %s \(git ([0-9a-f]{7,}|unknown)\)\n$" % re.escape(options.version))
        run("/usr/bin/dialpool", "check", FLEET, user="dialpool", group="dialpool", extra_groups=[])

        # The units: what systemd itself says of them, and the lines that make
        # them a service to leave alone for months.
        verified = run("systemd-analyze", "verify", *UNITS, check=False)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        about_ours = [line for line in (verified.stdout + verified.stderr).splitlines() if "dialpool" in line]
        self.assertEqual(about_ours, [])
        with open(UNITS[0]) as handle:
            unit = handle.read().splitlines()
        for line in ("Type=notify", "User=dialpool", "ExecStart=/usr/bin/dialpool run --fleet " + FLEET,
                     "ExecReload=/bin/kill -HUP $MAINPID", "Restart=on-failure", "NoNewPrivileges=yes",
                     "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "WantedBy=multi-user.target"):
            self.assertIn(line, unit)
        self.assertTrue(any(re.fullmatch(r"LimitNOFILE=\d{5,}", line) for line in unit))
        with open(UNITS[1]) as handle:
            node = handle.read()
        self.assertIn("ExecStart=/usr/bin/dialpool node --listen 0.0.0.0:8081 --region-db "
                      "/usr/share/dialpool/ip2region.db", node)

        self.run_as_the_service()

        # An edited fleet file survives a reinstall of the package.
        with open(FLEET, "a") as handle:
            handle.write("# edited by the operator\n")
        run("dpkg", "-i", "--force-confold", self.deb)
        with open(FLEET) as handle:
            self.assertIn("# edited by the operator", handle.read())
        self.assertEqual(stat.S_IMODE(os.stat(FLEET).st_mode), 0o640)

    def run_as_the_service(self):
        """The installed binary on the installed fleet file, as the dialpool
        user, on a free loopback port: it answers and stops cleanly."""
        port = free_port()
        env = dict(os.environ, DIALPOOL_API="127.0.0.1:%d" % port)
        process = subprocess.Popen(["/usr/bin/dialpool", "run", "--fleet", FLEET], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True,
                                   user="dialpool", group="dialpool", extra_groups=[], cwd="/")
        try:
            deadline = time.monotonic() + 20
            hosts = None
            while hosts is None:
                try:
                    hosts = json.load(urllib.request.urlopen("http://127.0.0.1:%d/hosts" % port, timeout=2))
                except OSError:
                    if process.poll() is not None or time.monotonic() > deadline:
                        raise AssertionError("the installed dialpool did not answer: " + process.stdout.read())
                    time.sleep(0.1)
            self.assertEqual(hosts["fleet"], 0)
        finally:
            process.terminate()
            output = process.communicate(timeout=20)[0]
        self.assertEqual(process.returncode, 0, output)
        self.assertRegex(output, r"(?m)^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z api listening on 127\.0\.0\.1:%d$" % port)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    known, rest = parser.parse_known_args()
    options.source = os.path.abspath(known.source)
    options.version = known.version
    if os.geteuid() != 0 or not shutil.which("dpkg"):
        print("package test: needs root and dpkg; skipped", file=sys.stderr)
        return 77
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    result = program.result
    if result.wasSuccessful() and len(result.skipped) == result.testsRun:
        return 77
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
