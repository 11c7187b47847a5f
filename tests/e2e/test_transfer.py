"""Moving many files and large ones between peers: small files in batches
down one connection, a large download that breaks going on where it stopped,
and peers of an older version that know only the first five commands.

Every peer runs in a namespace of its own on one private bridge; the fake
peers are test_sync's FakeServer with a discovery socket.
"""

import os
import random
import signal
import subprocess
import time

import fakepeer
from netns import scaled
from test_sync import (CMD_GET_FILE_FROM, CMD_GET_FILE_REST, CMD_GET_FILES, JOIN_TIME, SYNC_TIME, UDP_PORT, Disk,
                       FakeServer, SyncTestCase, download_line, joined, read_file, write_file)

RESULT_LINE = r"^\[\d\d:\d\d:\d\d\] \u2713 %d received, 0 sent$"


def part_files(folder):
    """The part files a broken large download keeps: (name, size)."""
    return [(name, os.path.getsize(os.path.join(folder, name)))
            for name in Disk.temp_files(folder) if os.path.isfile(os.path.join(folder, name))]


class ManyFilesTest(SyncTestCase):

    def test_joining_peer_pulls_many_small_files_and_a_large_one(self):
        a_ns, b_ns = self.lab.lan(2)
        rng = random.Random(8)
        a_dir = self.lab.folder()
        b_dir = self.lab.folder()
        base = int(time.time()) - 7200
        for i in range(2000):
            write_file(a_dir, "d%02d/f%04d.bin" % (i % 20, i), rng.randbytes(rng.randrange(0, 6000)),
                       base + i)
        write_file(a_dir, "large/big.bin", rng.randbytes(24 * 1024 * 1024), base)

        a = self.start_peer(a_ns, "alpha", a_dir)
        a.wait_ready()
        b = self.start_peer(b_ns, "beta", b_dir)
        b.wait_ready()
        b.wait_for_line(RESULT_LINE % 2001, scaled(SYNC_TIME))
        files = self.converge([a_dir, b_dir], lambda f: len(f) == 2001, what="all 2,001 files")
        self.assertEqual(files["d07/f0007.bin"][1], base + 7)
        self.assert_no_temp_files([a_dir, b_dir])
        for process in (a, b):
            self.stop_cleanly(process)


class ResumeTest(SyncTestCase):

    FAKE_PORT = 7800

    def test_download_killed_at_half_goes_on_from_there(self):
        host_ns, fake_ns = self.lab.lan(2)
        content = random.Random(5).randbytes(24 * 1024 * 1024)
        half = len(content) // 2
        folder = self.lab.folder()
        entries = [("big.bin", len(content), fakepeer.now_days())]
        server = FakeServer(self.lab, fake_ns, self.FAKE_PORT, entries, {"big.bin": content},
                            stall={"big.bin": half}, resume=True)
        fake = fakepeer.DiscoverySocket(self.lab, fake_ns, UDP_PORT)

        pondix = self.start_peer(host_ns, "host", folder)
        pondix.wait_ready()
        self.assertIsNotNone(fake.join("sender", host_ns.address, self.FAKE_PORT, scaled(5)),
                             pondix.describe())
        self.wait_until(lambda: [size for _, size in part_files(folder)] == [half],
                        scaled(15), "half of the file in its part")
        pondix.send_signal(signal.SIGKILL)
        self.assertEqual(pondix.wait_exit(scaled(5)), -signal.SIGKILL)
        self.processes.remove(pondix)
        self.assertFalse(os.path.exists(os.path.join(folder, "big.bin")))
        self.assertEqual([size for _, size in part_files(folder)], [half])

        server.release()
        again = self.start_peer(host_ns, "host", folder)
        again.wait_ready()
        self.assertIsNotNone(fake.join("sender", host_ns.address, self.FAKE_PORT, scaled(5)),
                             again.describe())
        again.wait_for_line(download_line("big.bin"), scaled(30))
        self.assertEqual(read_file(folder, "big.bin"), content)
        # Asked for by its version both times; only the missing half
        # travelled the second time.
        self.assertEqual(server.offsets, [(b"big.bin", 0), (b"big.bin", half)])
        self.assertEqual(server.requested(fakepeer.CMD_GET_FILE), [])
        self.assertEqual(Disk.temp_files(folder), [])
        self.stop_cleanly(again)


class RewrittenInPlaceTest(SyncTestCase):
    """Two real peers; the link toward the receiver is shaped so that its
    download takes seconds and can be broken off in the middle."""

    def shape(self, port, *args):
        subprocess.run(self.lab.bridge.command(["tc", "qdisc"] + list(args) + ["dev", port, "root"] +
                                               (["tbf", "rate", "40mbit", "burst", "64kb",
                                                 "latency", "400ms"] if args[0] == "add" else [])),
                       check=True, stdin=subprocess.DEVNULL)

    def test_part_of_a_file_rewritten_with_the_same_size_and_time_is_not_continued(self):
        a_ns, b_ns = self.lab.lan(2)
        self.shape("v2", "add")
        rng = random.Random(9)
        old = rng.randbytes(48 * 1024 * 1024)
        hour_ago = int(time.time()) - 3600
        a_dir, b_dir = self.lab.folder(), self.lab.folder()
        write_file(a_dir, "disk.img", old, hour_ago)

        a = self.start_peer(a_ns, "alpha", a_dir)
        a.wait_ready()
        b = self.start_peer(b_ns, "bravo", b_dir)
        self.wait_until(lambda: any(size >= len(old) // 4 for _, size in part_files(b_dir)),
                        scaled(30), "a quarter of the file in its part")
        b.send_signal(signal.SIGKILL)
        self.assertEqual(b.wait_exit(scaled(5)), -signal.SIGKILL)
        self.processes.remove(b)
        held = max(size for _, size in part_files(b_dir))

        # An image rewritten in place: the same size, its time put back.
        new = rng.randbytes(len(old))
        with open(os.path.join(a_dir, "disk.img"), "r+b") as handle:
            handle.write(new)
        os.utime(os.path.join(a_dir, "disk.img"), (hour_ago, hour_ago))
        time.sleep(1.5)  # alpha looks the file over again
        self.shape("v2", "del")

        again = self.start_peer(b_ns, "bravo", b_dir)
        again.wait_for_line(download_line("disk.img"), scaled(SYNC_TIME))
        got = read_file(b_dir, "disk.img")
        self.assertEqual(len(got), len(new))
        self.assertTrue(got == new, "a mixed file: %d bytes of the old beginning kept"
                        % (held if got[:held] == old[:held] else 0))
        self.assertEqual(os.stat(os.path.join(b_dir, "disk.img")).st_mtime_ns // 10**9, hour_ago)
        self.assertEqual(Disk.temp_files(b_dir), [])
        for process in (a, again):
            self.stop_cleanly(process)


class FullDiskTest(SyncTestCase):

    def test_full_disk_names_the_file_and_what_it_needs(self):
        a_ns, b_ns = self.lab.lan(2)
        a_dir, b_dir = self.lab.folder(), self.lab.folder()
        write_file(a_dir, "big.bin", random.Random(3).randbytes(6 * 1024 * 1024),
                   int(time.time()) - 3600)
        a = self.start_peer(a_ns, "alpha", a_dir)
        a.wait_ready()
        # The receiver's folder is a 4 MiB disk of its own, seen by it alone.
        b = self.start_peer(b_ns, "bravo", b_dir, wrapper=[
            "unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs -o size=4m tmpfs "$1" && shift && exec "$@"', "sh", b_dir])
        b.wait_for_line(r"\bbig\.bin: no space left on the disk \(6\.0 MB needed\)$",
                               scaled(SYNC_TIME))
        self.assertFalse([l for l in b.lines if "pondixtmp" in l], b.describe())
        for process in (a, b):
            self.stop_cleanly(process)


class OlderPeerTest(SyncTestCase):
    """A peer that knows only the first five commands."""

    FAKE_PORT = 7800

    def test_peer_with_five_commands_serves_and_is_served(self):
        host_ns, fake_ns = self.lab.lan(2)
        rng = random.Random(6)
        contents = {"s/f%03d.txt" % i: rng.randbytes(rng.randrange(1, 3000)) for i in range(300)}
        contents["big.bin"] = rng.randbytes(9 * 1024 * 1024)
        entries = [(name, len(data), fakepeer.now_days()) for name, data in contents.items()]
        server = FakeServer(self.lab, fake_ns, self.FAKE_PORT, entries, contents)
        fake = fakepeer.DiscoverySocket(self.lab, fake_ns, UDP_PORT)
        folder = self.lab.folder()
        write_file(folder, "mine.txt", b"served to the old peer\n")

        pondix = self.start_peer(host_ns, "host", folder)
        pondix.wait_ready()
        self.assertIsNotNone(fake.join("old", host_ns.address, self.FAKE_PORT, scaled(5)),
                             pondix.describe())
        pondix.wait_for_line(RESULT_LINE % 301, scaled(SYNC_TIME))
        for name, data in contents.items():
            self.assertEqual(read_file(folder, name), data, name)
        # Each newer command was tried once; everything then came by command 2.
        self.assertEqual(len(server.requested(CMD_GET_FILES)), 1)
        self.assertLessEqual(len(server.requested(CMD_GET_FILE_REST)), 1)
        self.assertEqual(server.requested(CMD_GET_FILE_FROM), [])
        self.assertEqual(sorted(server.requested(fakepeer.CMD_GET_FILE)),
                         sorted(name.encode() for name in contents))

        # And it is served as before: the list, then a file.
        sock = fakepeer.connect(self.lab, fake_ns, host_ns.address, 7732, scaled(5))
        listing = fakepeer.parse_file_list(
            fakepeer.exchange(sock, fakepeer.file_list_request(), scaled(5)).data)
        self.assertIn(b"mine.txt", [entry.name for entry in listing])
        sock = fakepeer.connect(self.lab, fake_ns, host_ns.address, 7732, scaled(5))
        answer = fakepeer.exchange(sock, fakepeer.get_request("mine.txt"), scaled(5))
        self.assertEqual(fakepeer.split_get_answer(answer.data),
                         (len(b"served to the old peer\n"), b"served to the old peer\n"))
        self.stop_cleanly(pondix)


if __name__ == "__main__":
    import unittest
    unittest.main()
