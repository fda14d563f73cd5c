#!/usr/bin/env python3
"""The TCP service under abuse: crowds of idle connections, big and
fragmented payloads, clients that vanish mid-cycle and a client that never
reads. Through all of it the service stays up and every cycle gets exactly
one reply, to the client that asked. Under Wine in a namespace of the test's
own (see harness.py); the stand-in dials take 0 ms.

    tcp_abuse_e2e_test.py --win32-build DIR --native-build DIR [unittest args]
"""

import fcntl
import select
import socket
import struct
import sys
import termios
import time

import harness
from harness import address_of, connect, count_replies, lookup_reply_tail


def collect(clients, busy, quiet=2.0, limit=120.0):
    """Reads what the clients get until neither they nor busy() have changed
    for `quiet` seconds. Returns the bytes by client; a client that the
    service closed or reset reads as ending there."""
    received = {client: b"" for client in clients}
    open_ones = list(clients)
    last_change, last_busy = time.monotonic(), busy()
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        readable = []
        if open_ones:
            readable = select.select(open_ones, [], [], 0.2)[0]
        else:
            time.sleep(0.2)
        for client in readable:
            try:
                chunk = client.recv(1 << 20)
            except ConnectionResetError:
                chunk = b""
            if chunk:
                received[client] += chunk
            else:
                open_ones.remove(client)
            last_change = time.monotonic()
        now_busy = busy()
        if now_busy != last_busy:
            last_busy, last_change = now_busy, time.monotonic()
        if time.monotonic() - last_change > quiet:
            break
    return received


class TcpAbuse(harness.ServiceTestCase):
    dial_delay_ms = 0

    def tracked(self, client):
        self.clients.append(client)
        return client

    def assert_one_reply_per_cycle(self, received, cycles_before, client):
        cycles = self.cycles() - cycles_before
        count, whole = count_replies(received[client], lookup_reply_tail())
        print("    %d cycles, %d replies, %d bytes" % (cycles, count, len(received[client])),
              file=sys.stderr)
        self.assertTrue(whole, "only whole replies: %r" % received[client][:200])
        self.assertGreaterEqual(cycles, 1)
        self.assertEqual(count, cycles)
        for other, data in received.items():
            if other is not client:
                self.assertEqual(data, b"", "a reply to a client that did not ask")

    def test_a_thousand_idle_connections_then_requests_are_served(self):
        idle = [self.tracked(connect()) for _ in range(1000)]
        self.wait_for_field("clientAddress", address_of(idle[-1]), limit=60)

        self.request(lookup_reply_tail(), client=idle[0])
        self.request(lookup_reply_tail())
        self.assertEqual(self.cycles(), 2)
        readable = select.select(idle[1:], [], [], 0.3)[0]
        self.assertEqual(readable, [], "idle clients get nothing")
        self.assertTrue(self.program.running())

    def test_a_megabyte_in_one_go_and_a_thousand_single_bytes(self):
        cases = [
            # name, how the bytes go out, fewest cycles
            ("1 MiB in one send", lambda client: client.sendall(b"x" * (1 << 20)), 1),
            # One arrival takes at most 1 MiB; the rest makes further ones.
            ("3 MiB in one send", lambda client: client.sendall(b"x" * (3 << 20)), 3),
            ("1000 one-byte sends", lambda client: [client.send(b"1") for _ in range(1000)], 1),
        ]
        bystander = self.client()
        for name, send, fewest_cycles in cases:
            with self.subTest(name):
                client = self.client()
                client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                before = self.cycles()
                send(client)
                received = collect([client, bystander], self.cycles)
                self.assert_one_reply_per_cycle(received, before, client)
                self.assertGreaterEqual(self.cycles() - before, fewest_cycles)
        self.request(lookup_reply_tail())

    def test_clients_that_leave_in_the_middle_of_a_cycle(self):
        def reset(client):
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()

        cases = [
            # name, how the requester leaves, whether it still wants its reply
            ("close", lambda client: client.close(), False),
            ("reset", reset, False),
            ("half-close, still reading", lambda client: client.shutdown(socket.SHUT_WR), True),
        ]
        for name, leave, still_reading in cases:
            with self.subTest(name):
                leaver = self.client()
                stayer = self.client()
                before = self.cycles()
                leaver.sendall(b"1")
                # The hang-up is over and the dial runs: mid-cycle. Another
                # request queues up behind it.
                hang_ups = len(self.stand_in.commands()) + 1
                deadline = time.monotonic() + 20
                while len(self.stand_in.commands()) < hang_ups and time.monotonic() < deadline:
                    time.sleep(0.01)
                stayer.sendall(b"1")
                leave(leaver)
                watched = [stayer, leaver] if still_reading else [stayer]
                received = collect(watched, self.cycles)
                self.assertEqual(self.cycles() - before, 2)
                self.assertEqual(count_replies(received[stayer], lookup_reply_tail()), (1, True))
                if still_reading:
                    self.assertEqual(count_replies(received[leaver], lookup_reply_tail()), (1, True))
                if leaver in self.clients and not still_reading:
                    self.clients.remove(leaver)

        # A reset that comes with the request itself: whether a cycle runs for
        # it is up to the network, but the next one is served as ever.
        quick = socket.create_connection((harness.HOST1, harness.SERVICE_PORT), timeout=5)
        quick.sendall(b"1")
        reset(quick)
        self.request(lookup_reply_tail())
        self.assertTrue(self.program.running())

    def test_client_that_never_reads(self):
        # Replies of some 10 kB each (a longer text makes the window's own
        # edit controls the slow part), so a few fill what the sockets hold.
        big_ip = "1" * 10000
        self.replace_node_log(ip=big_ip)
        tail = lookup_reply_tail(ip=big_ip)
        hog = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        hog.connect((harness.HOST1, harness.SERVICE_PORT))
        self.tracked(hog)

        rounds = 12
        for round_number in range(rounds):
            hog.send(b"1")
            self.wait_for_cycles(self.cycles() + 1)
            if round_number % 4 == 3:
                # The window answers and others are served all the while.
                started = time.monotonic()
                self.program.fields()
                self.assertLess(time.monotonic() - started, 5.0)
                self.request(tail)
        waiting = struct.unpack("i", fcntl.ioctl(hog, termios.FIONREAD, b"\0" * 4))[0]

        hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        received = collect([hog], self.cycles, quiet=3.0)[hog]
        print("    %d bytes waited at the client; it read %d in all" % (waiting, len(received)),
              file=sys.stderr)
        self.assertLess(waiting, len(received) // 2, "the replies piled up in the service")
        self.assertEqual(count_replies(received, tail), (rounds, True))
        self.assertTrue(self.program.running())

if __name__ == "__main__":
    sys.exit(harness.main())
