"""A file changed on two computers while they could not reach each other.

The newer version takes the name everywhere; the other stays beside it as
"name.conflict-<computer>-<UTC time of its edit>.ext", made on the computer
that held it and synced like any file, with a yellow line on the peers. A
change and a deletion meet as a change that stays. Each case takes every
link of the bridge down for a few seconds, lets the peers edit, and brings
the links back.
"""

import os
import re
import time
import unittest

from netns import scaled
from test_sync import CHANGED_LINE, DELETED_LINE, RESULT, SyncTestCase, read_file, write_file

OUTAGE = 5
# The peers meet again within seconds; this limit only catches a case that
# never settles, the time taken is printed.
SETTLE_LIMIT = 30
SHARED = "shared.txt"
LONG = "l" * 240 + ".txt"


def stamp(unix):
    return time.strftime("%Y%m%d-%H%M%S", time.gmtime(unix))


def copy_name(name, computer, unix):
    stem, ext = os.path.splitext(name)
    return "%s.conflict-%s-%s%s" % (stem, computer, stamp(unix), ext)


def copies_in(files):
    return sorted(name for name in files if ".conflict-" in name)


class ConflictTest(SyncTestCase):

    def meet_after_edits(self, case, names, edits, expected, copies=0, before=None):
        """names: the peers; edits: per peer, (file, content or None to
        delete, seconds ago); expected: {file: content} everywhere once the
        peers meet again, beside the conflict copies; copies: how many.
        Returns the peers, the folders, the files and the time of the edits."""
        namespaces = self.lab.lan(len(names))
        folders = [self.lab.folder() for _ in names]
        old = int(time.time()) - 3600
        for folder in folders:
            for name, content in (before or {SHARED: b"as it was\n"}).items():
                write_file(folder, name, content, old)
        peers = [self.start_peer(ns, name, folder)
                 for ns, name, folder in zip(namespaces, names, folders)]
        self.wait_all_joined(list(zip(peers, namespaces)))
        self.converge(folders, what="%s: before the outage" % case)
        for peer in peers:
            peer.wait_for_line(RESULT, scaled(10))

        links = ["v%d" % index for index in range(1, len(names) + 1)]
        for link in links:
            self.lab.bridge.ip("link", "set", link, "down")
        went_down = time.monotonic()
        now = int(time.time())
        for peer, folder, changes in zip(peers, folders, edits):
            mark = len(peer.lines)
            for name, content, ago in changes:
                if content is None:
                    os.remove(os.path.join(folder, name))
                else:
                    write_file(folder, name, content, now - ago)
            if changes:
                pattern = DELETED_LINE.pattern if changes[-1][1] is None else CHANGED_LINE.pattern
                peer.wait_for_line(pattern, scaled(5), start=mark)
        left = OUTAGE - (time.monotonic() - went_down)
        if left > 0:
            time.sleep(left)
        for link in links:
            self.lab.bridge.ip("link", "set", link, "up")
        came_back = time.monotonic()

        def settled(files):
            kept = copies_in(files)
            return set(files) - set(kept) == set(expected) and len(kept) == copies

        files = self.converge(folders, settled, scaled(SETTLE_LIMIT),
                              what="%s: alike after the outage" % case)
        print("\n  %s: alike %.1f s after the links came back" % (
            case, time.monotonic() - came_back))
        for name, content in expected.items():
            for folder in folders:
                self.assertEqual(read_file(folder, name), content, "%s: %s" % (case, name))
        return peers, folders, files, now

    def lines_with(self, peer, text):
        return [line for line in peer.lines if text in line]

    def test_both_edit_the_newer_stays_and_the_other_is_kept_beside_it(self):
        long_copy_prefix = LONG[:-4]
        cases = [
            # name, the file, alpha's edit, bravo's edit (newer)
            ("a short name", SHARED),
            ("a name too long for the suffix", LONG),
        ]
        for case, name in cases:
            with self.subTest(case):
                before = {name: b"as it was\n"}
                peers, folders, files, edited = self.meet_after_edits(
                    case, ["alpha", "bravo"],
                    [[(name, b"alpha's edit\n", 20)], [(name, b"bravo's edit, newer\n", 10)]],
                    {name: b"bravo's edit, newer\n"},
                    copies=1, before=before)
                copies = copies_in(files)
                self.assertEqual(len(copies), 1, copies)
                copy = copies[0]
                if name == SHARED:
                    self.assertEqual(copy, copy_name(SHARED, "alpha", edited - 20))
                else:
                    self.assertLessEqual(len(copy.encode()), 255)
                    self.assertTrue(copy.startswith(long_copy_prefix[:100]), copy)
                    self.assertIn(".conflict-alpha-%s" % stamp(edited - 20), copy)
                    self.assertTrue(copy.endswith(".txt"), copy)
                for folder in folders:
                    self.assertEqual(read_file(folder, copy), b"alpha's edit\n")
                # The copy keeps the time of the edit it holds.
                self.assertEqual(files[copy][1], edited - 20)
                alpha, bravo = peers
                # Both consoles name the file, both computers and the copy.
                for peer in peers:
                    peer.wait_for_line(re.escape("Conflict: %s changed on alpha and on bravo" % name)
                                       + ".*" + re.escape(copy), scaled(5))
                for peer in peers:
                    self.stop_cleanly(peer)
                    self.processes.remove(peer)

    def test_three_peers_each_edit_every_other_version_is_kept(self):
        peers, folders, files, now = self.meet_after_edits(
            "three peers", ["alpha", "bravo", "charlie"],
            [[(SHARED, b"alpha's\n", 30)], [(SHARED, b"bravo's\n", 20)],
             [(SHARED, b"charlie's, the newest\n", 10)]],
            {SHARED: b"charlie's, the newest\n"},
            copies=2)
        alpha_copy = copy_name(SHARED, "alpha", now - 30)
        bravo_copy = copy_name(SHARED, "bravo", now - 20)
        self.assertEqual(copies_in(files), sorted([alpha_copy, bravo_copy]))
        for folder in folders:
            self.assertEqual(read_file(folder, alpha_copy), b"alpha's\n")
            self.assertEqual(read_file(folder, bravo_copy), b"bravo's\n")
        # charlie did not take part in either settlement: it learns of each
        # from the copy that arrives.
        charlie = peers[2]
        for copy in (alpha_copy, bravo_copy):
            charlie.wait_for_line(re.escape(copy), scaled(5))

    def test_the_same_bytes_on_both_sides_are_no_conflict(self):
        peers, folders, files, now = self.meet_after_edits(
            "the same bytes", ["alpha", "bravo"],
            [[(SHARED, b"the same edit\n", 20)], [(SHARED, b"the same edit\n", 10)]],
            {SHARED: b"the same edit\n"})
        self.assertEqual(copies_in(files), [])
        for peer in peers:
            self.assertEqual(self.lines_with(peer, "Conflict:"), [], peer.describe())

    def test_deleted_on_one_side_changed_on_the_other_the_change_stays(self):
        peers, folders, files, now = self.meet_after_edits(
            "edit and delete", ["alpha", "bravo"],
            [[(SHARED, None, 0)], [(SHARED, b"bravo's edit\n", 10)]],
            {SHARED: b"bravo's edit\n"})
        self.assertEqual(copies_in(files), [])
        for peer in peers:
            peer.wait_for_line(re.escape("%s deleted on alpha but changed on bravo" % SHARED),
                               scaled(5))

    def test_a_conflict_copy_edited_again_is_no_conflict_of_its_own(self):
        name = "notes.txt"
        peers, folders, files, now = self.meet_after_edits(
            "first conflict", ["alpha", "bravo"],
            [[(name, b"alpha's\n", 40)], [(name, b"bravo's\n", 30)]],
            {name: b"bravo's\n"}, copies=1,
            before={name: b"as it was\n"})
        copy = copies_in(files)[0]
        alpha, bravo = peers
        a_dir, b_dir = folders
        # Both edit the copy while apart: the newer wins, as any file's.
        self.lab.bridge.ip("link", "set", "v1", "down")
        self.lab.bridge.ip("link", "set", "v2", "down")
        edited = int(time.time())
        for peer, folder, content, ago in ((alpha, a_dir, b"alpha again\n", 20),
                                           (bravo, b_dir, b"bravo again, newer\n", 10)):
            mark = len(peer.lines)
            write_file(folder, copy, content, edited - ago)
            peer.wait_for_line(CHANGED_LINE.pattern, scaled(5), start=mark)
        time.sleep(OUTAGE)
        self.lab.bridge.ip("link", "set", "v1", "up")
        self.lab.bridge.ip("link", "set", "v2", "up")
        expected = {name: b"bravo's\n", copy: b"bravo again, newer\n"}
        self.converge(folders, lambda files: set(files) == set(expected), scaled(SETTLE_LIMIT),
                      what="the copy edited on both sides")
        for folder in folders:
            for file_name, content in expected.items():
                self.assertEqual(read_file(folder, file_name), content)


if __name__ == "__main__":
    unittest.main()
