"""Peers that missed each other's notices meet again without any further change.

A link taken down on the bridge for a few seconds (a cable, Wi-Fi lost, a
laptop asleep) keeps both peers in each other's tables, so nothing says that
anything was missed: the peers must find out by themselves, once the link is
back, and each must ask the other what changed. A peer also asks each known
peer regularly, and such a check that finds nothing leaves no line behind.
"""

import threading
import time
import unittest

import fakepeer
from netns import scaled
from test_conflicts import copy_name
from test_sync import (CHANGED_LINE, RESULT, STAMP, UDP_PORT, FakeServer, SyncTestCase,
                       download_line, joined, read_file, write_file)

# A peer back after an outage is in sync within 5 s; this limit only catches
# a peer that never heals, the time taken is printed.
HEAL_LIMIT = 30
# One regular check's interval, and some room for a run.
CHECK_LIMIT = 45
FAKE_PORT = 7800


class OutageTest(SyncTestCase):

    # name, how long the link stays down, alpha's edits, bravo's edits:
    # {file: content}; shared.txt is on both sides before the outage, and
    # bravo's edit of it is newer (alpha's is then kept as a conflict copy). Each outage is long enough for the notices
    # of the edits to give up (a notice waits 1.5 s for its connection), and
    # short of the 15 s after which a silent peer leaves the table (its
    # return is then a join, which starts a run anyway).
    CASES = [
        ("both sides edit", 5, {"from-alpha.txt": b"made on alpha\n", "shared.txt": b"alpha's\n"},
         {"from-bravo.txt": b"made on bravo\n", "shared.txt": b"bravo's, newer\n"}),
        # Only alpha's notices are lost: bravo knows of no failure, and must
        # still be asked to look.
        ("only one side edits", 10, {"from-alpha.txt": b"made on alpha\n",
                                 "shared.txt": b"alpha's edit\n"}, {}),
    ]

    def test_edits_during_an_outage_meet_once_the_link_is_back(self):
        for case, outage, alpha_edits, bravo_edits in self.CASES:
            with self.subTest(case):
                self.heal(case, outage, alpha_edits, bravo_edits)

    def heal(self, case, outage, alpha_edits, bravo_edits):
        a_ns, b_ns = self.lab.lan(2)
        bridge = self.lab.bridge
        a_dir, b_dir = self.lab.folder(), self.lab.folder()
        before = int(time.time()) - 3600
        for folder in (a_dir, b_dir):
            write_file(folder, "shared.txt", b"as it was\n", before)
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        bravo = self.start_peer(b_ns, "bravo", b_dir)
        self.wait_all_joined([(alpha, a_ns), (bravo, b_ns)])
        folders = [a_dir, b_dir]
        self.converge(folders, what="%s: before the outage" % case)
        for process in (alpha, bravo):
            process.wait_for_line(RESULT, scaled(10))

        bridge.ip("link", "set", "v1", "down")
        went_down = time.monotonic()
        now = int(time.time())
        marks = {alpha: len(alpha.lines), bravo: len(bravo.lines)}
        for process, folder, edits, when in ((alpha, a_dir, alpha_edits, now - 20),
                                             (bravo, b_dir, bravo_edits, now - 10)):
            for name, content in edits.items():
                write_file(folder, name, content, when)
            if edits:
                process.wait_for_line(CHANGED_LINE.pattern, scaled(5), start=marks[process])
        left = outage - (time.monotonic() - went_down)
        if left > 0:
            time.sleep(left)
        bridge.ip("link", "set", "v1", "up")
        came_back = time.monotonic()

        expected = {"shared.txt": b"as it was\n"}
        expected.update(alpha_edits)
        expected.update(bravo_edits)
        if "shared.txt" in alpha_edits and "shared.txt" in bravo_edits:
            # Both changed it: alpha's older edit stays beside bravo's.
            expected[copy_name("shared.txt", "alpha", now - 20)] = alpha_edits["shared.txt"]

        def healed(files):
            return set(files) == set(expected)

        files = self.converge(folders, healed, scaled(HEAL_LIMIT),
                              what="%s: alike after the outage" % case)
        took = time.monotonic() - came_back
        print("\n  %s: alike %.1f s after the link came back (down %.1f s)" % (
            case, took, came_back - went_down))
        for name, content in expected.items():
            self.assertEqual(read_file(a_dir, name), content, name)
        # The newer edit won, as in any run.
        if "shared.txt" in bravo_edits:
            self.assertEqual(files["shared.txt"][1], now - 10)
        for process in (alpha, bravo):
            self.stop_cleanly(process)
            self.processes.remove(process)


class RegularCheckTest(SyncTestCase):
    """A fake peer of an older version (no list-since) whose list changes
    without a notice: only a regular check can find out."""

    def start_with_fake(self, entries, contents):
        host_ns, fake_ns = self.lab.lan(2)
        folder = self.lab.folder()
        server = FakeServer(self.lab, fake_ns, FAKE_PORT, entries, contents)
        pondix = self.start_peer(host_ns, "host", folder)
        pondix.wait_ready()
        fake = fakepeer.DiscoverySocket(self.lab, fake_ns, UDP_PORT)
        self.assertIsNotNone(fake.join("fake", host_ns.address, FAKE_PORT, scaled(5)),
                             pondix.describe())

        # Hellos keep the fake in the table, as a peer's own would.
        def greet():
            while not self.lab.closing.wait(2):
                fake.send(fakepeer.datagram(fakepeer.HELLO, "fake", FAKE_PORT), host_ns.address)
        threading.Thread(target=greet, daemon=True).start()
        pondix.expect(joined("fake", fake_ns.address), scaled(5))
        pondix.expect(STAMP + "\u21C4 fake\\.\\.\\.$", scaled(5))
        pondix.expect(RESULT, scaled(10))
        return pondix, server, folder

    def test_a_check_that_finds_nothing_says_nothing(self):
        now = fakepeer.now_days()
        pondix, server, folder = self.start_with_fake([("kept.txt", 4, now)], {"kept.txt": b"kept"})
        pondix.wait_for_line(download_line("kept.txt"), scaled(5))
        # The count of peers comes a few seconds after the join.
        pondix.expect(STAMP + "\u25CF 1 online: fake$", scaled(10))
        mark = len(pondix.lines)
        first = len(server.requested(fakepeer.CMD_FILE_LIST))
        self.wait_until(lambda: len(server.requested(fakepeer.CMD_FILE_LIST)) > first,
                        scaled(CHECK_LIMIT), "a regular check of the fake's list")
        # The fake cannot tell when the host is done with its answer: a line
        # of the check would show within a moment of the list.
        time.sleep(1)
        self.assertEqual(pondix.lines[mark:], [], pondix.describe())
        self.stop_cleanly(pondix)

    def test_a_change_no_notice_told_of_arrives_by_the_regular_check(self):
        now = fakepeer.now_days()
        pondix, server, folder = self.start_with_fake([("kept.txt", 4, now)], {"kept.txt": b"kept"})
        # The fake's list grows, and it tells nobody.
        server.contents[b"new.txt"] = b"new on the fake"
        server.entries = server.entries + [("new.txt", 15, now)]
        pondix.expect(STAMP + "\u21C4 fake\\.\\.\\.$", scaled(CHECK_LIMIT))
        pondix.expect(download_line("new.txt"), scaled(5))
        pondix.expect(STAMP + "\u2713 1 received, 0 sent$", scaled(5))
        self.assertEqual(read_file(folder, "new.txt"), b"new on the fake")
        self.stop_cleanly(pondix)


if __name__ == "__main__":
    unittest.main()
