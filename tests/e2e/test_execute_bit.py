"""The execute bit between Linux peers, watched on their disks.

A script made executable on one peer arrives executable on the other; a
chmod alone (same bytes, same time) travels too, without a download; a new
file keeps what the umask gives; and the folder state keeps the bit, so a
restart takes no executable file for a change.
"""

import os
import re
import shutil
import sqlite3
import stat
import unittest

import test_windows_peer
from netns import scaled
from test_sync import STATE, SYNC_TIME, SyncTestCase, download_line, read_file, write_file


def mode_of(folder, name):
    return stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode)


def current_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


class ExecuteBitTest(SyncTestCase):

    def wait_mode(self, folder, name, mode, what):
        def has_mode():
            try:
                return mode_of(folder, name) == mode
            except FileNotFoundError:
                return False

        self.wait_until(has_mode, scaled(SYNC_TIME), "%s: %s %o" % (what, name, mode))

    @staticmethod
    def downloads(process, name):
        return len([line for line in process.lines if re.search(download_line(name), line)])

    def test_the_execute_bit_travels_with_the_file_and_alone(self):
        a_ns, b_ns = self.lab.lan(2)
        a_dir, b_dir = self.lab.folder(), self.lab.folder()
        # What a new file gets here, and the same with x where r is.
        plain = 0o666 & ~current_umask()
        executable = plain | ((plain & 0o444) >> 2)
        self.assertNotEqual(plain, executable)
        # Made before the start: it arrives by the first, whole list.
        write_file(a_dir, "bin/early.sh", b"#!/bin/sh\necho early\n")
        os.chmod(os.path.join(a_dir, "bin/early.sh"), executable)
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        bravo = self.start_peer(b_ns, "bravo", b_dir)
        self.wait_all_joined([(alpha, a_ns), (bravo, b_ns)])
        self.wait_mode(b_dir, "bin/early.sh", executable, "an executable made before the start")

        # Made while both run: a script made executable, and a plain file.
        write_file(a_dir, "run.sh", b"#!/bin/sh\necho hello\n")
        os.chmod(os.path.join(a_dir, "run.sh"), executable)
        write_file(a_dir, "notes.txt", b"plain text\n")
        self.converge([a_dir, b_dir], lambda f: {"run.sh", "notes.txt"} <= set(f),
                      what="files made on alpha")
        self.wait_mode(b_dir, "run.sh", executable, "a script made executable on alpha")
        self.assertEqual(mode_of(b_dir, "notes.txt"), plain)
        self.assertEqual(read_file(b_dir, "run.sh"), b"#!/bin/sh\necho hello\n")

        # chmod alone, either way and from either side: the bytes and the
        # time stay, nothing is downloaded again.
        fetched = self.downloads(bravo, "run.sh")
        os.chmod(os.path.join(a_dir, "run.sh"), plain)
        self.wait_mode(b_dir, "run.sh", plain, "chmod -x on alpha")
        os.chmod(os.path.join(b_dir, "notes.txt"), executable)
        self.wait_mode(a_dir, "notes.txt", executable, "chmod +x on bravo")
        self.assertEqual(self.downloads(bravo, "run.sh"), fetched, bravo.describe())
        self.assertEqual(self.downloads(alpha, "notes.txt"), 0, alpha.describe())
        self.assertEqual(mode_of(a_dir, "run.sh"), plain)
        self.converge([a_dir, b_dir], what="the same bytes and times after the chmods")

        # The state keeps the bit, and a restart changes no mode anywhere.
        self.stop_cleanly(bravo)
        self.processes.remove(bravo)
        with sqlite3.connect(os.path.join(b_dir, STATE, "state.db")) as db:
            kept = dict(db.execute("SELECT name, executable FROM files"))
        self.assertEqual(kept.get("notes.txt"), 1, kept)
        self.assertEqual(kept.get("run.sh"), 0, kept)
        self.assertEqual(kept.get("bin/early.sh"), 1, kept)
        bravo = self.start_peer(b_ns, "bravo", b_dir)
        self.wait_all_joined([(alpha, a_ns), (bravo, b_ns)])
        # And after it, a chmod still travels.
        os.chmod(os.path.join(a_dir, "bin/early.sh"), plain)
        self.wait_mode(b_dir, "bin/early.sh", plain, "chmod -x on alpha after bravo's restart")
        for folder in (a_dir, b_dir):
            self.assertEqual(mode_of(folder, "notes.txt"), executable, folder)
            self.assertEqual(mode_of(folder, "run.sh"), plain, folder)
        self.assert_no_temp_files([a_dir, b_dir])
        for process in (alpha, bravo):
            self.stop_cleanly(process)


class WindowsPeerExecuteBitTest(test_windows_peer.WindowsPeerTest):
    """A Windows peer has no execute bit: it tells none, and the bits of a
    Linux peer's files stay as they are whatever its lists say."""

    test_windows_build_as_a_peer = None  # the module of its own runs that

    def test_a_windows_peer_neither_tells_nor_takes_the_bit(self):
        exe = test_windows_peer.win_bin()
        if not os.path.isfile(exe):
            self.skipTest("no Windows build at %s (build it, or set PONDIX_WIN_BIN)" % exe)
        if shutil.which("wine") is None or shutil.which("wineserver") is None:
            self.skipTest("wine is not installed")
        plain = 0o666 & ~current_umask()
        executable = plain | ((plain & 0o444) >> 2)
        lin_dir, win_dir = self.lab.folder(), self.lab.folder()
        write_file(lin_dir, "run.sh", b"#!/bin/sh\necho hello\n")
        os.chmod(os.path.join(lin_dir, "run.sh"), executable)
        linux, windows, _, _ = self.start_pair(exe, lin_dir, win_dir)
        folders = [lin_dir, win_dir]
        self.converge(folders, lambda f: "run.sh" in f, what="run.sh reaches windows")
        # A change there afterwards: the list of changes linux takes with it
        # names run.sh too (taken since), with no bit.
        write_file(win_dir, "from-windows.txt", b"made on windows\r\n")
        self.converge(folders, lambda f: "from-windows.txt" in f, what="a change on windows")
        self.assertEqual(mode_of(lin_dir, "run.sh"), executable)
        self.assertEqual(mode_of(lin_dir, "from-windows.txt"), plain)
        self.stop_windows_cleanly(windows)
        self.stop_cleanly(linux)


if __name__ == "__main__":
    unittest.main()
