"""The road of a change: what a peer announces must be what its user did.

A rescan while downloads land, the whole folder going away, and a user's
edit while a download of the same file is under way must never turn into a
deletion or an overwrite on any peer.
"""

import os
import random
import re
import shutil
import signal
import time
import unittest

import fakepeer
from netns import scaled
from test_sync import (DELETED_LINE, JOIN_TIME, SYNC_TIME, UDP_PORT, FakeServer, SyncTestCase,
                       download_line, local_delete_line, read_file, write_file)

MAX_QUEUED = "/proc/sys/fs/inotify/max_queued_events"


def deleted_lines(process):
    return [line for line in process.lines
            if DELETED_LINE.search(line) and "is gone or cannot be read" not in line]


def local_delete_lines(process):
    """Deletions made here on a peer's word."""
    return [line for line in process.lines if re.search(local_delete_line(".*"), line)]


class RescanDuringPullTest(SyncTestCase):

    def test_a_watcher_overflow_during_a_pull_announces_no_deletion(self):
        # The joining peer's own downloads overflow a small notice queue: it
        # rescans while files are still arriving, and must not take the files
        # that came after the scan passed their folder for deleted ones.
        a_ns, b_ns = self.lab.lan(2)
        hour_ago = int(time.time()) - 3600
        a_dir, b_dir = self.lab.folder(), self.lab.folder()
        count = 20000
        for i in range(count):
            write_file(a_dir, "d%02d/f%05d.txt" % (i % 40, i), b"%d" % i, hour_ago)
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        alpha.wait_ready(scaled(60))
        with open(MAX_QUEUED) as handle:
            saved = handle.read().strip()
        self.addCleanup(lambda: open(MAX_QUEUED, "w").write(saved))
        with open(MAX_QUEUED, "w") as handle:
            handle.write("64")
        bravo = self.start_peer(b_ns, "bravo", b_dir)
        bravo.wait_ready()
        # Read when the watch is made: the other processes keep their queues.
        with open(MAX_QUEUED, "w") as handle:
            handle.write(saved)
        self.converge([a_dir, b_dir], check=lambda files: len(files) == count,
                      timeout=scaled(240))
        # Long enough for a late rescan and the quiet time of removals.
        time.sleep(scaled(4))
        self.assertEqual(deleted_lines(bravo), [], bravo.describe())
        self.assertEqual(local_delete_lines(alpha), [], alpha.describe())
        self.assertEqual(len(self.disk.files(a_dir)), count)
        for process in (alpha, bravo):
            self.stop_cleanly(process)


class FolderGoneTest(SyncTestCase):

    def test_removing_the_folder_deletes_nothing_elsewhere(self):
        a_ns, b_ns = self.lab.lan(2)
        hour_ago = int(time.time()) - 3600
        parent = self.lab.temp_dir()
        a_dir = os.path.join(parent, "shared")
        os.mkdir(a_dir)
        b_dir = self.lab.folder()
        for i in range(40):
            write_file(b_dir, "sub%d/f%02d.txt" % (i % 3, i), b"x" * i, hour_ago)
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        bravo = self.start_peer(b_ns, "bravo", b_dir)
        self.wait_all_joined([(alpha, a_ns), (bravo, b_ns)])
        self.converge([a_dir, b_dir], check=lambda files: len(files) == 40)
        mark = len(alpha.lines)

        # Moved away and back: the same folder, so syncing goes on.
        os.rename(a_dir, a_dir + ".away")
        alpha.wait_for_line(r"is gone or cannot be read", scaled(10), mark)
        write_file(a_dir + ".away", "made_away.txt", b"while away")
        os.rename(a_dir + ".away", a_dir)
        alpha.wait_for_line(r"is back", scaled(10), mark)
        self.converge([a_dir, b_dir], check=lambda files: "made_away.txt" in files)

        # Deleted with everything in it, then made anew empty: another folder,
        # which is neither filled nor taken for a deletion of every file.
        mark = len(alpha.lines)
        shutil.rmtree(a_dir)
        alpha.wait_for_line(r"is gone or cannot be read", scaled(10), mark)
        os.mkdir(a_dir)
        write_file(b_dir, "after.txt", b"new on bravo")
        time.sleep(scaled(6))
        self.assertEqual(len(self.disk.files(b_dir)), 42, self.everything())
        self.assertEqual(local_delete_lines(bravo), [], bravo.describe())
        self.assertEqual(deleted_lines(alpha), [], alpha.describe())
        self.assertEqual(os.listdir(a_dir), [], alpha.describe())
        gone_lines = [line for line in alpha.lines[mark:] if "is gone or cannot be read" in line]
        self.assertEqual(len(gone_lines), 1, alpha.describe())
        for process in (alpha, bravo):
            self.stop_cleanly(process)


class EditDuringDownloadTest(SyncTestCase):

    FAKE_PORT = 7801

    def test_a_local_edit_during_a_download_wins(self):
        host_ns, fake_ns = self.lab.lan(2)
        rng = random.Random(5)
        theirs = rng.randbytes(12 * 1024 * 1024)
        folder = self.lab.folder()
        write_file(folder, "big.bin", b"old", int(time.time()) - 3600)
        entries = [("big.bin", len(theirs), fakepeer.now_days() - 60 / 86400)]
        server = FakeServer(self.lab, fake_ns, self.FAKE_PORT, entries, {"big.bin": theirs},
                            stall={"big.bin": 4 * 1024 * 1024})
        fake = fakepeer.DiscoverySocket(self.lab, fake_ns, UDP_PORT)
        host = self.start_peer(host_ns, "host", folder)
        host.wait_ready()
        self.assertIsNotNone(fake.join("sender", host_ns.address, self.FAKE_PORT, scaled(5)),
                             host.describe())
        self.wait_until(lambda: server.requested(2), scaled(15), "download asked for")
        time.sleep(scaled(1))
        # The user saves while the peer's older copy is on its way.
        write_file(folder, "big.bin", b"mine, saved during the download")
        server.release()
        host.wait_for_line(r"\u25B3 big\.bin$", scaled(20))
        self.assertEqual(read_file(folder, "big.bin"), b"mine, saved during the download")
        self.assertFalse(any(line.startswith("  \u2193 big.bin") for line in host.lines),
                         host.describe())
        self.stop_cleanly(host)


class SaveRightAfterDownloadTest(SyncTestCase):

    def test_a_save_by_rename_right_after_a_download_reaches_the_peer(self):
        # Most editors save by writing a new file and renaming it onto the
        # name. Right after a download, the name is still on bravo's ignore
        # list: the save must still go out, not wait for the hourly scan.
        a_ns, b_ns = self.lab.lan(2)
        hour_ago = int(time.time()) - 3600
        a_dir, b_dir = self.lab.folder(), self.lab.folder()
        write_file(b_dir, "notes.txt", b"bravo's notes")
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        bravo = self.start_peer(b_ns, "bravo", b_dir)
        self.wait_all_joined([(alpha, a_ns), (bravo, b_ns)])
        self.converge([a_dir, b_dir], check=lambda files: "notes.txt" in files)
        cases = [
            # name, seconds after the download line, what bravo's user does
            ("saved-at-once.txt", 0, "save"),
            ("saved-later.txt", 0.3, "save"),
            ("notes-moved-onto.txt", 0, "move notes"),
        ]
        for name, delay, action in cases:
            with self.subTest(name=name):
                mark = len(bravo.lines)
                write_file(a_dir, name, b"alpha's old version of " + name.encode(), hour_ago)
                bravo.wait_for_line(download_line(name), scaled(JOIN_TIME), mark)
                time.sleep(delay)
                target = os.path.join(b_dir, name)
                if action == "save":
                    expected = b"bravo's save of " + name.encode()
                    write_file(b_dir, name + ".saving", expected)
                    os.rename(os.path.join(b_dir, name + ".saving"), target)
                else:
                    expected = read_file(b_dir, "notes.txt")
                    os.rename(os.path.join(b_dir, "notes.txt"), target)
                # Without the save going out, alpha would wait for the hourly scan.
                self.wait_until(lambda: os.path.exists(os.path.join(a_dir, name)) and
                                read_file(a_dir, name) == expected,
                                scaled(20), "%s saved on bravo reaches alpha" % name)
        self.converge([a_dir, b_dir], check=lambda files: "notes.txt" not in files)
        for process in (alpha, bravo):
            self.stop_cleanly(process)


if __name__ == "__main__":
    unittest.main()
