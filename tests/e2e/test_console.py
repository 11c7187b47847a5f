"""What the console says of a sync, read from outside: every local change
of a burst is named, a run's result line counts what went to that peer, a
deletion made on a peer's word names the peer, and a large download whose
output goes to a file shows its progress as plain lines.
"""

import os
import pty
import random
import re
import subprocess
import threading
import time
import unittest

from netns import scaled
from test_sync import (CHANGE_COUNT_LINE, DELETED_LINE, STAMP, SYNC_TIME, SyncTestCase,
                       download_line, local_delete_line, write_file)

UP_TO_DATE = STAMP + "\u2713 Up to date$"
CHANGED_NAME = re.compile("^  \u25B3 (.*)$")
MORE_NAMES = re.compile("^  \u2026 and (\\d+) more$")


def result_line(received, sent):
    return STAMP + "\u2713 %d received, %d sent$" % (received, sent)


class ChangeLinesTest(SyncTestCase):

    def names_after(self, process, index, count):
        """The indented names that follow the count line at index, once count are in."""
        names = []
        deadline = time.monotonic() + scaled(5)
        while len(names) < count and time.monotonic() < deadline:
            names = [m.group(1) for m in map(CHANGED_NAME.search, process.lines[index + 1:]) if m]
            time.sleep(0.05)
        return names

    def test_every_change_of_a_burst_is_named(self):
        (ns,) = self.lab.lan(1)
        folder = self.lab.folder()
        pondix = self.start_peer(ns, "alpha", folder)
        pondix.wait_ready()

        # Six files made at once: a count line, then each name once.
        six = ["report-%d.txt" % i for i in (4, 1, 6, 2, 5, 3)]
        for name in six:
            write_file(folder, name, b"made with the others: " + name.encode())
        self.assertEqual(pondix.expect(CHANGE_COUNT_LINE, scaled(5)).group(1), "6")
        count_at = pondix.last_index
        self.assertCountEqual(self.names_after(pondix, count_at, 6), six, pondix.describe())

        # More than ten: the first ten named, then how many more.
        many = ["many-%02d.txt" % i for i in range(14)]
        for name in many:
            write_file(folder, name, b"one of many")
        self.assertEqual(pondix.expect(CHANGE_COUNT_LINE, scaled(5)).group(1), "14")
        count_at = pondix.last_index
        more = pondix.expect(MORE_NAMES, scaled(2))
        self.assertEqual(more.group(1), "4")
        shown = [m.group(1) for m in map(CHANGED_NAME.search,
                                         pondix.lines[count_at + 1:pondix.last_index]) if m]
        self.assertEqual(len(shown), 10, pondix.describe())
        self.assertEqual(len(set(shown)), 10, pondix.describe())
        self.assertTrue(set(shown) <= set(many), pondix.describe())
        # No name of the first burst comes again.
        self.assertFalse(set(shown) & set(six))
        self.stop_cleanly(pondix)


class PeerLinesTest(SyncTestCase):

    def test_result_lines_count_what_went_to_that_peer_and_deletions_name_the_peer(self):
        a_ns, b_ns, c_ns = self.lab.lan(3)
        a_dir, b_dir, c_dir = self.lab.folder(), self.lab.folder(), self.lab.folder()
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        bravo = self.start_peer(b_ns, "bravo", b_dir)
        charlie = self.start_peer(c_ns, "charlie", c_dir)
        peers = [(alpha, a_ns), (bravo, b_ns), (charlie, c_ns)]
        self.wait_all_joined(peers)
        # The runs at each arrival find nothing: two lines on each peer.
        for process, _ in peers:
            process.wait_for_line(UP_TO_DATE, scaled(SYNC_TIME))
            process.wait_for_line(UP_TO_DATE, scaled(SYNC_TIME), process.last_index + 1)
        folders = [a_dir, b_dir, c_dir]

        # Three files made on bravo: alpha and charlie each fetch them from bravo.
        made = {"b%d.txt" % i: b"made on bravo %d\n" % i * 50 for i in range(3)}
        for name, content in made.items():
            write_file(b_dir, name, content)
        for process in (alpha, charlie):
            process.wait_for_line(result_line(3, 0), scaled(SYNC_TIME))
        self.converge(folders, lambda f: set(f) == set(made), what="bravo's files")

        # A file made on alpha: bravo's run against alpha says what went to
        # alpha since bravo's last result line (3), not to charlie as well (6).
        write_file(a_dir, "a1.txt", b"made on alpha")
        bravo.wait_for_line(result_line(1, 3), scaled(SYNC_TIME))
        self.converge(folders, lambda f: "a1.txt" in f, what="alpha's file")
        # Said once: the next line counts from there.
        write_file(a_dir, "a2.txt", b"made on alpha again")
        bravo.wait_for_line(result_line(1, 0), scaled(SYNC_TIME), bravo.last_index + 1)
        self.converge(folders, lambda f: "a2.txt" in f, what="alpha's second file")
        self.assertFalse(any(re.search(result_line(1, 6), line) for line in bravo.lines),
                         bravo.describe())

        # Deleted on alpha: alpha's own line, and the peers' lines name it.
        os.remove(os.path.join(a_dir, "b1.txt"))
        self.converge(folders, lambda f: "b1.txt" not in f, what="deletion on alpha")
        alpha.wait_for_line(STAMP + "\u2715 b1\\.txt$", scaled(2))
        for process in (bravo, charlie):
            process.wait_for_line(local_delete_line("b1.txt", "alpha"), scaled(2))
            # Not taken for a deletion of its own.
            self.assertFalse(any(DELETED_LINE.search(line) for line in process.lines),
                             process.describe())
        for process, _ in peers:
            self.stop_cleanly(process)


class ProgressTest(SyncTestCase):

    SIZE = 24 * 1024 * 1024
    PLAIN_LINE = re.compile("^  \u2193 big\\.bin (\\d+)% of 24\\.0 MB, [\\d.]+ [KMG]?B/s, "
                            "\\d+:\\d\\d left$")

    def test_a_large_download_shows_plain_lines_in_a_file_and_a_redrawn_line_on_a_terminal(self):
        a_ns, b_ns, c_ns = self.lab.lan(3)
        a_dir, b_dir, c_dir = self.lab.folder(), self.lab.folder(), self.lab.folder()
        write_file(a_dir, "big.bin", random.Random(5).randbytes(self.SIZE),
                   int(time.time()) - 3600)
        # What bravo and charlie receive, at 8 Mbit/s: each download takes
        # about 25 s, in pieces of 64 KiB, 16 a second.
        for port in ("v2", "v3"):
            subprocess.run(self.lab.bridge.command(
                ["tc", "qdisc", "add", "dev", port, "root", "tbf", "rate", "8mbit", "burst",
                 "32kb", "latency", "400ms"]), check=True)
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        alpha.wait_ready()
        # bravo writes into a file, charlie onto a terminal.
        path = os.path.join(self.lab.temp_dir(), "bravo.out")
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        screen = bytearray()

        def read_terminal():
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                screen.extend(chunk)

        threading.Thread(target=read_terminal, daemon=True).start()
        began = time.monotonic()
        with open(path, "wb") as out:
            bravo = self.start_peer(b_ns, "bravo", b_dir, stdout=out)
        charlie = self.start_peer(c_ns, "charlie", c_dir, stdout=slave)
        os.close(slave)

        def lines():
            with open(path, "rb") as handle:
                return handle.read().decode("utf-8", "surrogateescape").split("\n")

        self.wait_until(lambda: any(re.search(download_line("big.bin"), l) for l in lines()),
                        scaled(SYNC_TIME), "the download of big.bin into bravo")
        took = time.monotonic() - began
        shown = lines()
        self.assertNotIn("\r", "".join(shown))
        self.assertFalse(any("[#" in line or "[." in line for line in shown), shown)
        progress = [line for line in shown if line.startswith("  \u2193 big.bin ") and
                    not re.search(download_line("big.bin"), line)]
        percents = []
        for line in progress:
            match = self.PLAIN_LINE.search(line)
            self.assertIsNotNone(match, progress)
            percents.append(int(match.group(1)))
        # One line every 10 s of the download, and no more.
        self.assertGreaterEqual(len(progress), 2, shown)
        self.assertLessEqual(len(progress), took / 10 + 1, shown)
        self.assertEqual(percents, sorted(percents), progress)

        # On the terminal: the bar redrawn in place at most 10 times a
        # second, its last state at 100 %, then the download line below it.
        self.wait_until(lambda: b"big.bin (24.0 MB)" in screen, scaled(SYNC_TIME),
                        "the download of big.bin onto charlie's terminal")
        took = time.monotonic() - began
        text = re.sub("\x1b\\[[0-9;]*m", "", bytes(screen).decode("utf-8", "replace"))
        redraws = re.findall("\r(  \u2193 big\\.bin \\[[#.]{20}\\] (\\d+)%[^\r]*)", text)
        self.assertGreaterEqual(len(redraws), 10, text[-2000:])
        self.assertLessEqual(len(redraws), took * 10 + 2, text[-2000:])
        last, percent = redraws[-1]
        self.assertEqual(percent, "100", text[-2000:])
        self.assertIn(", 0:00 left", last)
        self.assertTrue(re.search("\\] 100%[^\r\n]*\r\r?\n  \u2193 big\\.bin \\(24\\.0 MB\\)", text),
                        text[-2000:])

        self.assertEqual(bravo.stop(), 0, "\n".join(shown) + bravo.stderr.decode())
        self.assertEqual(charlie.stop(), 0, charlie.stderr.decode())
        self.stop_cleanly(alpha)

if __name__ == "__main__":
    unittest.main()
