"""The Windows build under wine as a peer of a Linux pondix, open and in a private group.

Apart from the other syncing tests because it needs the Windows build: the
test command runs it once that build is there, the rest before.
"""

import hashlib
import os
import random
import re
import shutil
import signal
import time
import unittest

from test_sync import (JOIN_TIME, TRASH, SyncTestCase, entries_everywhere, joined, put_file,
                       read_file, write_file)
from netns import scaled
from test_private import PRIVATE_LINE, key_fingerprint

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The Windows build of this checkout, when PONDIX_WIN_BIN does not name another.
DEFAULT_WIN_BIN = os.path.join(REPO, "build", "win", "pondix.exe")


def win_bin():
    return os.environ.get("PONDIX_WIN_BIN") or DEFAULT_WIN_BIN


class WindowsPeerTest(SyncTestCase):
    """The Windows build under wine as one of two peers.

    Wine creates sockets in its wineserver, so the server must start inside
    the peer's namespace: the test uses a wine prefix of its own, which no
    wineserver outside serves, and ends that server itself.
    """

    def wine_env(self, prefix):
        return {"WINEPREFIX": prefix, "WINEDEBUG": "-all",
                "WINEDLLOVERRIDES": "mscoree=;mshtml=", "DISPLAY": None}

    def end_wineserver(self, ns, env):
        full = dict(os.environ)
        full.update({k: v for k, v in env.items() if v is not None})
        process = self.lab.run(ns, ["wineserver", "-k"], env=full, label="wineserver -k")
        try:
            process.wait_exit(scaled(20))
        except AssertionError:
            pass

    def start_pair(self, exe, lin_dir, win_dir, linux_args=(), windows_args=(), env=None):
        """tux in lin_dir, and winpc, the Windows build under wine, in win_dir,
        each with its arguments and env (wine's settings beside it), once both
        are ready and tux has seen winpc join: (linux, windows, win_ns, wine_env)."""
        lin_ns, win_ns = self.lab.lan(2)
        wine_env = self.wine_env(os.path.join(self.lab.temp_dir(), "prefix"))
        wine_env.update(env or {})
        self.addCleanup(self.end_wineserver, win_ns, wine_env)
        linux = self.start_peer(lin_ns, "tux", lin_dir, *linux_args, env=env)
        windows = self.start_peer(win_ns, "winpc", "Z:" + win_dir.replace("/", "\\"),
                                  *windows_args, executable=exe, wrapper=["wine"], env=wine_env)
        linux.wait_ready()
        # The first start in a fresh prefix builds the prefix.
        windows.wait_for_line("\u25B6 Ready\r?$", scaled(180))
        linux.wait_for_line(joined("winpc", win_ns.address), scaled(JOIN_TIME))
        return linux, windows, win_ns, wine_env

    def test_windows_build_as_a_peer(self):
        exe = win_bin()
        if not os.path.isfile(exe):
            self.skipTest("no Windows build at %s (build it, or set PONDIX_WIN_BIN)" % exe)
        if shutil.which("wine") is None or shutil.which("wineserver") is None:
            self.skipTest("wine is not installed")
        self.windows_round(exe)

    def windows_round(self, exe):
        hour_ago = int(time.time()) - 3600
        lin_dir = self.lab.folder()
        win_dir = self.lab.folder()
        write_file(lin_dir, "from-linux.txt", b"made on linux\n", hour_ago)
        write_file(win_dir, "from-windows.txt", b"made on windows\r\n", hour_ago + 10)
        write_file(win_dir, "sub/win-deep.bin", random.Random(3).randbytes(300000), hour_ago + 20)
        linux, windows, win_ns, env = self.start_pair(exe, lin_dir, win_dir)
        folders = [lin_dir, win_dir]
        files = self.converge(folders, lambda f: len(f) == 3, what="each side's files at join")
        self.assertEqual(files["from-windows.txt"][1], hour_ago + 10)
        self.assertEqual(files["from-linux.txt"][1], hour_ago)

        steps = [
            ("file made on linux reaches windows", lin_dir, "made-on-linux.txt", b"L" * 5000),
            ("file made on windows reaches linux (wine's change notices)", win_dir,
             "made-on-windows.txt", b"W" * 7000),
            ("deletion on linux applied on windows", lin_dir, "from-windows.txt", None),
            ("deletion on windows applied on linux (wine's change notices)", win_dir,
             "from-linux.txt", None),
        ]
        for step, where, name, content in steps:
            if content is None:
                os.remove(os.path.join(where, name))
                self.converge(folders, lambda f: name not in f, scaled(30), step)
            else:
                write_file(where, name, content)
                self.converge(folders, lambda f: name in f, scaled(30), step)
        # Saved twice within one second on linux, the length unchanged: the
        # part of the second tells the versions apart, in windows' 100 ns too.
        second = (int(time.time()) - 60) * 10**9
        for content, mtime_ns in [(b"first version\n", second + 100000000),
                                  (b"other version\n", second + 600000000)]:
            put_file(lin_dir, "same-second.txt", content, mtime_ns)
            digest = hashlib.sha256(content).hexdigest()
            self.converge(folders, lambda f: f.get("same-second.txt", (0, 0, ""))[2] == digest,
                          scaled(30), "save at %d ns reaches windows" % mtime_ns)
            self.assertEqual(os.stat(os.path.join(win_dir, "same-second.txt")).st_mtime_ns,
                             mtime_ns)
        self.assert_no_temp_files(folders)
        self.assertTrue(windows.alive, windows.describe())
        self.names_windows_cannot_hold(linux, windows, lin_dir, win_dir)
        self.trash_and_restore_on_windows(win_ns, windows, env, exe, lin_dir, win_dir)
        self.stop_windows_cleanly(windows)
        self.stop_cleanly(linux)

    def stop_windows_cleanly(self, windows):
        """Ctrl+C, as wine passes it on: Stopping..., exit 0, and on stderr
        nothing but its own warnings and wine's words about the new prefix."""
        self.assertEqual(windows.stop(signal.SIGINT, scaled(10)), 0, windows.describe())
        self.assertTrue(any(line.rstrip("\r").endswith("Stopping...") for line in windows.lines),
                        windows.describe())
        others = [line for line in windows.stray_stderr.decode(errors="replace").splitlines()
                  if not line.startswith("wine: ")]
        self.assertEqual(others, [], windows.describe())

    def names_windows_cannot_hold(self, linux, windows, lin_dir, win_dir):
        """Names a Linux folder holds and Windows cannot, some of them a way
        out of the folder or to a device there: the Windows peer names each
        and writes nothing for any; once they are gone, the peers are alike."""
        folders = [lin_dir, win_dir]
        start = len(windows.lines)
        names = ["colon:stream.txt", "C:drive.txt", "what?.txt", "star*.txt", "angle<>.txt",
                 "pipe|.txt", 'quote".txt', "sub\\escape.txt", "..\\escape.txt", "CON",
                 "con.txt", "aux.log", "NUL.txt", "COM1", "lpt9.doc", "tab\tname.txt"]
        for name in names:
            write_file(lin_dir, name, b"from linux: " + name.encode())
        for name in names:
            if ".." in name:
                continue  # passed over as a name with "..", not always said
            windows.wait_for_line("\u2715 %s: not a valid file name here\r?$" % re.escape(name),
                                  scaled(60), start=start)
        write_file(lin_dir, "after-the-bad-names.txt", b"a name windows takes")
        self.wait_until(lambda: os.path.exists(os.path.join(win_dir, "after-the-bad-names.txt")),
                        scaled(30), "a good name after the bad ones reaches windows")
        self.assertEqual(sorted(set(os.listdir(win_dir)) & set(names)), [])
        self.assertFalse(os.path.lexists(os.path.join(os.path.dirname(win_dir), "escape.txt")))
        self.assertEqual({name for name in entries_everywhere(win_dir) if not name.startswith(TRASH)}
                         - set(entries_everywhere(lin_dir)), set())
        self.assertTrue(windows.alive, windows.describe())
        # Their deletions reach windows as notices for names it refuses.
        for name in names:
            os.remove(os.path.join(lin_dir, name))
        os.remove(os.path.join(lin_dir, "after-the-bad-names.txt"))
        self.converge(folders, lambda f: "after-the-bad-names.txt" not in f, scaled(30),
                      "the peers alike once the bad names are gone")
        self.assertTrue(windows.alive, windows.describe())

    def trash_and_restore_on_windows(self, win_ns, windows, env, exe, lin_dir, win_dir):
        """A deletion from linux is kept in the Windows peer's trash, and
        pondix --restore there brings it back to both."""
        folders = [lin_dir, win_dir]
        content = b"kept on windows\r\n"
        write_file(lin_dir, "docs/kept.txt", content, int(time.time()) - 600)
        self.converge(folders, lambda f: "docs/kept.txt" in f, scaled(30), "docs/kept.txt on windows")
        os.remove(os.path.join(lin_dir, "docs/kept.txt"))
        self.converge(folders, lambda f: "docs/kept.txt" not in f, scaled(30),
                      "deletion of docs/kept.txt on windows")
        trash = os.path.join(win_dir, TRASH, "docs")
        self.wait_until(lambda: os.path.isdir(trash) and len(os.listdir(trash)) == 1, scaled(10),
                        "docs/kept.txt in windows' trash")
        with open(os.path.join(trash, os.listdir(trash)[0]), "rb") as handle:
            self.assertEqual(handle.read(), content)
        # A file comes back only when newer than its deletion by more than a second.
        time.sleep(2.5)
        restore = self.lab.pondix(win_ns, "--restore", folder="Z:" + win_dir.replace("/", "\\"),
                                  executable=exe, wrapper=["wine"], env=env,
                                  label="pondix --restore under wine")
        self.assertEqual(restore.wait_exit(scaled(60)), 0, restore.describe())
        # What the round before removed or replaced there comes back too.
        self.assertTrue(any(re.search("\u2193 docs[/\\\\]kept\\.txt \\(removed ", line)
                            for line in restore.lines), restore.describe())
        self.assertRegex(restore.out_lines[-1], "\u2713 \\d+ restored, \\d+ left in the trash\r?$",
                         restore.describe())
        self.converge(folders, lambda f: "docs/kept.txt" in f, scaled(30),
                              "docs/kept.txt restored on windows, back on linux")
        self.assertEqual(read_file(lin_dir, "docs/kept.txt"), content)
        self.assertFalse(os.path.isdir(trash) and os.listdir(trash), "still in the trash")
        self.assertTrue(windows.alive, windows.describe())


class PrivateWindowsPeerTest(WindowsPeerTest):
    """The Windows build under wine in a private group with a Linux peer."""

    def windows_round(self, exe):
        # Written as Windows writes it: the line end is not part of the key.
        key_file = os.path.join(self.lab.temp_dir(), "group.key")
        with open(key_file, "w") as handle:
            handle.write("shared between systems\r\n")
        hour_ago = int(time.time()) - 3600
        lin_dir = self.lab.folder({"from-linux.txt": b"made on linux\n"})
        win_dir = self.lab.folder({"from-windows.bin": random.Random(5).randbytes(300000)})
        os.utime(os.path.join(lin_dir, "from-linux.txt"), (hour_ago, hour_ago))
        linux, windows, _, _ = self.start_pair(
            exe, lin_dir, win_dir, ("--key-file", key_file),
            ("--key-file", "Z:" + key_file.replace("/", "\\")), env={"PONDIX_KEY": None})
        self.assertEqual(key_fingerprint(linux),
                         next(PRIVATE_LINE.match(l.rstrip("\r")).group(1) for l in windows.lines
                              if PRIVATE_LINE.match(l.rstrip("\r"))))
        folders = [lin_dir, win_dir]
        self.converge(folders, lambda f: len(f) == 2, what="each side's files at join")
        write_file(lin_dir, "made-on-linux.txt", b"L" * 5000)
        self.converge(folders, lambda f: "made-on-linux.txt" in f, scaled(30),
                      "file made on linux reaches windows")
        self.assertTrue(windows.alive, windows.describe())
        self.stop_windows_cleanly(windows)
        self.stop_cleanly(linux)


if __name__ == "__main__":
    unittest.main()
