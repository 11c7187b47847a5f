"""Private groups: peers that share a key sync, and nobody else on the wire
sees, reads or joins them.

Four peers on one bridge: two of one group, one of another group, and one
in the open mode. A packet socket in the bridge's namespace records every
frame on the way, and the synced file's bytes and name must not be in it.
"""

import hashlib
import hmac
import os
import random
import re
import socket
import threading
import time
import unittest

import fakepeer
import test_sync
from netns import scaled
from test_sync import JOIN_TIME, STAMP, joined, write_file

OTHER_KEY = STAMP + "\u26A0 a peer at %s uses another key$"
PRIVATE_LINE = re.compile("^\u2301 Private group, key ([0-9a-f]{8})$")
ETH_P_ALL = 0x0003
# A peer announces itself about every 5 s: after this long, each has heard
# every other several times over.
QUIET_TIME = 12


OFF_CLOCK = (STAMP + "\u26A0 a peer at %s is (\\d+) s (ahead|behind) of our clock \\(limit 60 s\\): "
             "its datagrams are dropped$")
PRIVATE_MAGIC = b"QZ4P"


def datagram_key(passphrase):
    """The group's datagram key, derived here apart from pondix: scrypt,
    then HKDF-SHA256 (RFC 5869) written out."""
    master = hashlib.scrypt(passphrase.encode(), salt=b"pondix group key v1", n=1 << 15, r=8,
                            p=1, maxmem=64 << 20, dklen=32)
    pseudo = hmac.new(b"\0" * 32, master, hashlib.sha256).digest()
    return hmac.new(pseudo, b"pondix datagrams\x01", hashlib.sha256).digest()


def sealed(key, kind, name, clock, tcp_port=7732):
    body = fakepeer.datagram(kind, name, tcp_port, clock=clock, magic=PRIVATE_MAGIC)
    return body + hmac.new(key, body, hashlib.sha256).digest()[:16]


def any_joined():
    return STAMP + "\u25CF [^ ]+ \\([0-9.]+\\)$"


def key_fingerprint(process):
    process.wait_ready()
    for line in process.lines:
        match = PRIVATE_LINE.match(line)
        if match:
            return match.group(1)
    return None


class BridgeCapture:
    """Every frame that crosses the bridge namespace's links, kept in memory."""

    def __init__(self, lab):
        self.sock = lab.socket_in(lab.bridge, socket.AF_PACKET, socket.SOCK_RAW,
                                  socket.htons(ETH_P_ALL))
        self.sock.settimeout(0.2)
        self.frames = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True, name="bridge capture")
        self.thread.start()

    def _read(self):
        while not self.stopping.is_set():
            try:
                self.frames.append(self.sock.recv(65536))
            except socket.timeout:
                continue
            except OSError:
                return

    def stop(self):
        self.stopping.set()
        self.thread.join()
        return b"".join(self.frames)


def start_keyed(case, ns, name, folder, *args, env=None, **kwargs):
    """A peer started with extra arguments; PONDIX_KEY only when env gives it."""
    full_env = {"PONDIX_KEY": None}
    full_env.update(env or {})
    process = case.lab.pondix(ns, "--name", name, *args, folder=folder, env=full_env,
                              label="pondix %s in %s" % (name, ns.name), **kwargs)
    process.peer_name = name
    case.processes.append(process)
    return process


class PrivateGroupTest(test_sync.SyncTestCase):

    def test_group_syncs_and_strangers_see_nothing(self):
        ns_a, ns_b, ns_c, ns_d = self.lab.lan(4)
        capture = BridgeCapture(self.lab)
        self.addCleanup(capture.stop)
        hour_ago = int(time.time()) - 3600
        secret_name = "plans-of-the-group-7f3a.txt"
        secret = random.Random(11).randbytes(200000)
        dir_a = self.lab.folder()
        dir_b = self.lab.folder()
        dir_c = self.lab.folder({"other-group.txt": b"c\n"})
        dir_d = self.lab.folder({"open-peer.txt": b"d\n"})
        write_file(dir_a, secret_name, secret, hour_ago)
        write_file(dir_b, "sub/from-b.txt", b"b" * 3000, hour_ago + 5)
        key_file = os.path.join(self.lab.temp_dir(), "group.key")
        with open(key_file, "w") as handle:
            handle.write("blue heron at dawn\n")

        # One from the environment, one from a key file: the same key.
        peer_a = start_keyed(self, ns_a, "alpha", dir_a, env={"PONDIX_KEY": "blue heron at dawn"})
        peer_b = start_keyed(self, ns_b, "bravo", dir_b, "--key-file", key_file)
        peer_c = start_keyed(self, ns_c, "charlie", dir_c, env={"PONDIX_KEY": "grey heron at dusk"})
        peer_d = start_keyed(self, ns_d, "delta", dir_d)

        # The same key shows the same fingerprint; another key another one.
        fingerprints = [key_fingerprint(p) for p in (peer_a, peer_b, peer_c, peer_d)]
        self.assertIsNotNone(fingerprints[0], peer_a.describe())
        self.assertEqual(fingerprints[0], fingerprints[1])
        self.assertNotEqual(fingerprints[0], fingerprints[2])
        self.assertIsNone(fingerprints[3], "the open peer shows no group")
        for process in (peer_a, peer_b, peer_c):
            self.assertNotIn(b"heron", process.output + process.stderr, "the key is never shown")

        self.wait_all_joined([(peer_a, ns_a), (peer_b, ns_b)])
        self.converge([dir_a, dir_b], lambda f: len(f) == 2, what="the group's join pull")
        write_file(dir_b, "later.txt", b"written after the join\n")
        self.converge([dir_a, dir_b], lambda f: "later.txt" in f, scaled(30),
                      "a change inside the group")

        # The stranger with another key says so once per address, and so do
        # the group's peers of it; nobody joins across groups or modes.
        peer_a.wait_for_line(OTHER_KEY % re.escape(ns_c.address), scaled(JOIN_TIME))
        peer_b.wait_for_line(OTHER_KEY % re.escape(ns_c.address), scaled(JOIN_TIME))
        for ns in (ns_a, ns_b):
            peer_c.wait_for_line(OTHER_KEY % re.escape(ns.address), scaled(JOIN_TIME))
        time.sleep(scaled(QUIET_TIME))
        for process, ns_list in ((peer_a, [ns_c]), (peer_b, [ns_c]), (peer_c, [ns_a, ns_b])):
            for ns in ns_list:
                lines = [l for l in process.lines if re.match(OTHER_KEY % re.escape(ns.address), l)]
                self.assertEqual(len(lines), 1, process.describe())
        for process in (peer_a, peer_b):
            joins = [l for l in process.lines if re.match(any_joined(), l)]
            self.assertEqual(len(joins), 1, process.describe())
        for process in (peer_c, peer_d):
            self.assertFalse([l for l in process.lines if re.match(any_joined(), l)],
                             process.describe())
        self.assertFalse([l for l in peer_d.lines if "another key" in l], peer_d.describe())
        self.assertEqual(sorted(self.disk.files(dir_c)), ["other-group.txt"])
        self.assertEqual(sorted(self.disk.files(dir_d)), ["open-peer.txt"])
        self.assertEqual(sorted(self.disk.files(dir_a)),
                         sorted([secret_name, "sub/from-b.txt", "later.txt"]))

        wire = capture.stop()
        # The capture did see the group at work: its sealed datagrams and far
        # more bytes than the file itself.
        self.assertIn(b"QZ4P", wire)
        self.assertGreater(len(wire), len(secret))
        self.assertNotIn(secret_name.encode(), wire)
        self.assertNotIn(b"from-b.txt", wire)
        self.assertNotIn(b"written after the join", wire)
        for offset in range(0, len(secret) - 32, 20000):
            self.assertNotIn(secret[offset:offset + 32], wire, "file bytes at %d" % offset)
        for process in (peer_a, peer_b, peer_c, peer_d):
            self.assertTrue(process.alive, process.describe())
        self.stop_cleanly(peer_a)


class SealedDatagramTest(test_sync.SyncTestCase):
    """A fake member of the group, with the key derived apart: its hellos
    are taken when fresh, and a clock a minute off is named, once."""

    def test_fresh_hellos_join_old_ones_are_named(self):
        host, fake_ns = self.lab.lan(2)
        key = datagram_key("amber lantern")
        peer = start_keyed(self, host, "hall-pc", self.lab.folder(),
                           env={"PONDIX_KEY": "amber lantern"})
        peer.wait_ready()
        fake = fakepeer.DiscoverySocket(self.lab, fake_ns, test_sync.UDP_PORT)
        old = fakepeer.now_days() - 125 / 86400.0
        for _ in range(3):
            fake.send(sealed(key, fakepeer.HELLO, "stale", old), host.address)
            time.sleep(0.2)
        match = peer.wait_for_line(OFF_CLOCK % re.escape(fake_ns.address), scaled(5))
        seconds, direction = match.groups()
        self.assertEqual(direction, "behind", match.group(0))
        self.assertTrue(123 <= int(seconds) <= 128, match.group(0))
        # A fresh hello sealed with the key derived here is taken.
        fake.drain()
        fake.send(sealed(key, fakepeer.HELLO, "fresh", fakepeer.now_days()), host.address)
        # One thread takes the datagrams in turn and says both kinds of
        # line: once the fresh one has joined, every stale one is behind us.
        peer.wait_for_line(joined("fresh", fake_ns.address), scaled(5))
        self.assertEqual(len([l for l in peer.lines
                              if re.match(OFF_CLOCK % re.escape(fake_ns.address), l)]), 1,
                         peer.describe())
        self.assertFalse([l for l in peer.lines if "stale" in l], peer.describe())


class ReplayTest(test_sync.SyncTestCase):
    """A host without the key plays alpha's sealed hellos back to bravo from
    its own address, many times a second, inside the clock window."""

    def test_replayed_hellos_do_not_move_a_member(self):
        ns_a, ns_b, ns_m = self.lab.lan(3)
        hour_ago = int(time.time()) - 3600
        dir_a = self.lab.folder()
        dir_b = self.lab.folder()
        write_file(dir_a, "doomed.txt", b"to be deleted\n", hour_ago)
        env = {"PONDIX_KEY": "copper kettle"}
        peer_a = start_keyed(self, ns_a, "alpha", dir_a, env=env)
        peer_b = start_keyed(self, ns_b, "bravo", dir_b, env=env)
        self.wait_all_joined([(peer_a, ns_a), (peer_b, ns_b)])
        self.converge([dir_a, dir_b], lambda f: "doomed.txt" in f, what="the join pull")

        listener = fakepeer.DiscoverySocket(self.lab, ns_m, test_sync.UDP_PORT)
        captured = []
        replays = [0]
        stop = threading.Event()

        def replay():
            while not stop.is_set() and not self.lab.closing.is_set():
                for _, data, source in listener.arrivals(0.05):
                    if source[0] == ns_a.address and data[:4] == PRIVATE_MAGIC:
                        captured.append(data)
                for data in captured[-5:]:
                    listener.send(data, ns_b.address, test_sync.UDP_PORT)
                    replays[0] += 1

        thread = threading.Thread(target=replay, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)
        self.wait_until(lambda: len(captured) >= 2 and replays[0] > 100, scaled(20),
                        "alpha's hellos captured and played back")

        # The group goes on: a new file and a deletion reach bravo.
        write_file(dir_a, "after-replay.txt", b"made while replays fly\n")
        os.remove(os.path.join(dir_a, "doomed.txt"))
        self.converge([dir_a, dir_b],
                      lambda f: "after-replay.txt" in f and "doomed.txt" not in f,
                      scaled(QUIET_TIME), "a change and a deletion despite the replays")
        stop.set()
        thread.join()
        for process in (peer_a, peer_b):
            self.assertFalse([l for l in process.lines if ns_m.address in l], process.describe())
            self.assertTrue(process.alive, process.describe())
        self.stop_cleanly(peer_a)


if __name__ == "__main__":
    unittest.main()
