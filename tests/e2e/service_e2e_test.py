#!/usr/bin/env python3
"""End-to-end tests of the client service: the scenarios of one request and
of the node hosts' failover, under Wine in a namespace of the test's own (see
harness.py).

    service_e2e_test.py --win32-build DIR --native-build DIR [unittest args]

Needs root. Exit status 77 (skipped) when namespaces cannot be made.
"""

import os
import re
import sys
import time

import harness
from harness import (DATE_TIME, DIAL_COMMAND, HANG_UP_COMMAND, HOST1, HOST2, NODE_IP, NODE_REGION,
                     REPLY_REGION, SERVICE_PORT, TIMEOUT_1_TAIL, TIMEOUT_2_TAIL, address_of, gbk,
                     lookup_reply_tail, paths, read_until, received_within, replies, run, shown)


class ServiceEndToEnd(harness.ServiceTestCase):

    def test_lookup_reply_is_the_gbk_bytes_of_elapsed_ip_and_region(self):
        fields = self.request(lookup_reply_tail())

        # The host in use answered, so it shows as up.
        self.assert_statuses(fields, "正常", "", HOST1)
        body = "IP：" + NODE_IP + "，地区：" + NODE_REGION + "，"
        self.assertEqual(fields["queryResponse"], gbk(body))
        self.assertEqual(shown(fields["queryIp"]), NODE_IP)
        self.assertEqual(shown(fields["region"]), REPLY_REGION)
        self.assertEqual(len(self.node_log.requests()), 1)
        self.assertIn("GET /plug/Node/Node_Log.asp?jd=15 HTTP/1.1", self.node_log.requests()[0])

        # Hang-up, then the timed dial: both outputs in the log, and the
        # elapsed time covers the dial's run.
        runs = self.stand_in.runs()
        self.assertEqual([HANG_UP_COMMAND in runs[0][1], DIAL_COMMAND in runs[1][1]], [True, True],
                         runs)
        self.assertEqual(len(runs), 2)
        log = shown(fields["log"])
        self.assertRegex(log, "(?s)已断开。.*命令已完成。.*已连接到 VadaDOZO。.*命令已完成。")
        elapsed = int(fields["elapsed"])
        self.assertGreaterEqual(elapsed, runs[1][0])
        self.assertLess(elapsed, runs[1][0] + 3000)
        for role in ("time1", "time2"):
            self.assertRegex(shown(fields[role]), DATE_TIME)

    def test_node_log_without_a_usable_answer_gives_timeout_2(self):
        before = self.request(lookup_reply_tail())
        cases = [
            # mode, region, what queryResponse shows
            ("empty", NODE_REGION, ""),
            ("garbage", NODE_REGION, "<html><body><h1>502 Bad Gateway</h1></body></html>\r\n"),
            ("normal", "香港 电讯", "IP：" + NODE_IP + "，地区：香港 电讯，"),
            ("none", NODE_REGION, ""),  # nothing listening: refused
        ]
        for mode, region, response in cases:
            with self.subTest(mode=mode, region=region):
                self.replace_node_log(mode=mode, region=region)
                fields = self.request(TIMEOUT_2_TAIL)
                self.assertEqual(shown(fields["queryResponse"]), response)
                # A failed parse leaves the last good lookup's texts.
                self.assertEqual(fields["queryIp"], before["queryIp"])
                self.assertEqual(fields["region"], before["region"])
                if self.node_log:
                    self.assertEqual(len(self.node_log.requests()), 1)

    def test_region_cut_inside_a_character_reads_back_as_a_question_mark(self):
        # The 12 bytes after 中国 end on the lead byte of 市. The window shows
        # that half character as "?", and the reply is made of what the window
        # holds, so it carries the "?" and stays well-formed GBK.
        self.replace_node_log(region="中国 广东省深圳市 电信")
        fields = self.request(lookup_reply_tail(region=" 广东省深圳?"))
        self.assertEqual(fields["region"], gbk(" 广东省深圳?"))

    def test_both_hosts_down_then_the_host_in_use_answers_again(self):
        before = self.request(lookup_reply_tail())
        self.namespace.silence(HOST1)
        self.namespace.silence(HOST2)

        down = self.request(TIMEOUT_1_TAIL)
        self.assert_statuses(down, "掉线", "掉线", HOST1)
        for role in ("queryResponse", "queryIp", "region"):
            self.assertEqual(down[role], before[role], role)
        self.assertEqual(len(self.node_log.requests()), 1, "no query while both are down")

        # Host 1, the one in use, answers again: it is up, and the lookup runs.
        self.namespace.silence(HOST1, False)
        self.namespace.silence(HOST2, False)
        self.replace_node_log(ip="192.0.2.44")
        again = self.request(lookup_reply_tail(ip="192.0.2.44"))
        self.assert_statuses(again, "正常", "掉线", HOST1)
        self.assertEqual(len(self.node_log.requests()), 1)

    def test_failover_to_host_2_still_queries_host_1(self):
        host2_log = self.start_node_log(host=HOST2, ip="192.0.2.2")
        self.namespace.silence(HOST1)

        fields = self.request(lookup_reply_tail())
        self.assert_statuses(fields, "掉线", "正常", HOST2)
        self.assertEqual(len(self.node_log.requests()), 1)
        self.assertEqual(host2_log.requests(), [])

        # Host 2 goes down while host 1 is back: over to host 1.
        self.namespace.silence(HOST1, False)
        self.namespace.silence(HOST2)
        fields = self.request(lookup_reply_tail())
        self.assert_statuses(fields, "正常", "掉线", HOST1)
        self.assertEqual(len(self.node_log.requests()), 2)
        self.assertEqual(host2_log.requests(), [])

    def test_reply_goes_to_the_client_that_asked(self):
        asking = self.client()
        self.wait_for_field("clientAddress", address_of(asking))
        other = self.client()
        self.wait_for_field("clientAddress", address_of(other))

        fields = self.request(lookup_reply_tail(), client=asking)
        self.assertEqual(fields["clientAddress"], address_of(asking))
        self.assertEqual(received_within(other, 0.3), b"")

        # The other one, still connected, is served in turn.
        self.request(lookup_reply_tail(), client=other)
        self.assertEqual(received_within(asking, 0.3), b"")

    def test_requester_that_leaves_before_the_reply(self):
        leaving = self.client()
        leaving.sendall(b"1")
        leaving.close()
        self.clients.remove(leaving)
        # Its cycle runs to the end; nothing is left to send to.
        deadline = time.monotonic() + 20
        while len(self.stand_in.commands()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        fields = self.program.fields()
        self.assertEqual(len(self.stand_in.commands()), 2)
        self.assertEqual(shown(fields["queryIp"]), NODE_IP)

        self.request(lookup_reply_tail())
        self.assertTrue(self.program.running())
        self.assertEqual(len(self.stand_in.commands()), 4)

    def test_each_data_arrival_is_one_cycle(self):
        client = self.client()
        self.request(lookup_reply_tail(), client=client, data=b"1")
        self.request(lookup_reply_tail(), client=client, data=b"\r\n")
        self.assertEqual(len(self.stand_in.commands()), 4)

        # Two pieces sent apart while a slow dial runs: two cycles in turn.
        self.stand_in.configure(delay_ms=600)
        self.stand_in.clear_log()
        client.sendall(b"first piece")
        deadline = time.monotonic() + 20
        while not self.stand_in.commands() and time.monotonic() < deadline:
            time.sleep(0.02)  # the hang-up is over, the dial runs
        client.sendall(b"second piece")
        tail = lookup_reply_tail()
        both = read_until(client, replies(tail, tail))
        print("    replies: " + shown(both), file=sys.stderr)
        self.assertRegex(both, re.compile(replies(tail, tail)), shown(both))
        self.assertEqual(received_within(client, 0.3), b"")
        self.assertEqual(len(self.stand_in.commands()), 4)
        self.assertEqual(len(self.node_log.requests()), 4)

    def test_client_that_sends_nothing_changes_only_address_and_time1(self):
        self.request(lookup_reply_tail())
        self.program.set_field("time1", "before")
        before = self.program.fields()
        runs_before = len(self.stand_in.commands())

        silent = self.client()
        after = self.wait_for_field("clientAddress", address_of(silent))
        self.assertEqual(after["clientAddress"], address_of(silent))
        self.assertRegex(shown(after["time1"]), DATE_TIME)
        changed = sorted(role for role in before if before[role] != after[role])
        self.assertEqual(changed, ["clientAddress", "time1"])
        self.assertEqual(received_within(silent, 0.5), b"", "no greeting")
        self.assertEqual(len(self.stand_in.commands()), runs_before)
        self.assertEqual(len(self.node_log.requests()), 1)

    def test_dialctl_reports_each_form(self):
        dialctl = os.path.join(paths.native_build, "dialctl")
        lookup = run(dialctl, HOST1, "--timeout", "30", check=False)
        printed = lookup.stdout.decode()
        print(printed.rstrip(), file=sys.stderr)
        self.assertEqual(lookup.returncode, 0, printed)
        self.assertIn("IP:      " + NODE_IP, printed)
        self.assertIn("region:  " + REPLY_REGION, printed)

        self.replace_node_log(mode="empty")
        timeout = run(dialctl, HOST1, "--timeout", "30", check=False)
        self.assertEqual(timeout.returncode, 2, timeout.stdout.decode())
        self.assertIn("查询超时2", timeout.stdout.decode())

        nobody = run(dialctl, HOST2, "--port", str(SERVICE_PORT + 1), "--timeout", "5",
                     check=False)
        self.assertEqual(nobody.returncode, 3)



if __name__ == "__main__":
    sys.exit(harness.main())
