"""What a peer remembers from one start to the next, and deletions that cannot be missed.

Each peer keeps its folder's state (the list as last seen, the deletions
with the version each took) in .pondix-state at the folder's root. A file
deleted while Pondix was stopped is a deletion like any other at the next
start; a deletion a peer missed (stopped, away, a link down) reaches it
with the next run, whether or not it saw the notice; a file put back after
a deletion wins over it; and a folder emptied by mistake is held back from
the peers until the user says which way to go.
"""

import glob
import os
import re
import shutil
import signal
import struct
import subprocess
import time
import unittest

import fakepeer
from netns import scaled
from test_blocks import CMD_BLOCK_DIGESTS, bytes_read
from test_sync import (RESULT, STAMP, STATE, TCP_PORT, SyncTestCase, local_delete_line,
                       read_file, write_file)

# A deletion reaches the peers within 5 s of the start (or of the link's
# return); this limit only catches one that never does, the time is printed.
REACH_LIMIT = 30
# One regular check's interval, and some room for a run.
CHECK_LIMIT = 45
MASS_LINE = STAMP + "\u2715 \\d+ of \\d+ files are gone from the folder"


def state_files(folder):
    return sorted(os.listdir(os.path.join(folder, STATE)))


class StateTestCase(SyncTestCase):

    def pair(self, files):
        """alpha and bravo on one link, both holding files ({name: content}), in sync."""
        a_ns, b_ns = self.lab.lan(2)
        a_dir, b_dir = self.lab.folder(), self.lab.folder()
        before = int(time.time()) - 3600
        for folder in (a_dir, b_dir):
            for name, content in files.items():
                write_file(folder, name, content, before)
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        bravo = self.start_peer(b_ns, "bravo", b_dir)
        self.wait_all_joined([(alpha, a_ns), (bravo, b_ns)])
        for process in (alpha, bravo):
            process.wait_for_line(RESULT, scaled(10))
        return (a_ns, a_dir, alpha), (b_ns, b_dir, bravo)

    def restart(self, process, ns, folder, *args):
        self.stop_cleanly(process)
        self.processes.remove(process)
        again = self.start_peer(ns, process.peer_name, folder, *args)
        again.wait_ready()
        return again

    def stop_all(self):
        for process in list(self.processes):
            self.stop_cleanly(process)
            self.processes.remove(process)


class RestartTest(StateTestCase):
    """Deletions that happen while a peer is not running reach every peer."""

    FILES = {"gone-1.txt": b"one\n", "docs/gone-2.txt": b"two\n", "kept.txt": b"kept\n"}
    GONE = ["gone-1.txt", "docs/gone-2.txt"]

    def deleted_while_stopped(self, alpha, bravo):
        """alpha is stopped, its user deletes, alpha starts again."""
        a_ns, a_dir, a_process = alpha
        self.stop_cleanly(a_process)
        self.processes.remove(a_process)
        for name in self.GONE:
            os.remove(os.path.join(a_dir, name))
        started = time.monotonic()
        self.start_peer(a_ns, "alpha", a_dir).wait_ready()
        return started

    def deleted_while_the_peer_was_away(self, alpha, bravo):
        """bravo is away; alpha's user deletes, alpha restarts, then bravo is back."""
        a_ns, a_dir, a_process = alpha
        b_ns, b_dir, b_process = bravo
        self.stop_cleanly(b_process)
        self.processes.remove(b_process)
        for name in self.GONE:
            os.remove(os.path.join(a_dir, name))
        for name in self.GONE:
            a_process.wait_for_line(STAMP + "\u2715 %s$" % re.escape(name), scaled(5))
        self.restart(a_process, a_ns, a_dir)
        started = time.monotonic()
        self.start_peer(b_ns, "bravo", b_dir).wait_ready()
        return started

    def test_deletions_made_while_a_peer_was_not_running_reach_it(self):
        for case in (self.deleted_while_stopped, self.deleted_while_the_peer_was_away):
            with self.subTest(case.__name__):
                alpha, bravo = self.pair(self.FILES)
                started = case(alpha, bravo)
                folders = [alpha[1], bravo[1]]
                files = self.converge(folders, lambda f: not any(n in f for n in self.GONE),
                                      scaled(REACH_LIMIT), what=case.__name__)
                print("\n  %s: on every peer %.1f s after the start" % (
                    case.__name__, time.monotonic() - started))
                self.assertEqual(sorted(files), ["kept.txt"])
                # Into the trash, as any deletion on a peer's word.
                self.assertTrue(glob.glob(os.path.join(bravo[1], ".pondix-trash", "**",
                                                       "gone-1*"), recursive=True))
                self.stop_all()


class MissedNoticeTest(StateTestCase):
    """A deletion whose notice was lost is healed by the next run."""

    def test_a_deletion_during_an_outage_reaches_the_peer_once_the_link_is_back(self):
        (a_ns, a_dir, alpha), (b_ns, b_dir, bravo) = self.pair(
            {"doomed.txt": b"doomed\n", "kept.txt": b"kept\n"})
        self.lab.bridge.ip("link", "set", "v1", "down")
        os.remove(os.path.join(a_dir, "doomed.txt"))
        alpha.wait_for_line(STAMP + "\u2715 doomed.txt$", scaled(5))
        time.sleep(5)
        self.lab.bridge.ip("link", "set", "v1", "up")
        back = time.monotonic()
        self.converge([a_dir, b_dir], lambda f: "doomed.txt" not in f, scaled(CHECK_LIMIT),
                      what="deletion after the outage")
        print("\n  on the peer %.1f s after the link came back" % (time.monotonic() - back))
        self.stop_all()

    def test_a_file_that_could_not_be_deleted_at_first_goes_with_a_later_run(self):
        (a_ns, a_dir, alpha), (b_ns, b_dir, bravo) = self.pair(
            {"held.txt": b"held\n", "kept.txt": b"kept\n"})
        # The trash cannot be made on bravo while a file stands at its name:
        # nothing can be deleted there.
        trash = os.path.join(b_dir, ".pondix-trash")
        shutil.rmtree(trash, ignore_errors=True)
        write_file(b_dir, ".pondix-trash", b"in the way")
        os.remove(os.path.join(a_dir, "held.txt"))
        bravo.wait_for_line("^\u2715 held.txt: cannot delete", scaled(10))
        os.remove(trash)
        freed = time.monotonic()
        self.converge([a_dir, b_dir], lambda f: "held.txt" not in f, scaled(CHECK_LIMIT),
                      what="deletion once it could be made")
        print("\n  deleted %.1f s after it could be" % (time.monotonic() - freed))
        self.stop_all()


class RestoreTest(StateTestCase):

    def test_a_file_restored_right_after_a_peers_deletion_stays_everywhere(self):
        (a_ns, a_dir, alpha), (b_ns, b_dir, bravo) = self.pair({"report.txt": b"report\n"})
        os.remove(os.path.join(a_dir, "report.txt"))
        bravo.wait_for_line(local_delete_line("report.txt"), scaled(10))
        restore = self.lab.pondix(b_ns, "--restore", folder=b_dir, label="pondix --restore")
        self.assertEqual(restore.wait_exit(scaled(10)), 0, restore.describe())
        self.assertIn("1 restored", restore.out_lines[-1])
        self.converge([a_dir, b_dir], lambda f: "report.txt" in f, scaled(REACH_LIMIT),
                      what="restored file on every peer")
        # And it stays: no run, notice or check takes it again.
        time.sleep(scaled(8))
        self.assertEqual(read_file(b_dir, "report.txt"), b"report\n", bravo.describe())
        self.assertEqual(read_file(a_dir, "report.txt"), b"report\n", alpha.describe())
        self.stop_all()


class MassDeletionTest(StateTestCase):
    """More than half of the files gone at once is held back from the peers."""

    FILES = {"f%03d.txt" % i: b"file %d\n" % i for i in range(100)}
    GONE = ["f%03d.txt" % i for i in range(60)]

    def held(self, a_dir, b_dir, alpha):
        def bravo_lines(test):
            return test.everything()
        alpha.wait_for_line(MASS_LINE, scaled(10))
        time.sleep(scaled(5))
        # Neither told to bravo nor fetched back from it.
        self.assertEqual(len(self.disk.files(b_dir)), 100, bravo_lines(self))
        for name in self.GONE:
            self.assertFalse(os.path.exists(os.path.join(a_dir, name)), name)

    def test_a_mass_deletion_is_held_until_the_user_chooses(self):
        # at start, let go; while running, fetched back
        for when, choice in (("at start", "--confirm-deletions"), ("running", "--fetch-back")):
            with self.subTest(when):
                (a_ns, a_dir, alpha), (b_ns, b_dir, bravo) = self.pair(self.FILES)
                if when == "at start":
                    self.stop_cleanly(alpha)
                    self.processes.remove(alpha)
                for name in self.GONE:
                    os.remove(os.path.join(a_dir, name))
                if when == "at start":
                    alpha = self.start_peer(a_ns, "alpha", a_dir)
                self.held(a_dir, b_dir, alpha)
                # Held across a restart too.
                alpha = self.restart(alpha, a_ns, a_dir)
                self.held(a_dir, b_dir, alpha)
                alpha = self.restart(alpha, a_ns, a_dir, choice)
                if choice == "--confirm-deletions":
                    expected = set(self.FILES) - set(self.GONE)
                else:
                    expected = set(self.FILES)
                self.converge([a_dir, b_dir], lambda f: set(f) == expected, scaled(REACH_LIMIT),
                              what="%s, then %s" % (when, choice))
                self.stop_all()


class DatabaseTest(StateTestCase):

    def test_a_kill_at_any_moment_leaves_a_state_that_opens(self):
        (ns,) = self.lab.lan(1)
        folder = self.lab.folder()
        for round_ in range(4):
            process = self.start_peer(ns, "alpha", folder)
            process.wait_ready()
            # Writes under way while it dies: files made and removed quickly.
            for i in range(200):
                write_file(folder, "r%d/f%d.txt" % (round_, i), b"x" * i)
                if i % 3 == 0 and i:
                    os.remove(os.path.join(folder, "r%d/f%d.txt" % (round_, i - 1)))
            time.sleep(0.3 * round_)
            process.kill()
            self.processes.remove(process)
        process = self.start_peer(ns, "alpha", folder)
        process.wait_ready()
        self.assertFalse([line for line in process.lines if "state" in line.lower()],
                         process.describe())
        self.assertEqual([n for n in state_files(folder) if "broken" in n], [])
        self.stop_all()

    def test_a_damaged_state_is_set_aside_and_the_start_is_a_first_start(self):
        (a_ns, a_dir, alpha), (b_ns, b_dir, bravo) = self.pair(
            {"a.txt": b"a\n", "b.txt": b"b\n"})
        self.stop_cleanly(alpha)
        self.processes.remove(alpha)
        with open(os.path.join(a_dir, STATE, "state.db"), "r+b") as db:
            db.write(b"not a database at all" * 100)
        for extra in ("state.db-wal", "state.db-shm"):
            if os.path.exists(os.path.join(a_dir, STATE, extra)):
                os.remove(os.path.join(a_dir, STATE, extra))
        # Deleted meanwhile: a first start knows nothing of it, and takes it back.
        os.remove(os.path.join(a_dir, "a.txt"))
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        alpha.wait_for_line(STAMP + "\u2715 .*state.*", scaled(10))
        self.assertTrue([n for n in state_files(a_dir) if "broken" in n], state_files(a_dir))
        self.converge([a_dir, b_dir], lambda f: set(f) == {"a.txt", "b.txt"},
                      scaled(REACH_LIMIT), what="after a first start")
        self.stop_all()

    def test_a_copy_of_the_folder_with_its_state_is_a_first_start(self):
        (a_ns, a_dir, alpha), (b_ns, b_dir, bravo) = self.pair(
            {"a.txt": b"a\n", "b.txt": b"b\n"})
        self.stop_cleanly(alpha)
        self.processes.remove(alpha)
        copy = os.path.join(self.lab.temp_dir(), "copy")
        subprocess.run(["cp", "-a", a_dir, copy], check=True)
        # Missing from the copy: not a deletion of anybody's.
        os.remove(os.path.join(copy, "a.txt"))
        alpha = self.start_peer(a_ns, "alpha", copy)
        alpha.wait_ready()
        self.converge([copy, b_dir], lambda f: set(f) == {"a.txt", "b.txt"},
                      scaled(REACH_LIMIT), what="the copy after its start")
        self.stop_all()

    def test_block_digests_of_a_large_file_are_kept_across_a_restart(self):
        size = 32 * 1024 * 1024
        (a_ns, a_dir, alpha), (b_ns, b_dir, bravo) = self.pair({"disk.img": os.urandom(size)})
        # An edit on bravo: alpha's copy is built block by block, and what
        # alpha then holds is known by its digests.
        with open(os.path.join(b_dir, "disk.img"), "r+b") as handle:
            handle.seek(size // 2)
            handle.write(os.urandom(4096))
        before = os.stat(os.path.join(a_dir, "disk.img")).st_mtime_ns
        self.converge([a_dir, b_dir], lambda f: f["disk.img"][1] * 10**9 > before,
                      scaled(REACH_LIMIT), what="the edit on both")
        alpha = self.restart(alpha, a_ns, a_dir)

        # Asked for them after the restart, alpha answers without reading the file.
        held = os.stat(os.path.join(a_dir, "disk.img"))
        request = (bytes([CMD_BLOCK_DIGESTS]) + struct.pack("<H", 8) + b"disk.img" +
                   struct.pack("<qq", size, int(held.st_mtime)))
        sock = fakepeer.connect(self.lab, a_ns, "127.0.0.1", TCP_PORT, scaled(5))
        start = bytes_read(alpha.pid)
        answer = fakepeer.exchange(sock, request, scaled(10))
        read = bytes_read(alpha.pid) - start
        sock.close()
        blocks = size // (128 * 1024)
        self.assertEqual(len(answer.data), 8 + 8 + 4 + blocks * 32 + 1, answer)
        self.assertEqual(answer.data[-1], 1, answer)
        self.assertLess(read, size // 4, "alpha read %d bytes for the digests" % read)
        self.stop_all()

if __name__ == "__main__":
    unittest.main()
