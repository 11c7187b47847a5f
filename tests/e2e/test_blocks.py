"""Only what changed travels: a large file edited in place moves by the
blocks that differ, a renamed folder is rebuilt from the files already
there, and a peer of an older version still sends whole files.

Two peers on one private bridge, as in test_sync; what crosses the bridge
is counted on its links (or captured whole, as in test_private).
"""

import json
import os
import random
import signal
import struct
import subprocess
import sys
import time

import fakepeer
from netns import scaled
from test_private import BridgeCapture
from test_sync import (JOIN_TIME, SYNC_TIME, TCP_PORT, TRASH, UDP_PORT, FakeServer, SyncTestCase,
                       joined, read_file, write_file)

CMD_BLOCK_DIGESTS = 10
UP_TO_DATE = r"^\[\d\d:\d\d:\d\d\] \u2713 Up to date$"
# A file of 1 TiB has blocks of 1 GiB.
HUGE = 1 << 40
# What the digests of such a file, asked for on several connections at once,
# may add to the server's memory at most.
MEMORY_BOUND = 64 << 20


def status_bytes(pid, field):
    """A memory figure of /proc/PID/status (VmRSS, VmHWM), in bytes."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def bytes_read(pid):
    """What the process has read so far, from files and sockets alike."""
    with open("/proc/%d/io" % pid) as io:
        for line in io:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise KeyError("rchar")


def cpu_seconds(pid):
    """The processor time the process has used so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def bridge_bytes(lab):
    """Bytes the bridge's links have carried so far, both ways, all told."""
    out = subprocess.run(["ip", "-n", lab.bridge.name, "-s", "-j", "link", "show"],
                         stdout=subprocess.PIPE, check=True).stdout
    total = 0
    for link in json.loads(out):
        if link["ifname"].startswith("v"):
            stats = link["stats64"]
            total += stats["rx"]["bytes"] + stats["tx"]["bytes"]
    # Each frame crosses two links of the bridge (in at one, out at another).
    return total // 2


class BlocksTest(SyncTestCase):

    def start_pair(self, a_dir, b_dir):
        a_ns, b_ns = self.lab.lan(2)
        a = self.start_peer(a_ns, "alpha", a_dir)
        b = self.start_peer(b_ns, "bravo", b_dir)
        self.wait_all_joined([(a, a_ns), (b, b_ns)])
        # Alike from the start: both runs find nothing to fetch.
        for process in (a, b):
            process.wait_for_line(UP_TO_DATE, scaled(SYNC_TIME))
        return a, b

    def test_a_large_file_edited_in_the_middle_moves_by_its_blocks(self):
        size = 256 * 1024 * 1024
        content = os.urandom(size)
        hour_ago = int(time.time()) - 3600
        a_dir = self.lab.folder()
        b_dir = self.lab.folder()
        for folder in (a_dir, b_dir):
            write_file(folder, "disk.img", content, hour_ago)
        a, b = self.start_pair(a_dir, b_dir)
        del content

        before = bridge_bytes(self.lab)
        patch = random.Random(22).randbytes(1024 * 1024)
        with open(os.path.join(a_dir, "disk.img"), "r+b") as handle:
            handle.seek(size // 2 - 4096)  # across two blocks
            handle.write(patch)
        files = self.converge([a_dir, b_dir], lambda f: f["disk.img"][1] > hour_ago,
                              timeout=scaled(SYNC_TIME), what="the edit on both")
        carried = bridge_bytes(self.lab) - before
        self.assertLess(carried, size * 5 // 100, "%d bytes crossed the bridge" % carried)
        self.assertEqual(files["disk.img"][0], size)
        # The old version waits in bravo's trash.
        kept = os.listdir(os.path.join(b_dir, TRASH))
        self.assertEqual(len(kept), 1, kept)
        self.assert_no_temp_files([a_dir, b_dir])
        for process in (a, b):
            self.stop_cleanly(process)

    def test_a_renamed_folder_moves_without_its_files_on_the_wire(self):
        rng = random.Random(23)
        hour_ago = int(time.time()) - 3600
        a_dir = self.lab.folder()
        b_dir = self.lab.folder()
        contents = {}
        for i in range(200):
            name = "album/img%03d.jpg" % i
            contents[name] = rng.randbytes(rng.randrange(20000, 60000))
            for folder in (a_dir, b_dir):
                write_file(folder, name, contents[name], hour_ago + i)
        a, b = self.start_pair(a_dir, b_dir)

        capture = BridgeCapture(self.lab)
        self.addCleanup(capture.stop)
        os.rename(os.path.join(a_dir, "album"), os.path.join(a_dir, "album 2026"))
        files = self.converge(
            [a_dir, b_dir], lambda f: len(f) == 200 and all(n.startswith("album 2026/") for n in f),
            what="the folder renamed on both")
        wire = capture.stop()
        for name, content in contents.items():
            self.assertEqual(files[name.replace("album/", "album 2026/")][1], hour_ago +
                             int(name[9:12]))
            for at in (100, len(content) // 2, len(content) - 200):
                # Not assertNotIn: its message would show the whole capture.
                self.assertFalse(content[at:at + 48] in wire, "%s crossed the bridge" % name)
        self.assert_no_temp_files([a_dir, b_dir])
        for process in (a, b):
            self.stop_cleanly(process)

    def test_a_folder_renamed_and_renamed_back_stays_on_both(self):
        # Its files come back with the times they had: the peer that took
        # their deletion from alpha must not take them for deletions alpha
        # missed and tell alpha to delete them again.
        rng = random.Random(25)
        hour_ago = int(time.time()) - 3600
        a_dir = self.lab.folder()
        b_dir = self.lab.folder()
        for i in range(20):
            content = rng.randbytes(rng.randrange(1000, 40000))
            for folder in (a_dir, b_dir):
                write_file(folder, "set/f%02d.bin" % i, content, hour_ago + i)
        a, b = self.start_pair(a_dir, b_dir)
        for old, new in (("set", "renamed"), ("renamed", "set")):
            os.rename(os.path.join(a_dir, old), os.path.join(a_dir, new))
            self.converge([a_dir, b_dir],
                          lambda f: len(f) == 20 and all(n.startswith(new + "/") for n in f),
                          what="%s renamed to %s on both" % (old, new))
        # Still so a while later: nothing deletes them afterwards.
        time.sleep(scaled(3))
        files = self.converge([a_dir, b_dir], lambda f: len(f) == 20, what="still on both")
        self.assertEqual(files["set/f07.bin"][1], hour_ago + 7)
        for process in (a, b):
            self.stop_cleanly(process)

    def test_digests_of_a_huge_file_keep_the_server_within_a_few_mib(self):
        # Anyone on the network may ask for the digests of any file, and a
        # file's blocks grow with it. For a sparse file of 1 TiB, asked on
        # four connections at once, the server's peak memory stays within
        # MEMORY_BOUND of what it held before; it reads no further once the
        # clients have gone, and stops promptly when told to meanwhile.
        (ns,) = self.lab.lan(1)
        folder = self.lab.folder()
        hour_ago = int(time.time()) - 3600
        path = os.path.join(folder, "huge.img")
        with open(path, "wb") as handle:
            handle.truncate(HUGE)
        os.utime(path, (hour_ago, hour_ago))
        pondix = self.start_peer(ns, "alpha", folder)
        pondix.wait_ready()
        pid = pondix.pid
        self.assertEqual(os.readlink("/proc/%d/exe" % pid), pondix.executable)
        request = (bytes([CMD_BLOCK_DIGESTS]) + struct.pack("<H", 8) + b"huge.img" +
                   struct.pack("<qq", HUGE, hour_ago))

        def ask(count):
            sockets = []
            for _ in range(count):
                sock = fakepeer.connect(self.lab, ns, "127.0.0.1", TCP_PORT, scaled(5))
                sock.sendall(request)
                sockets.append(sock)
            return sockets

        def read_on(amount, what):
            start = bytes_read(pid)
            self.wait_until(lambda: bytes_read(pid) - start >= amount, scaled(60), what)

        idle = status_bytes(pid, "VmRSS")
        with open("/proc/%d/clear_refs" % pid, "w") as handle:
            handle.write("5")  # the peak counts from here
        sockets = ask(4)
        read_on(4 << 30, "4 GiB of the file read for its digests")
        peak = status_bytes(pid, "VmHWM")
        print("\n  digests of 1 TiB on 4 connections: %.1f MiB idle, peak %.1f MiB" % (
            idle / 2**20, peak / 2**20), file=sys.stderr)
        self.assertLess(peak - idle, MEMORY_BOUND)

        for sock in sockets:
            sock.close()
        state = {"used": cpu_seconds(pid), "at": time.monotonic()}

        def hashing_ended():
            # Hashing keeps a processor busy; an idle pondix uses next to none.
            if time.monotonic() - state["at"] < 1:
                return False
            now = cpu_seconds(pid)
            ended = now - state["used"] < 0.1
            state.update(used=now, at=time.monotonic())
            return ended
        self.wait_until(hashing_ended, scaled(20), "the hashing ended with the clients")

        sockets = ask(2)
        read_on(1 << 30, "the file read again for new clients")
        began = time.monotonic()
        pondix.send_signal(signal.SIGTERM)
        code = pondix.wait_exit(scaled(10))
        print("  SIGTERM while computing digests: ended in %.2f s" % (time.monotonic() - began),
              file=sys.stderr)
        self.assertEqual(code, 0, pondix.describe())
        for sock in sockets:
            sock.close()

    def test_a_peer_without_the_block_commands_sends_whole_files(self):
        host_ns, fake_ns = self.lab.lan(2)
        rng = random.Random(24)
        folder = self.lab.folder()
        old = {name: rng.randbytes(2 * 1024 * 1024) for name in ("one.bin", "two.bin")}
        new = {}
        for name, content in old.items():
            write_file(folder, name, content, int(time.time()) - 7200)
            new[name] = content[:1000] + b"x" + content[1001:]
        entries = [(name, len(content), fakepeer.now_days()) for name, content in new.items()]
        server = FakeServer(self.lab, fake_ns, 7800, entries, new)
        fake = fakepeer.DiscoverySocket(self.lab, fake_ns, UDP_PORT)

        pondix = self.start_peer(host_ns, "host", folder)
        pondix.wait_ready()
        self.assertIsNotNone(fake.join("old", host_ns.address, 7800, scaled(5)), pondix.describe())
        pondix.wait_for_line(joined("old", fake_ns.address), scaled(JOIN_TIME))
        self.wait_until(lambda: all(read_file(folder, n) == c for n, c in new.items()),
                        scaled(SYNC_TIME), "both files whole from the old peer")
        # Asked once; the second file came whole without asking again.
        self.assertEqual(len(server.requested(CMD_BLOCK_DIGESTS)), 1)
        self.assertEqual(sorted(server.requested(fakepeer.CMD_GET_FILE)), [b"one.bin", b"two.bin"])
        self.stop_cleanly(pondix)
