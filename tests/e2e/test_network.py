"""Peer discovery and the transfer server, seen from the network.

Real pondix peers meet on a private bridge (netns.Lab.lan); fake peers
(fakepeer.py) speak the datagrams and requests byte for byte from namespaces
of their own on the same bridge. Peers are observed through the peer report,
which pondix prints at most every 5 s and only when the count changed.
"""

import itertools
import os
import random
import re
import signal
import socket
import struct
import threading
import time
import unittest

import fakepeer
from fakepeer import BYE, HELLO, REPLY, datagram
from netns import LabTestCase, scaled

STAMP = r"^\[\d\d:\d\d:\d\d\] "
REPORT = STAMP + "(\u25CB Waiting for peers\\.\\.\\.|\u25CF \\d+ online: .*)$"
WAITING = STAMP + "\u25CB Waiting for peers\\.\\.\\.$"
UDP_PORT = 7731
SO_RCVBUFFORCE = 33  # Linux; Python has no name for it

# Peer reports come every 5 s at most; a change shows at the next one.
REPORT_SLOT = 5.2
# Long enough to hold a report slot whatever its phase.
QUIET_WINDOW = 6.0
# A peer says hello at start and then about every 5.1 s.
ANNOUNCE_INTERVAL = 5.2


def online(*names):
    """The report line listing exactly names, in this order."""
    return STAMP + "\u25CF %d online: %s$" % (len(names), ", ".join(names))


def online_any_order(*names):
    """The report line listing exactly names, in any order."""
    orders = ["\u25CF %d online: %s" % (len(names), ", ".join(order))
              for order in itertools.permutations(names)]
    return STAMP + "(%s)$" % "|".join(orders)


class NetworkTestCase(LabTestCase):

    def start_peer(self, ns, name, *args, folder=None):
        return self.lab.pondix(ns, "--name", name, *args,
                               folder=self.lab.folder() if folder is None else folder,
                               label="pondix %s in %s" % (name, ns.name))

    def next_report(self, process, timeout):
        """The next peer report after the previous one taken (Process.expect)."""
        return process.expect(REPORT, timeout).group(0)

    def next_listing(self, process, timeout):
        """The next report that lists peers; Waiting lines before it are passed over."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.next_report(process, max(deadline - time.monotonic(), 0.01))
            if not re.search(WAITING, line):
                return line

    def assert_next_report(self, process, pattern, timeout):
        line = self.next_report(process, timeout)
        self.assertRegex(line, pattern, process.describe())
        return line

    def assert_no_report(self, process, seconds):
        """No peer report for seconds after the previous one taken."""
        try:
            line = self.next_report(process, seconds)
        except AssertionError:
            self.assertTrue(process.alive, process.describe())
            return
        self.fail("unexpected report %r\n%s" % (line, process.describe()))

    def stop_cleanly(self, process):
        self.assertEqual(process.stop(signal.SIGINT, scaled(2)), 0, process.describe())
        self.assertEqual(process.stray_stderr, b"", process.describe())

    def run_side_by_side(self, scenarios):
        """Runs each (name, function) on a thread of its own, each in a lan of
        its own, and reports each as a subtest once all have ended."""
        errors = {}

        def body(name, function):
            try:
                function()
            except BaseException as error:  # reported below, in the test's thread
                errors[name] = error

        threads = [threading.Thread(target=body, args=scenario, name=scenario[0])
                   for scenario in scenarios]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for name, _ in scenarios:
            with self.subTest(name):
                if name in errors:
                    raise errors[name]


class DiscoveryTest(NetworkTestCase):
    """Peers finding and losing each other, and what a pondix does with each
    datagram a fake peer sends it.

    Most scenarios wait for report slots or for a peer to expire, so they run
    side by side, each on a bridge of its own.
    """

    def test_discovery(self):
        self.run_side_by_side([
            ("three peers meet, then one says bye and one falls silent",
             self.scenario_three_peers),
            ("a silent peer is dropped after 15 s, not before", self.scenario_expiry),
            ("a hello is answered at the address and port it came from",
             self.scenario_hello_is_answered),
            ("datagrams that are not from a peer are ignored",
             self.scenario_datagrams_to_ignore),
            ("a bye counts only from the address of the peer it names",
             self.scenario_bye_from_the_peer_address_only),
            ("two peers of one name meet, each told apart by its address",
             self.scenario_namesakes),
            ("a peer that has said bye answers nothing more", self.scenario_quiet_after_bye),
            ("no answer to a hello crosses the bye", self.scenario_nothing_after_bye_under_load),
        ])

    def scenario_three_peers(self):
        a, b, c, watch = self.lab.lan(4)
        # Hears every broadcast on the bridge, so the test knows when a peer
        # last spoke.
        listener = fakepeer.DiscoverySocket(self.lab, watch, UDP_PORT)
        alpha = self.start_peer(a, "alpha")
        bravo = self.start_peer(b, "bravo")
        charlie = self.start_peer(c, "charlie")
        peers = {"alpha": alpha, "bravo": bravo, "charlie": charlie}
        for process in peers.values():
            process.wait_ready()
        for name, process in peers.items():
            others = [other for other in peers if other != name]
            # A hello sent before another peer's socket was open is made up
            # for by the next periodic one.
            process.expect(online_any_order(*others), scaled(2 * REPORT_SLOT + 3))

        # A stop right after charlie's periodic hello: silence alone would
        # take the others 15 s to notice, the bye a moment.
        listener.drain()
        heard = listener.wait_for(lambda d, source: source[0] == c.address and d.kind == HELLO,
                                  scaled(7))
        self.assertIsNotNone(heard, "no periodic hello from charlie")
        charlie.send_signal(signal.SIGINT)
        stopped = time.monotonic()
        # The hello and the bye each go to every broadcast address of the
        # peer (the limited one and its interface's), so a copy of the hello
        # may still be on its way: the first other datagram is the bye.
        bye = listener.wait_for(lambda d, source: source[0] == c.address and d.kind != HELLO,
                                scaled(2))
        self.assertIsNotNone(bye, "no bye from charlie\n" + charlie.describe())
        _, parsed, source, data = bye
        self.assertEqual((parsed.kind, parsed.name, parsed.tcp_port, source[1]),
                         (BYE, "charlie", 7732, UDP_PORT), data)
        self.assertEqual(data, datagram(BYE, "charlie", 7732, clock=parsed.clock,
                                        tail=fakepeer.run_tail(parsed.instance)))
        self.assertEqual(charlie.wait_exit(scaled(2)), 0, charlie.describe())
        for name, remaining in (("alpha", "bravo"), ("bravo", "alpha")):
            # At the next report slot, well before the 15 s of silence.
            self.assert_next_report(peers[name], online(remaining),
                                    stopped + scaled(REPORT_SLOT + 3) - time.monotonic())

        # Killed right after its periodic hello: no bye, so alpha drops it
        # only once it has been silent for 15 s.
        listener.drain()
        heard = listener.wait_for(lambda d, source: source[0] == b.address and d.kind == HELLO,
                                  scaled(7))
        self.assertIsNotNone(heard, "no periodic hello from bravo")
        # Its copies to the other broadcast addresses go out at once after it.
        time.sleep(0.1)
        listener.drain()
        bravo.send_signal(signal.SIGKILL)
        killed = time.monotonic()
        self.assertEqual(bravo.wait_exit(scaled(2)), -signal.SIGKILL)
        self.assert_next_report(alpha, WAITING, killed + scaled(22) - time.monotonic())
        silent_for = time.monotonic() - killed
        self.assertGreaterEqual(silent_for, 14.5,
                                "bravo dropped after %.1f s of silence\n%s" % (
                                    silent_for, alpha.describe()))
        self.assertIsNone(listener.wait_for(lambda d, source: source[0] == b.address, 0.1),
                          "a killed peer said something")
        self.stop_cleanly(alpha)

    def scenario_expiry(self):
        # Reports come only at slots 5 s apart, so the fake falls silent at a
        # moment chosen to put a slot shortly before its 15 s are up: a peer
        # dropped early shows at that slot, one dropped in time at the next.
        host, fake_ns = self.lab.lan(2)
        pondix = self.start_peer(host, "hall-pc")
        pondix.wait_ready()
        fake = fakepeer.DiscoverySocket(self.lab, fake_ns, UDP_PORT)
        self.assertIsNotNone(fake.join("fake", host.address, 7000, scaled(5)), pondix.describe())
        line = self.next_listing(pondix, scaled(REPORT_SLOT + 1))
        self.assertRegex(line, online("fake"), pondix.describe())
        slot = time.monotonic()  # the line came while the test waited for it
        time.sleep(0.65)  # the third slot from here is due about 14.5 s later
        fake.send(datagram(HELLO, "fake", 7000))
        last_heard = time.monotonic()
        self.assert_next_report(pondix, WAITING, last_heard + scaled(22) - time.monotonic())
        silent_for = time.monotonic() - last_heard
        self.assertGreaterEqual(silent_for, 14.8,
                                "dropped after %.2f s of silence (report slot %.2f s before "
                                "the last hello)\n%s" % (silent_for, last_heard - slot,
                                                         pondix.describe()))
        self.stop_cleanly(pondix)

    def check_datagram(self, arrival, kind, name, tcp_port, source):
        """arrival (fakepeer.DiscoverySocket.wait_for) is that datagram, fresh."""
        self.assertIsNotNone(arrival, "no datagram of type %d from %s" % (kind, name))
        _, parsed, came_from, data = arrival
        self.assertEqual(came_from, source)
        # The older layout, then the sender's run, which older peers pass over.
        self.assertNotEqual(parsed.instance, 0)
        self.assertEqual(data, datagram(kind, name, tcp_port, clock=parsed.clock,
                                        tail=fakepeer.run_tail(parsed.instance)))
        drift = abs(parsed.clock - fakepeer.now_days()) * 86400
        self.assertLess(drift, 5.0, "clock %r is %.1f s from now" % (parsed.clock, drift))

    def scenario_hello_is_answered(self):
        host, fake_ns = self.lab.lan(2)
        fake = fakepeer.DiscoverySocket(self.lab, fake_ns, UDP_PORT)
        other_port = fakepeer.DiscoverySocket(self.lab, fake_ns)
        pondix = self.start_peer(host, "hall-pc", "--tcp-port", "7900")
        pondix.wait_ready()
        from_pondix = (host.address, UDP_PORT)

        # Its hello at start, broadcast to every peer's discovery port (or, if
        # that one was lost, its first periodic one).
        self.check_datagram(fake.wait_for(lambda d, s: s == from_pondix and d.kind == HELLO,
                                          scaled(ANNOUNCE_INTERVAL + 2)),
                            HELLO, "hall-pc", 7900, from_pondix)

        fake.drain()
        fake.send(datagram(HELLO, "fake", 7000))
        self.check_datagram(fake.wait_for(lambda d, s: s == from_pondix and d.kind == REPLY,
                                          scaled(2)),
                            REPLY, "hall-pc", 7900, from_pondix)

        hellos = [
            ("a known peer's hello from another port", datagram(HELLO, "fake", 7000)),
            ("bytes after the name", datagram(HELLO, "with-tail", 7001, tail=b"\x00trailer")),
            ("own name in other letter case", datagram(HELLO, "HALL-PC", 7002)),
        ]
        for case, data in hellos:
            other_port.send(data, host.address)
            reply = other_port.wait_for(lambda d, s: s == from_pondix and d.kind == REPLY,
                                        scaled(2))
            self.assertIsNotNone(reply, "%s: no reply\n%s" % (case, pondix.describe()))
            self.check_datagram(reply, REPLY, "hall-pc", 7900, from_pondix)

        # The peers as first heard; the known one is not listed twice.
        wanted = online("fake", "with-tail", "HALL-PC")
        while True:
            line = self.next_report(pondix, scaled(2 * REPORT_SLOT + 1))
            if re.search(wanted, line):
                break
            self.assertRegex(line, "(Waiting|1 online: fake$|2 online: fake, with-tail$)",
                             pondix.describe())
        self.stop_cleanly(pondix)

    def scenario_datagrams_to_ignore(self):
        host, fake_ns = self.lab.lan(2)
        fake = fakepeer.DiscoverySocket(self.lab, fake_ns, UDP_PORT)
        pondix = self.start_peer(host, "hall-pc")
        pondix.wait_ready()
        from_pondix = (host.address, UDP_PORT)
        # A hello from it shows that its socket is open, and which run it is.
        first = fake.wait_for(lambda d, s: s == from_pondix and d.kind == HELLO,
                              scaled(ANNOUNCE_INTERVAL + 2))
        self.assertIsNotNone(first, pondix.describe())
        own_run = fakepeer.run_tail(first[1].instance)
        hello = datagram(HELLO, "", 7000)
        cases = [
            ("own run in a hello", datagram(HELLO, "hall-pc", 7000, tail=own_run)),
            ("own run in a reply", datagram(REPLY, "hall-pc", 7000, tail=own_run)),
            ("own run under another name", datagram(HELLO, "not-me", 7000, tail=own_run)),
            ("empty datagram", b""),
            ("one byte", hello[:1]),
            ("header one byte short", hello[:15]),
            ("wrong magic", datagram(HELLO, "bad-magic", magic=b"QZ4L")),
            ("magic in the other byte order", datagram(HELLO, "swapped", magic=b"K4ZQ")),
            ("type 0", datagram(0, "type-zero")),
            ("type 4", datagram(4, "type-four")),
            ("type 255", datagram(255, "type-ff")),
            ("name one byte longer than the data", datagram(HELLO, "cut-short", name_length=10)),
            ("name length 255, three bytes sent", datagram(HELLO, "big", name_length=255)),
            ("reply whose name runs past the data", datagram(REPLY, "cut-reply", name_length=20)),
        ]
        # Each case from a port of its own, then a hello from another: pondix
        # takes its datagrams in turn, so once that hello is answered the
        # case has been handled, and any answer to it is on its way there.
        marker = fakepeer.DiscoverySocket(self.lab, fake_ns)
        senders = []
        for case, data in cases:
            sender = fakepeer.DiscoverySocket(self.lab, fake_ns)
            sender.send(data, host.address)
            senders.append((case, sender))
            marker.send(datagram(HELLO, "fake", 7000), host.address)
            self.assertIsNotNone(
                marker.wait_for(lambda d, s: s == from_pondix and d.kind == REPLY, scaled(5)),
                "%s: no reply to the hello after it\n%s" % (case, pondix.describe()))
        time.sleep(0.2)  # for the receiving threads alone: every answer was sent before
        answered = [case for case, sender in senders
                    if sender.wait_for(lambda d, s: s == from_pondix, 0.01)]
        self.assertEqual(answered, [], pondix.describe())
        self.assertTrue(pondix.alive, pondix.describe())
        # The first report that lists anyone lists the fake alone.
        self.assertRegex(self.next_listing(pondix, scaled(REPORT_SLOT + 1)), online("fake"),
                         pondix.describe())
        self.stop_cleanly(pondix)

    def scenario_bye_from_the_peer_address_only(self):
        host, fake_ns, forger_ns = self.lab.lan(3)
        pondix = self.start_peer(host, "hall-pc")
        pondix.wait_ready()
        fake = fakepeer.DiscoverySocket(self.lab, fake_ns, UDP_PORT)
        forger = fakepeer.DiscoverySocket(self.lab, forger_ns, UDP_PORT)
        self.assertIsNotNone(fake.join("fake", host.address, 7000, scaled(5)), pondix.describe())
        self.assertRegex(self.next_listing(pondix, scaled(REPORT_SLOT + 1)), online("fake"),
                         pondix.describe())

        # Freshly heard, so that silence cannot end it while the test watches.
        fake.send(datagram(HELLO, "fake", 7000))
        forger.send(datagram(BYE, "fake", 7000))
        forger.send(datagram(BYE, "nobody", 7000))
        self.assert_no_report(pondix, QUIET_WINDOW)

        fake.send(datagram(HELLO, "fake", 7000))
        said_bye = time.monotonic()
        fake.send(datagram(BYE, "fake", 7000))
        self.assert_next_report(pondix, WAITING, scaled(REPORT_SLOT + 1.5))
        # Silence would have taken 15 s.
        self.assertLess(time.monotonic() - said_bye, 10.0)
        self.stop_cleanly(pondix)

    def scenario_namesakes(self):
        a, b, w = self.lab.lan(3)
        twins = [self.start_peer(a, "twin"), self.start_peer(b, "twin")]
        for twin in twins:
            twin.wait_ready()
        witness = self.start_peer(w, "witness")
        witness.wait_ready()
        def twin(ns):
            return re.escape("twin (%s)" % ns.address)
        listed = [(twins[0], (twin(b), "witness")), (twins[1], (twin(a), "witness")),
                  (witness, (twin(a), twin(b)))]
        for process, wanted in listed:
            process.wait_for_line(online_any_order(*wanted), scaled(3 * REPORT_SLOT + 1))
        for process, other in ((twins[0], b), (twins[1], a)):
            lines = [line for line in process.lines if "same name" in line]
            self.assertEqual(len(lines), 1, process.describe())
            self.assertTrue(lines[0].endswith(
                "another computer at %s uses the same name (twin): give one of them another "
                "with --name" % other.address), process.describe())
        for process in twins + [witness]:
            self.stop_cleanly(process)

    def scenario_quiet_after_bye(self):
        host, fake_ns = self.lab.lan(2)
        pondix = self.start_peer(host, "hall-pc")
        pondix.wait_ready()
        fake = fakepeer.DiscoverySocket(self.lab, fake_ns, UDP_PORT)
        from_pondix = (host.address, UDP_PORT)
        self.assertIsNotNone(fake.join("fake", host.address, 7000, scaled(5)), pondix.describe())
        pondix.send_signal(signal.SIGINT)
        bye = fake.wait_for(lambda d, s: s == from_pondix and d.kind == BYE, scaled(2))
        self.check_datagram(bye, BYE, "hall-pc", 7732, from_pondix)
        # A peer whose periodic hello crosses the bye must get no answer: it
        # would list the leaving peer again, for another 15 s.
        heard = []
        while pondix.alive and time.monotonic() < bye[0] + scaled(2):
            fake.send(datagram(HELLO, "fake", 7000), host.address)
            heard += [fakepeer.parse_datagram(data) for _, data, _ in fake.arrivals(0.05)]
        # Copies of the bye itself (one per broadcast address) may follow.
        heard = [parsed for parsed in heard if parsed is None or parsed.kind != BYE]
        self.assertEqual(heard, [], "datagrams after the bye\n" + pondix.describe())
        self.assertEqual(pondix.wait_exit(scaled(2)), 0, pondix.describe())

    def scenario_nothing_after_bye_under_load(self):
        host, fake_ns = self.lab.lan(2)
        fake = fakepeer.DiscoverySocket(self.lab, fake_ns, UDP_PORT)
        # Room for every reply to the flood, so that the bye is never dropped here.
        fake.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
        from_pondix = (host.address, UDP_PORT)
        # Hellos from new names (each a join to handle) arrive without a
        # pause while the peer stops, so that some are being answered just as
        # the bye goes out: no answer may follow the bye. The moment is
        # narrow, hence a few rounds.
        for round in range(8):
            pondix = self.start_peer(host, "hall-pc")
            pondix.wait_ready()
            self.assertIsNotNone(fake.join("fake", host.address, 7000, scaled(5)),
                                 pondix.describe())
            flooding = threading.Event()
            flooding.set()

            def flood():
                for count in itertools.count():
                    if not flooding.is_set():
                        return
                    fake.send(datagram(HELLO, "flood-%d" % count, 7000), host.address)
                    if count % 16 == 0:
                        time.sleep(0.0005)

            flooder = threading.Thread(target=flood, name="hello flood")
            flooder.start()
            try:
                time.sleep(0.3)
                fake.drain()
                pondix.send_signal(signal.SIGINT)
                exited = pondix.wait_exit(scaled(5))
                time.sleep(0.2)  # the last datagrams on their way
            finally:
                flooding.clear()
                flooder.join()
            kinds = [fakepeer.parse_datagram(data).kind
                     for _, data, source in fake.arrivals(0.1)
                     if source == from_pondix and fakepeer.parse_datagram(data)]
            self.assertIn(BYE, kinds, "round %d\n%s" % (round, pondix.describe()))
            # Copies of the bye itself (one per broadcast address) may follow.
            self.assertEqual([kind for kind in kinds[kinds.index(BYE) + 1:] if kind != BYE], [],
                             "round %d: datagrams after the bye\n%s" % (round, pondix.describe()))
            self.assertEqual(exited, 0, pondix.describe())


class TransferServerTest(NetworkTestCase):

    TCP_PORT = 7732

    def serve(self, folder, *args):
        """A pondix serving folder, and the namespace of a client beside it."""
        server_ns, client_ns = self.lab.lan(2)
        process = self.start_peer(server_ns, "server", *args, folder=folder)
        process.wait_ready()
        self.server = process
        self.server_ns = server_ns
        self.client_ns = client_ns
        return process

    def connect(self, timeout=None):
        return fakepeer.connect(self.lab, self.client_ns, self.server_ns.address, self.TCP_PORT,
                                scaled(3) if timeout is None else timeout)

    def ask(self, request, timeout=None, end_request=False):
        answer = fakepeer.exchange(self.connect(), request,
                                   scaled(3) if timeout is None else timeout, end_request)
        return answer

    def get(self, name):
        """The content served for name, or None for the no-such-file answer."""
        answer = self.ask(fakepeer.get_request(name))
        self.assertEqual(answer.ending, "closed", "%r: %r" % (name, answer))
        if answer.data == fakepeer.NO_SUCH_FILE:
            return None
        size, content = fakepeer.split_get_answer(answer.data)
        self.assertEqual(size, len(content), "%r: announced size and bytes sent differ" % name)
        return content

    def assert_still_serving(self, name, content):
        self.assertTrue(self.server.alive, self.server.describe())
        self.assertEqual(self.get(name), content, self.server.describe())
        entries = fakepeer.parse_file_list(self.ask(fakepeer.file_list_request()).data)
        self.assertIn(os.fsencode(name), [entry.name for entry in entries])

    def test_file_list(self):
        day = 86400
        files = {
            "a.txt": (b"alpha", 1700000000, 250000000),
            "empty.bin": (b"", 1600000000, 0),
            ".hidden": (b"h", 86399, 999999999),
            "notes..txt": (b"two dots", 1, 0),
            "sub/dir/deep.txt": (b"deep", 4102444800, 500000000),  # 2100-01-01
            "caf\u00e9.txt": (b"accent", 20000 * day, 0),
            # Another system's executable, and a folder named as this one's.
            "pondix.exe": (b"MZ", 1700000000, 0),
            "sub/pondix/kept.txt": (b"kept", 1700000000, 0),
        }
        big_size = 5 * 2 ** 30 + 3
        # The program's own files (its executable is "pondix" here), and a
        # name that is not UTF-8 (names are UTF-8 throughout the program).
        left_out = {"pondix": b"\x7fELF", "PONDIX": b"", "x.pondixtmp": b"part",
                    "cache.pondixtmp/inner.txt": b"inside", b"raw-\xff\xfe.bin": b"not UTF-8"}

        def make_full_folder():
            contents = {name: value[0] for name, value in files.items()}
            folder = self.lab.folder({**contents, **left_out}, dirs=("empty-dir", "sub/empty"))
            root = os.fsencode(folder)
            for name, (_, seconds, nanos) in files.items():
                stamp = seconds * 10 ** 9 + nanos
                os.utime(os.path.join(root, os.fsencode(name)), ns=(stamp, stamp))
            # Sparse: a size past 32 bits without the disk space.
            big = os.path.join(folder, "big.bin")
            with open(big, "wb") as handle:
                handle.truncate(big_size)
            os.utime(big, (1700000123, 1700000123))
            return folder

        # Times as Unix seconds with their part of a second.
        expected = [(os.fsencode(name), len(content), round(seconds + nanos / 10 ** 9, 3),
                     bytes(64))
                    for name, (content, seconds, nanos) in files.items()]
        expected.append((b"big.bin", big_size, 1700000123, bytes(64)))
        cases = [
            ("empty folder", self.lab.folder(dirs=("x", "y/z")), []),
            ("files of every kind", make_full_folder(), expected),
        ]
        for case, folder, wanted in cases:
            with self.subTest(case):
                self.serve(folder)
                answer = self.ask(fakepeer.file_list_request())
                self.assertEqual(answer.ending, "closed", answer)
                if not wanted:
                    self.assertEqual(answer.data, b"\x04\x00\x00\x00" + b"\x00" * 4)
                # Day counts back to Unix seconds, to the millisecond: fine
                # enough for the parts of a second listed, far coarser than
                # the rounding of a double.
                entries = sorted(
                    (entry.name, entry.size,
                     round(fakepeer.days_to_unix_seconds(entry.modified), 3), entry.hash)
                    for entry in fakepeer.parse_file_list(answer.data))
                self.assertEqual(entries, sorted(wanted))

    def file_folder(self):
        """A folder with files, things that are not files, and links out of it."""
        outside = self.lab.folder({"secret.txt": b"secret"})
        self.contents = {
            "a.txt": b"hello, pondix\n",
            "empty.bin": b"",
            "sub/dir/deep.txt": b"deep",
            "big.bin": random.Random(7).randbytes(3 * 65536 + 123),
            "caf\u00e9.txt": b"accent",
            "notes..txt": b"two dots",
        }
        folder = self.lab.folder(self.contents, dirs=("sub/empty-dir",))
        os.mkfifo(os.path.join(folder, "fifo"))
        os.symlink(os.path.join(outside, "secret.txt"), os.path.join(folder, "link-out"))
        os.symlink("a.txt", os.path.join(folder, "link-in"))
        os.symlink(outside, os.path.join(folder, "dir-link-out"))
        os.symlink("sub/dir", os.path.join(folder, "dir-link-in"))
        self.folder_path = folder
        return folder

    def test_get_file(self):
        self.serve(self.file_folder())
        c = self.contents
        cases = [
            ("plain file", "a.txt", c["a.txt"]),
            ("empty file", "empty.bin", b""),
            ("file in nested folders", "sub/dir/deep.txt", c["sub/dir/deep.txt"]),
            ("file of several pieces", "big.bin", c["big.bin"]),
            ("UTF-8 name", "caf\u00e9.txt", c["caf\u00e9.txt"]),
            ("missing file", "nope.txt", None),
            ("missing folder on the way", "nope/a.txt", None),
            ("file used as a folder", "a.txt/x", None),
            ("folder", "sub", None),
            ("empty folder", "sub/empty-dir", None),
            ("FIFO", "fifo", None),
            ("link to a file outside", "link-out", None),
            ("link to a file inside", "link-in", None),
            ("file behind a link to a folder outside", "dir-link-out/secret.txt", None),
            ("file behind a link to a folder inside", "dir-link-in/deep.txt", None),
            ("longest name taken", "x" * fakepeer.MAX_NAME_SIZE, None),
        ]
        for case, name, content in cases:
            with self.subTest(case):
                answer = self.ask(fakepeer.get_request(name))
                self.assertEqual(answer.ending, "closed", answer)
                if content is None:
                    self.assertEqual(answer.data, fakepeer.NO_SUCH_FILE)
                else:
                    self.assertEqual(answer.data, struct.pack("<q", len(content)) + content)
        self.assertTrue(self.server.alive, self.server.describe())

    def test_refused_requests_get_no_answer(self):
        self.serve(self.file_folder())
        get, deleted, clipboard = (fakepeer.get_request, fakepeer.deleted_request,
                                   fakepeer.clipboard_request)
        too_long = "x" * (fakepeer.MAX_NAME_SIZE + 1)
        cases = [
            ("command byte 0", b"\x00"),
            ("command byte 14", b"\x0e"),
            ("block digests, parent folder",
             b"\x0a" + get("../secret.txt")[1:] + struct.pack("<qq", 5, 0)),
            ("ranges, parent folder", b"\x0b" + get("../secret.txt")[1:] +
             struct.pack("<qqIqq", 5, 0, 1, 0, 5)),
            ("ranges, none", b"\x0b" + get("a.txt")[1:] + struct.pack("<qqI", 5, 0, 0)),
            ("batch of no files", b"\x06\x00\x00"),
            ("batch of 1025 files", b"\x06" + struct.pack("<H", 1025) + b"\x01\x00a" * 1025),
            ("batch with a parent folder", b"\x06\x02\x00" + get("a.txt")[1:] +
             get("../secret.txt")[1:]),
            ("rest of a file from before its start",
             b"\x07" + get("a.txt")[1:] + struct.pack("<qqq", -1, 5, 0)),
            ("rest of a file, parent folder",
             b"\x07" + get("../secret.txt")[1:] + struct.pack("<qqq", 0, 5, 0)),
            ("command byte 255, more after it", b"\xff" + b"\x01" * 100),
            ("get, name length 0", get("")),
            ("get, name one byte too long", get(too_long)),
            ("get, name length 65535, no name sent", get("", length=65535)),
            ("get, parent folder", get("../secret.txt")),
            ("get, parent folder inside the name", get("sub/../a.txt")),
            ("get, two dots in a file's own name", get("notes..txt")),
            ("get, absolute name", get("/etc/hostname")),
            ("get, absolute name of a file here", get(self.folder_path + "/a.txt")),
            ("get, empty component", get("sub//dir/deep.txt")),
            ("get, separator at the end", get("a.txt/")),
            ("get, NUL inside the name", get("a.txt\0.jpg")),
            ("get, NUL alone", get("\0")),
            ("delete notice from a stranger", deleted("a.txt")),
            ("delete notice, name length 0", deleted("")),
            ("delete notice, name one byte too long", deleted(too_long)),
            ("delete notice, parent folder", deleted("../secret.txt")),
            ("sync request", b"\x04"),
            ("clipboard from a stranger", clipboard("hello")),
            ("clipboard, length 0", clipboard("")),
            ("clipboard, length one past the limit",
             clipboard("", length=fakepeer.MAX_PAYLOAD_SIZE + 1)),
            ("clipboard, largest length field", clipboard("", length=0xFFFFFFFF)),
        ]
        for case, request in cases:
            with self.subTest(case):
                answer = self.ask(request)
                self.assertTrue(answer.closed, answer)
                self.assertEqual(answer.data, b"", answer)
        self.assertEqual(self.get("a.txt"), self.contents["a.txt"])  # the notice changed nothing
        self.assert_still_serving("sub/dir/deep.txt", self.contents["sub/dir/deep.txt"])

    def test_silent_and_unfinished_requests_do_not_hold_up_others(self):
        self.serve(self.file_folder())
        opened = time.monotonic()
        silent = [self.connect() for _ in range(10)]
        unfinished_requests = [
            b"",
            b"\x02",
            b"\x02\x05",
            b"\x02\x05\x00ab",
            b"\x03\x05\x00a",
            b"\x05\x10\x00",
            b"\x05\x10\x00\x00\x00abc",
        ]
        unfinished = []
        for request in unfinished_requests:
            sock = self.connect()
            sock.sendall(request)
            unfinished.append(sock)
        self.assertEqual(self.get("big.bin"), self.contents["big.bin"])
        self.assert_still_serving("a.txt", self.contents["a.txt"])

        # The server gives up on each of them after its 30 s receive time-out.
        endings = {}

        def watch(index, sock):
            answer = fakepeer.read_answer(sock, opened + scaled(36) - time.monotonic())
            endings[index] = (answer, time.monotonic() - opened)

        watchers = [threading.Thread(target=watch, args=item)
                    for item in enumerate(silent + unfinished)]
        for watcher in watchers:
            watcher.start()
        for watcher in watchers:
            watcher.join()
        requests = [b"(silent)"] * len(silent) + unfinished_requests
        for index, request in enumerate(requests):
            with self.subTest(request=request):
                answer, after = endings[index]
                self.assertTrue(answer.closed, answer)
                self.assertEqual(answer.data, b"")
                self.assertGreaterEqual(after, 29.0, "dropped after %.1f s" % after)
        self.assert_still_serving("a.txt", self.contents["a.txt"])

    def test_random_bytes_do_not_bring_it_down(self):
        self.serve(self.file_folder())
        seed = 20240611
        rng = random.Random(seed)
        for index in range(80):
            # Mostly real command bytes, so that the random part reaches the
            # request readers.
            command = rng.choice([0, 1, 2, 2, 3, 3, 4, 5, 5, 6, rng.randrange(256)])
            noise = rng.randbytes(rng.choice([0, 1, 2, 3, 5, 40, 700, 5000]))
            request = bytes([command]) + noise
            with self.subTest(index=index, seed=seed, request=request[:16]):
                answer = self.ask(request, end_request=True)
                self.assertTrue(answer.closed, answer)
        for length in (1 << 20, 4 << 20):
            answer = self.ask(rng.randbytes(length), end_request=True)
            self.assertTrue(answer.closed, answer)
        self.assert_still_serving("a.txt", self.contents["a.txt"])
        self.assertEqual(self.server.stray_stderr, b"", self.server.describe())


if __name__ == "__main__":
    unittest.main()
