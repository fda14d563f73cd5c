#!/usr/bin/env python3
"""Faults in what the service depends on: the node-log page and the dial
tool misbehave in every way we could think of. Each time the requester gets
one reply of one of the three forms, the program does not crash or stick,
and the window answers afterwards. Under Wine in a namespace of the test's
own (see harness.py).

    faults_e2e_test.py --win32-build DIR --native-build DIR [unittest args]

SlowFaults holds the cases that take half a minute or more; they run only
when DIALSERVER_SLOW_CASES=1 (scripts/soak sets it).
"""

import os
import sys
import time
import unittest

import harness
from harness import ANY_REPLY, NODE_IP, read_until, reply_form, shown


class FaultCase(harness.ServiceTestCase):
    dial_delay_ms = 0

    def ask(self, limit=120.0):
        """One request; the reply, its form and how long it took."""
        client = self.client()
        started = time.monotonic()
        client.sendall(b"1")
        reply = read_until(client, ANY_REPLY, limit=limit)
        took = time.monotonic() - started
        form = reply_form(reply)
        shown_reply = shown(reply)
        print("    reply in %.1f s: %s" % (took, shown_reply if len(shown_reply) < 120 else
                                             shown_reply[:120] + "..."), file=sys.stderr)
        return reply, form, took

    def assert_still_answering(self):
        """The window answers and the next ordinary request is served."""
        self.assertTrue(self.program.running(), "the program ended")
        started = time.monotonic()
        self.assertEqual(self.program.field("task"), b"3")
        took = time.monotonic() - started
        print("    the window answered in %.2f s" % took, file=sys.stderr)
        # A 100 MiB text in an edit control takes Wine a while to lay out.
        self.assertLess(took, 60.0, "the window does not answer")


class NodeLogFaults(FaultCase):
    def test_node_log_faults(self):
        lookup = "lookup"
        cases = [
            # name, nodelog mode and options, expected form, IP in the reply
            ("refused", dict(mode="none"), "timeout2", None),
            ("garbage body", dict(mode="garbage"), "timeout2", None),
            ("NUL first byte", dict(mode="nul"), "timeout2", None),
            ("bytes that are not UTF-8", dict(mode="badutf8"), lookup, NODE_IP),
            ("header block over 5000 bytes", dict(mode="bigheaders", extra=("--size", "8192")),
             lookup, NODE_IP),
            ("redirect", dict(mode="redirect"), lookup, NODE_IP),
            ("chunked body", dict(mode="chunked"), lookup, NODE_IP),
            ("100 MiB body", dict(mode="oversized", extra=("--size", str(100 << 20))), lookup,
             NODE_IP),
        ]
        for name, node_log, expected, ip in cases:
            with self.subTest(name):
                self.replace_node_log(**node_log)
                reply, form, _ = self.ask()
                self.assertEqual(form, expected, shown(reply[:200]))
                if ip:
                    self.assertIn(("，" + ip + "，").encode("gbk"), reply)
                self.assert_still_answering()

        self.replace_node_log(mode="normal")
        self.request(harness.lookup_reply_tail())


class DialFaults(FaultCase):
    def test_dial_faults(self):
        cases = [
            # name, stand-in mode, flood bytes
            ("10 MiB of output", "flood", 10 << 20),
            ("a NUL in its output", "nul", None),
            ("bytes that are not GBK", "badgbk", None),
        ]
        for name, mode, flood_bytes in cases:
            with self.subTest(name):
                self.stand_in.configure(delay_ms=0, mode=mode, flood_bytes=flood_bytes)
                reply, form, _ = self.ask()
                self.assertEqual(form, "lookup", shown(reply[:200]))
                self.assertIn(harness.lookup_reply_tail(), reply)
                self.assert_still_answering()
                if mode == "nul":
                    # What came before the NUL is kept.
                    self.assertIn(b"before NUL", self.program.fields()["log"])

    def test_dial_tool_missing(self):
        installed = os.path.join(self.wine.prefix, "drive_c", "windows", "system32", "rasdial.exe")
        hidden = installed + ".hidden"
        os.rename(installed, hidden)
        try:
            reply, form, _ = self.ask()
            self.assertEqual(form, "lookup", shown(reply))
            fields = self.program.fields()
            print("    log: " + shown(fields["log"]).strip().replace("\r\n", " | "), file=sys.stderr)
            self.assertEqual(self.stand_in.commands(), [])
            self.assert_still_answering()
        finally:
            os.rename(hidden, installed)
        self.request(harness.lookup_reply_tail())


@unittest.skipUnless(os.environ.get("DIALSERVER_SLOW_CASES") == "1",
                     "slow: set DIALSERVER_SLOW_CASES=1 (scripts/soak does)")
class SlowFaults(FaultCase):
    SILENCE_S = 90

    def test_dial_of_30_seconds(self):
        self.stand_in.configure(delay_ms=30000)
        reply, form, took = self.ask()
        self.assertEqual(form, "lookup", shown(reply))
        self.assertGreaterEqual(int(self.program.fields()["elapsed"]), 30000)
        self.assertLess(took, 40 + 30)  # the hang-up takes its 30 s as well
        self.assert_still_answering()

    def test_node_log_that_accepts_and_stays_silent(self):
        # WinINet under Wine has no receive time-out of its own: the request
        # waits for as long as the page stays silent. Once the page goes
        # away, the cycle ends with the timeout-2 reply.
        self.replace_node_log(mode="silent")
        client = self.client()
        started = time.monotonic()
        client.sendall(b"1")
        early = read_until(client, ANY_REPLY, limit=self.SILENCE_S)
        print("    after %.0f s of silence: %r" % (time.monotonic() - started, shown(early)),
              file=sys.stderr)
        self.replace_node_log(mode="none")
        reply = early + read_until(client, ANY_REPLY, limit=30)
        print("    after the page went away: %s" % shown(reply), file=sys.stderr)
        self.assertEqual(reply_form(reply), "timeout2")
        self.assert_still_answering()


if __name__ == "__main__":
    sys.exit(harness.main())
