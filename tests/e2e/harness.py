"""Shared machinery of the end-to-end tests of the client service.

dialserver.exe runs under Wine with real ICMP, WinINet and TCP, inside a
network namespace that the test makes for itself. In there 127.0.0.1 and
127.0.0.2 are the two node hosts; a node host is "down" when ICMP echo to it
is routed into a tun device that nobody reads, while TCP to it still works.
The node-log page comes from the native nodelog, the dial from the stand-in
rasdial in the prefix, and the fields are read back with window_probe.exe.

ICMP sockets belong to the wineserver, so the prefix's wineserver is stopped
and a fresh one started inside the namespace; at the end it is stopped again
and, if one ran before, a new one is started outside.

A test file subclasses ServiceTestCase and ends with
`sys.exit(harness.main())`; it then takes

    --win32-build DIR --native-build DIR [--prefix DIR] [unittest args]

Needs root. Exit status 77 (skipped) when namespaces cannot be made.
"""

import argparse
import ctypes
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HOST1 = "127.0.0.1"
HOST2 = "127.0.0.2"
SERVICE_PORT = 19730
NODE_LOG_PORT = 8081
CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
SKIPPED = 77

# The window's own entry, user and password.
DIAL_COMMAND = "rasdial VadaDOZO VADA2024 147258"
HANG_UP_COMMAND = "rasdial VadaDOZO /disconnect"

# What nodelog answers unless a test says otherwise, and what the reply
# makes of it: the 12 bytes after 中国.
NODE_IP = "198.51.100.23"
NODE_REGION = "中国浙江省杭州市 联通"
REPLY_REGION = "浙江省杭州市"

DATE_TIME = re.compile(r"\d{4}年\d{1,2}月\d{1,2}日(\d{1,2}时(\d{1,2}分(\d{1,2}秒)?)?)?")

paths = argparse.Namespace()


def gbk(text):
    return text.encode("gbk")


def lookup_reply_tail(ip=NODE_IP, region=REPLY_REGION):
    return gbk("，" + ip + "，" + region + "，")


TIMEOUT_1_TAIL = gbk("，查询超时1，")
TIMEOUT_2_TAIL = gbk("，查询超时2，")

# One reply of any of the three forms; the lookup form's IP and region are
# whatever holds no "，".
_NOT_A_COMMA = rb"(?:(?!" + re.escape(gbk("，")) + rb").)*"
ANY_REPLY = (rb"\d+(?:" + re.escape(TIMEOUT_1_TAIL) + rb"|" + re.escape(TIMEOUT_2_TAIL) + rb"|" +
             re.escape(gbk("，")) + _NOT_A_COMMA + re.escape(gbk("，")) + _NOT_A_COMMA +
             re.escape(gbk("，")) + rb")")


def reply_form(reply):
    """"lookup", "timeout1" or "timeout2" for one well-formed reply, else None."""
    if re.fullmatch(rb"\d+" + re.escape(TIMEOUT_1_TAIL), reply):
        return "timeout1"
    if re.fullmatch(rb"\d+" + re.escape(TIMEOUT_2_TAIL), reply):
        return "timeout2"
    if re.fullmatch(ANY_REPLY, reply, re.DOTALL):
        return "lookup"
    return None


def count_replies(received, tail):
    """How many replies with this tail the bytes hold, and whether they are
    nothing but such replies."""
    one = rb"\d+" + re.escape(tail)
    return len(re.findall(one, received)), re.fullmatch(b"(?:" + one + b")*", received) is not None


def run(*args, check=True, **kwargs):
    done = subprocess.run(list(args), stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                          **kwargs)
    if check and done.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), done.stderr.decode(errors="replace")))
    return done


# -- network namespace ---------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)


def _enter(ns_file):
    with open(ns_file) as handle:
        if _libc.setns(handle.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + ns_file)


class Namespace:
    """A namespace of the test's own: loopback up, plus a way to make chosen
    127.x addresses swallow ICMP echo while TCP to them still works."""

    SILENT_TABLE = "100"

    def __init__(self):
        self.name = "dialserver-e2e-%d" % os.getpid()
        self.outside = os.open("/proc/self/ns/net", os.O_RDONLY)
        self.silent = set()

    def ip(self, *args):
        run("ip", "-n", self.name, *args)

    def create(self):
        run("ip", "netns", "add", self.name)
        self.ip("link", "set", "lo", "up")
        self.ip("tuntap", "add", "dev", "void", "mode", "tun")
        self.ip("link", "set", "void", "up")
        # Let rules come before the local table.
        self.ip("rule", "add", "pref", "100", "lookup", "local")
        self.ip("rule", "del", "pref", "0", "lookup", "local")
        for host in (HOST1, HOST2):
            self.ip("route", "replace", host + "/32", "dev", "void", "table", self.SILENT_TABLE)
        # Pings go out from 127.0.0.1, so host 2's echo replies go to host 1's
        # address: they must pass even while host 1 is silent.
        self.ip("rule", "add", "pref", "5", "from", HOST2, "to", HOST1, "ipproto", "icmp",
                "lookup", "local")

    def silence(self, host, silent=True):
        if silent == (host in self.silent):
            return
        self.ip("rule", "add" if silent else "del", "pref", "10", "to", host + "/32",
                "ipproto", "icmp", "lookup", self.SILENT_TABLE)
        (self.silent.add if silent else self.silent.discard)(host)

    def enter(self):
        _enter("/run/netns/" + self.name)

    def leave(self):
        if _libc.setns(self.outside, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns back")

    def delete(self):
        run("ip", "netns", "del", self.name, check=False)


def remove_stale_namespaces():
    listing = run("ip", "netns", "list", check=False).stdout.decode()
    for line in listing.splitlines():
        match = re.match(r"dialserver-e2e-(\d+)\b", line)
        if match and not os.path.exists("/proc/" + match.group(1)):
            run("ip", "netns", "del", "dialserver-e2e-" + match.group(1), check=False)


def namespaces_possible():
    if os.geteuid() != 0:
        return "needs root to make a network namespace"
    if shutil.which("ip") is None:
        return "needs iproute2"
    probe = run("ip", "netns", "add", "dialserver-e2e-probe-%d" % os.getpid(), check=False)
    if probe.returncode != 0:
        return "cannot make a network namespace: " + probe.stderr.decode().strip()
    run("ip", "netns", "del", "dialserver-e2e-probe-%d" % os.getpid(), check=False)
    return None


# -- Wine ----------------------------------------------------------------------

class Wine:
    def __init__(self, prefix, display):
        self.prefix = prefix
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win32", DISPLAY=display,
                        WINEDEBUG=os.environ.get("WINEDEBUG", "-all"),
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        info = os.stat(prefix)
        self.server_dir_suffix = "/server-%x-%x" % (info.st_dev, info.st_ino)

    def servers(self):
        """Pids of this prefix's wineservers, with their network namespaces."""
        found = {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/comm" % pid) as handle:
                    if not handle.read().startswith("wineserver"):
                        continue
                if os.readlink("/proc/%s/cwd" % pid).endswith(self.server_dir_suffix):
                    found[int(pid)] = os.readlink("/proc/%s/ns/net" % pid)
            except OSError:
                continue
        return found

    def strays(self):
        """Programs of this prefix in another namespace than the caller's: a
        wine command of someone else's that joined the server, or the services
        it started there (ICMP goes through one of those)."""
        here = os.readlink("/proc/self/ns/net")
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if not os.path.basename(os.readlink("/proc/%s/exe" % pid)).startswith("wine"):
                    continue
                with open("/proc/%s/environ" % pid, "rb") as handle:
                    environ = handle.read().split(b"\0")
                if ("WINEPREFIX=" + self.prefix).encode() not in environ:
                    continue
                if os.readlink("/proc/%s/ns/net" % pid) != here:
                    with open("/proc/%s/comm" % pid) as handle:
                        found.append(handle.read().strip())
            except OSError:
                continue
        return found

    def serving_here(self):
        here = os.readlink("/proc/self/ns/net")
        return list(self.servers().values()) == [here] and not self.strays()

    def stop_server(self):
        run("wineserver", "-k", check=False, env=self.env)
        deadline = time.monotonic() + 15
        while self.servers() and time.monotonic() < deadline:
            time.sleep(0.05)
        if self.servers():
            raise RuntimeError("the wineserver does not stop")

    def start_server(self):
        subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                       timeout=30)

    def start_server_here(self):
        """Starts this prefix's wineserver, and its services, in the caller's
        namespace. Someone else's wine command may start one elsewhere in
        between: then again."""
        here = os.readlink("/proc/self/ns/net")
        for _ in range(5):
            self.stop_server()
            self.start_server()
            deadline = time.monotonic() + 10
            while not self.servers() and time.monotonic() < deadline:
                time.sleep(0.05)  # it goes to the background before it is ready
            servers = self.servers()
            if list(servers.values()) == [here]:
                # The first program starts the prefix's services; they must not
                # hold on to the pipes of a program whose output is read.
                subprocess.run(["wine", "cmd", "/c", "exit"], env=self.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60, check=False)
                if self.serving_here():
                    return
                servers = self.strays()
        raise RuntimeError("cannot keep the wineserver to the namespace: %r" % servers)

    WINE_KEY = "HKCU\\Software\\Wine"

    def windows_version(self):
        """The prefix's Version setting, None when it has none."""
        shown = self.run("reg", "query", self.WINE_KEY, "/v", "Version")
        match = re.search(rb"Version\s+REG_SZ\s+(\S+)", shown.stdout)
        return match.group(1).decode() if shown.returncode == 0 and match else None

    def set_windows_version(self, version):
        """Takes effect for the programs started afterwards; None removes it."""
        if version is None:
            self.run("reg", "delete", self.WINE_KEY, "/v", "Version", "/f")
            return
        done = self.run("reg", "add", self.WINE_KEY, "/v", "Version", "/d", version, "/f")
        if done.returncode != 0:
            raise RuntimeError("cannot set the Windows version: " + done.stderr.decode(errors="replace"))

    def popen(self, *args, **kwargs):
        return subprocess.Popen(["wine", *args], env=self.env, stdin=subprocess.DEVNULL, **kwargs)

    def run(self, *args, timeout=60):
        """Runs a program to its end. Output goes through files: a wine program
        may leave helpers behind that hold its pipes open."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run(["wine", *args], env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(done.args, done.returncode, out.read(), err.read())


def caller_display():
    """The caller's display, else the project's private Xvfb (as the scripts do)."""
    if os.environ.get("DISPLAY"):
        return os.environ["DISPLAY"]
    script = os.path.join(paths.root, "scripts", "wine-env")
    shown = run("bash", "-c", 'source "$1"; ensure_display; echo "$DISPLAY"', "bash", script)
    return shown.stdout.decode().strip()


# -- the program, its window and its stand-ins ----------------------------------

def listening(port):
    """Whether a TCP socket of this namespace listens on the port, found
    without connecting (a connection would be a client to the program)."""
    with open("/proc/self/net/tcp") as table:
        for row in table.readlines()[1:]:
            local, state = row.split()[1], row.split()[3]
            if state == "0A" and int(local.split(":")[1], 16) == port:
                return True
    return False


class Program:
    """dialserver.exe running in the namespace, and its fields from outside."""

    def __init__(self, wine):
        self.wine = wine
        # Started in C:\ so that cmd finds rasdial in system32 only, not in
        # whatever folder the test was started from (the build folder has one).
        self.process = wine.popen(os.path.join(paths.win32_build, "dialserver.exe"),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  cwd=os.path.join(wine.prefix, "drive_c"))
        if self.inspect("wait", "20").returncode != 0:
            self.process.kill()
            raise RuntimeError("dialserver.exe showed no window")
        # The window can be found a moment before its service listens.
        deadline = time.monotonic() + 10
        while not listening(SERVICE_PORT) and time.monotonic() < deadline:
            time.sleep(0.02)

    def inspect(self, *args):
        return self.wine.run(os.path.join(paths.win32_build, "window_probe.exe"), *args)

    def fields(self):
        """Every field's text, GBK bytes by role name. Waits for a running
        cycle to end."""
        shown = self.inspect("fields")
        if shown.returncode != 0:
            raise RuntimeError("window_probe: " + shown.stderr.decode(errors="replace"))
        fields = {}
        for line in shown.stdout.decode().splitlines():
            role, _, hex_text = line.strip().partition(" ")
            fields[role] = bytes.fromhex(hex_text)
        return fields

    def field(self, role):
        """One field's GBK bytes; None when the window does not answer."""
        shown = self.inspect("get", role)
        return bytes.fromhex(shown.stdout.decode().strip()) if shown.returncode == 0 else None

    def set_field(self, role, text):
        self.inspect("set", role, gbk(text).hex())

    def running(self):
        return self.process.poll() is None

    @property
    def pid(self):
        """The Windows program's Linux process: wine execs into it."""
        return self.process.pid

    def counts(self):
        """What the system reports of the program's handles and GUI objects,
        by name ("handles", "gdi", "user", "listed_handles")."""
        shown = self.inspect("counts")
        if shown.returncode != 0:
            raise RuntimeError("window_probe: " + shown.stderr.decode(errors="replace"))
        return {name: int(value) for name, value in
                (line.split() for line in shown.stdout.decode().splitlines())}

    def close(self):
        if self.running():
            self.inspect("close")
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def end_with_parent():
    """In a child: be ended when the test ends, even if it is killed."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class NodeLog:
    """The native node-log page on one host, recording the requests it gets."""

    def __init__(self, host=HOST1, mode="normal", ip=NODE_IP, region=NODE_REGION, extra=()):
        self.output = tempfile.NamedTemporaryFile(prefix="nodelog-", suffix=".txt")
        self.process = subprocess.Popen(
            [os.path.join(paths.native_build, "nodelog"), "--bind", host, "--port",
             str(NODE_LOG_PORT), "--mode", mode, "--ip", ip, "--region", region, *extra],
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT,
            preexec_fn=end_with_parent)
        deadline = time.monotonic() + 10
        while "nodelog: mode" not in self.printed():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("nodelog did not start: " + self.printed())
            time.sleep(0.02)

    def printed(self):
        with open(self.output.name, encoding="utf-8", errors="replace") as handle:
            return handle.read()

    def requests(self):
        return [line for line in self.printed().splitlines() if " -> " in line]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.output.close()


class StandIn:
    """The stand-in rasdial's settings and run log inside the prefix."""

    def __init__(self, prefix):
        self.folder = os.path.join(prefix, "drive_c", "rasdial-sim")
        self.config = os.path.join(self.folder, "config.txt")
        self.log = os.path.join(self.folder, "log.txt")
        os.makedirs(self.folder, exist_ok=True)
        self.saved_config = None
        if os.path.exists(self.config):
            with open(self.config, "rb") as handle:
                self.saved_config = handle.read()

    def configure(self, delay_ms, mode="ok", flood_bytes=None):
        with open(self.config, "wb") as handle:
            handle.write(b"delay_ms=%d\r\nmode=%s\r\n" % (delay_ms, mode.encode()))
            if flood_bytes is not None:
                handle.write(b"flood_bytes=%d\r\n" % flood_bytes)

    def clear_log(self):
        open(self.log, "wb").close()

    def runs(self):
        """(milliseconds taken, command line) of the finished runs, in order."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, "rb") as handle:
            lines = handle.read().decode("utf-8", errors="replace").splitlines()
        result = []
        for line in lines:
            fields = line.split("\t", 3)
            if len(fields) == 4:
                result.append((int(fields[1]) - int(fields[0]), fields[3]))
        return result

    def commands(self):
        return [command for _, command in self.runs()]

    def restore(self):
        if self.saved_config is not None:
            with open(self.config, "wb") as handle:
                handle.write(self.saved_config)


def install_stand_in(prefix):
    built = os.path.join(paths.win32_build, "rasdial.exe")
    installed = os.path.join(prefix, "drive_c", "windows", "system32", "rasdial.exe")
    with open(built, "rb") as new:
        fresh = new.read()
    current = b""
    if os.path.exists(installed):
        with open(installed, "rb") as old:
            current = old.read()
    if current != fresh:
        shutil.copyfile(built, installed)


# -- controllers ----------------------------------------------------------------

def connect():
    deadline = time.monotonic() + 10
    while True:
        try:
            return socket.create_connection((HOST1, SERVICE_PORT), timeout=5)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def address_of(client):
    host, port = client.getsockname()
    return ("%s:%d" % (host, port)).encode()


def read_until(client, pattern, limit=30.0):
    """Bytes received until they match the whole pattern, the peer closes, or
    the limit passes."""
    received = b""
    deadline = time.monotonic() + limit
    while not re.fullmatch(pattern, received, re.DOTALL):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([client], [], [], left)[0]:
            break
        chunk = client.recv(65536)
        if not chunk:
            break
        received += chunk
    return received


def received_within(client, seconds):
    """Whatever arrives within the time (b"" for nothing)."""
    received = b""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([client], [], [], left)[0]:
            return received
        chunk = client.recv(65536)
        if not chunk:
            return received
        received += chunk


def replies(*tails):
    """A pattern of replies in a row: each an elapsed number and a tail."""
    return b"".join(rb"(\d+)" + re.escape(tail) for tail in tails)


def shown(text):
    return text.decode("gbk", errors="replace")


# -- the test case ----------------------------------------------------------------

class ServiceTestCase(unittest.TestCase):
    """One namespace and wineserver per class; a fresh program, node-log page
    and stand-in log per test."""

    wine = None
    namespace = None
    dial_delay_ms = 100
    # The prefix's Windows version for the class ("winxp", "win7", ...);
    # None leaves the prefix as it is.
    windows_version = None

    @classmethod
    def setUpClass(cls):
        for tool in ("dialserver.exe", "window_probe.exe", "rasdial.exe"):
            if not os.path.exists(os.path.join(paths.win32_build, tool)):
                raise RuntimeError("%s is not built in %s" % (tool, paths.win32_build))
        for tool in ("nodelog", "dialctl"):
            if not os.path.exists(os.path.join(paths.native_build, tool)):
                raise RuntimeError("%s is not built in %s (build the native preset)" %
                                   (tool, paths.native_build))
        remove_stale_namespaces()
        cls.wine = Wine(paths.prefix, caller_display())
        install_stand_in(paths.prefix)
        cls.stand_in = StandIn(paths.prefix)
        cls.server_was_running = bool(cls.wine.servers())
        cls.namespace = Namespace()
        cls.namespace.create()
        cls.saved_version = None
        try:
            cls.namespace.enter()
            cls.wine.start_server_here()
            if cls.windows_version:
                cls.saved_version = cls.wine.windows_version()
                cls.wine.set_windows_version(cls.windows_version)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.windows_version:
                cls.wine.set_windows_version(cls.saved_version)
            cls.wine.stop_server()  # ends every program still running in there
        finally:
            cls.namespace.leave()
            cls.namespace.delete()
            cls.stand_in.restore()
            if cls.server_was_running:
                cls.wine.start_server_here()

    def setUp(self):
        self.clients = []
        self.node_logs = []
        # Cleanups run last first: the clients close before the program, so
        # no connection of the service's port waits out its close in the next
        # program's way.
        self.addCleanup(self.stop_node_logs)
        for host in (HOST1, HOST2):
            self.namespace.silence(host, False)
        if not self.wine.serving_here():
            self.wine.start_server_here()  # someone else's wine command got in
        self.stand_in.configure(delay_ms=self.dial_delay_ms)
        self.stand_in.clear_log()
        self.node_log = self.start_node_log()
        self.program = Program(self.wine)
        self.addCleanup(self.program.close)
        self.addCleanup(self.close_clients)

    def stop_node_logs(self):
        for node_log in self.node_logs:
            node_log.stop()

    def close_clients(self):
        for client in self.clients:
            client.close()

    # helpers

    def start_node_log(self, **kwargs):
        node_log = NodeLog(**kwargs)
        self.node_logs.append(node_log)
        return node_log

    def replace_node_log(self, **kwargs):
        """A new node-log page on host 1; mode "none" leaves nothing listening."""
        if self.node_log:
            self.node_log.stop()
            self.node_logs.remove(self.node_log)
        self.node_log = self.start_node_log(**kwargs) if kwargs.get("mode") != "none" else None

    def client(self):
        client = connect()
        self.clients.append(client)
        return client

    def wait_for_field(self, role, value, limit=10.0):
        deadline = time.monotonic() + limit
        while True:
            fields = self.program.fields()
            if fields[role] == value or time.monotonic() > deadline:
                return fields
            time.sleep(0.05)

    def request(self, tail, client=None, data=b"1"):
        """One cycle asked for and answered: checks the reply byte for byte
        against the elapsed field and the expected tail; returns the fields."""
        client = client or self.client()
        client.sendall(data)
        reply = read_until(client, replies(tail))
        print("    reply: " + shown(reply), file=sys.stderr)
        fields = self.program.fields()
        self.assertEqual(reply, fields["elapsed"] + tail,
                         "reply %r" % shown(reply))
        self.assertEqual(received_within(client, 0.2), b"", "one reply per cycle")
        self.assertEqual(fields["task"], b"3")
        return fields

    def cycles(self):
        """Cycles that got as far as the end of their dial."""
        return sum(DIAL_COMMAND in command for command in self.stand_in.commands())

    def wait_for_cycles(self, count, limit=30.0):
        deadline = time.monotonic() + limit
        while self.cycles() < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.cycles()

    def assert_statuses(self, fields, host1, host2, host_in_use):
        self.assertEqual(shown(fields["host1StatusLabel"]), "1：" + host1)
        self.assertEqual(shown(fields["host2StatusLabel"]), "2：" + host2)
        self.assertEqual(shown(fields["hostInUse"]), host_in_use)



def main():
    """Runs the calling script's tests; returns the exit status."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--win32-build", required=True)
    parser.add_argument("--native-build", required=True)
    parser.add_argument("--prefix")
    options, rest = parser.parse_known_args()
    paths.root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    paths.win32_build = os.path.abspath(options.win32_build)
    paths.native_build = os.path.abspath(options.native_build)
    paths.prefix = os.path.abspath(options.prefix or os.environ.get("WINEPREFIX") or
                                   os.path.join(paths.root, "build", "wineprefix"))
    why_not = namespaces_possible()
    if why_not:
        print("%s: skipped, %s" % (os.path.basename(sys.argv[0]), why_not))
        return SKIPPED
    program = unittest.main(module="__main__", argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1
