#!/usr/bin/env python3
"""`dialpool node` as node host 1 for the real dialserver.exe under Wine, in
the namespace of harness.py, with the real region database.

After each redial the machine asks node host 1 over its new link, so the
node host answers with the TCP peer's address. Here the machine's "new link"
is a source address that the test gives the namespace's loopback (route to
127.0.0.1 with that address as its source): an address of mainland China,
Hong Kong, Macau, Taiwan, or abroad. The reply must carry that address and
what dialserver makes of its region. These addresses exist only inside the
namespace; nothing leaves it.

    node_e2e_test.py --win32-build DIR --native-build DIR [--prefix DIR]

The native build must hold dialpool, nodelog and dialctl; scripts/setup
fetches the region database into build/ip2region.
"""

import os
import subprocess
import sys
import tempfile
import time

import harness
from harness import HOST1, NODE_LOG_PORT, TIMEOUT_2_TAIL, gbk, lookup_reply_tail, paths, shown

SOURCE_TABLE = "200"
SOURCE_RULE_PREF = "50"


class NodeHost:
    """`dialpool node` listening where node host 1 is, its log in a file."""

    def __init__(self):
        self.output = tempfile.NamedTemporaryFile(prefix="dialpool-node-", suffix=".txt")
        self.process = subprocess.Popen(
            [os.path.join(paths.native_build, "dialpool", "dialpool"), "node",
             "--listen", "%s:%d" % (HOST1, NODE_LOG_PORT), "--region-db", region_db()],
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT,
            preexec_fn=harness.end_with_parent)
        deadline = time.monotonic() + 30
        while "node: listening on" not in self.printed():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("dialpool node did not start: " + self.printed())
            time.sleep(0.02)

    def printed(self):
        with open(self.output.name, encoding="utf-8", errors="replace") as handle:
            return handle.read()

    def stop(self):
        self.process.terminate()
        code = self.process.wait(timeout=10)
        self.output.close()
        if code != 0:
            raise AssertionError("dialpool node exited %d on SIGTERM" % code)


def region_db():
    return os.path.join(paths.root, "build", "ip2region", "ip2region.db")


class NodeHostEndToEnd(harness.ServiceTestCase):

    @classmethod
    def setUpClass(cls):
        dialpool = os.path.join(paths.native_build, "dialpool", "dialpool")
        if not os.path.exists(dialpool):
            raise RuntimeError("%s is not built (build the native preset)" % dialpool)
        if not os.path.exists(region_db()):
            raise RuntimeError("no region database in %s (scripts/setup fetches it)" % region_db())
        super().setUpClass()

    def start_node_log(self, **kwargs):
        node_host = NodeHost()
        self.node_logs.append(node_host)
        return node_host

    def come_from(self, address):
        """Connections to 127.0.0.1 leave from `address` from now on."""
        if not hasattr(self, "_sources"):
            self._sources = set()
            self.namespace.ip("rule", "add", "pref", SOURCE_RULE_PREF, "to", HOST1, "lookup", SOURCE_TABLE)
            self.addCleanup(self.namespace.ip, "rule", "del", "pref", SOURCE_RULE_PREF)
        if address not in self._sources:
            self.namespace.ip("address", "add", address + "/32", "dev", "lo")
            self.addCleanup(self.namespace.ip, "address", "del", address + "/32", "dev", "lo")
            self._sources.add(address)
        self.namespace.ip("route", "replace", "local", HOST1, "dev", "lo", "table", SOURCE_TABLE,
                          "src", address)

    def test_reply_carries_the_address_the_node_host_saw(self):
        cases = [
            # the machine's address, the node host's region, what dialserver keeps of it
            ("1.0.8.1", "中国广东省广州市 电信", "广东省广州市"),
            ("1.2.2.1", "中国北京市 联通", "北京市 联通"),
            ("1.36.0.1", "中国香港 电讯盈科", "中国香港"),
            ("23.36.128.1", "中国澳门 阿卡迈", "澳门 阿卡迈"),
            # 12 bytes end on the lead byte of 电, shown as "?"
            ("1.34.0.1", "中国台湾省 中华电信", "台湾省 中华?"),
            ("1.1.64.1", "中国境外日本", "境外日本"),
        ]
        for address, region, kept in cases:
            with self.subTest(address=address):
                self.come_from(address)
                fields = self.request(lookup_reply_tail(ip=address, region=kept))
                self.assertEqual(shown(fields["queryResponse"]), "IP：%s，地区：%s，" % (address, region))
                self.assertEqual(fields["queryIp"], gbk(address))

    def test_an_address_the_database_cannot_place_is_not_taken(self):
        # Over loopback the peer is 127.0.0.1, a reserved range: the answer
        # has an empty region, and dialserver answers 查询超时2 rather than
        # report an address that cannot be the machine's public one.
        fields = self.request(TIMEOUT_2_TAIL)
        self.assertEqual(shown(fields["queryResponse"]), "IP：127.0.0.1，地区：，")

        self.come_from("1.0.8.1")
        self.request(lookup_reply_tail(ip="1.0.8.1", region="广东省广州市"))


if __name__ == "__main__":
    sys.exit(harness.main())
