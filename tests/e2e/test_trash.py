"""The trash across peers: what sync deletes or replaces on a peer is kept in
that peer's .pondix-trash, and `pondix --restore` puts it back, after which
the other peers take it again.

Three peers on one private bridge, as in test_sync; the folders are
compared without their trashes (each peer's trash is its own).
"""

import glob
import os
import re
import time
import unittest

import fakepeer
from netns import scaled
from test_sync import (JOIN_TIME, TRASH, SyncTestCase, download_line, joined,
                       local_delete_line, read_file, write_file)

# A kept name: the stamp of its removal (UTC) before the extension.
KEPT = r"~\d{4}-\d\d-\d\d_\d{6}Z(-\d+)?"


def kept_versions(folder, name):
    """The bytes of every version of name kept in folder's trash."""
    stem, ext = os.path.splitext(name)
    found = []
    for path in glob.glob(os.path.join(folder, TRASH, glob.escape(stem) + "~*" + glob.escape(ext))):
        relative = os.path.relpath(path, os.path.join(folder, TRASH)).replace(os.sep, "/")
        if re.fullmatch(re.escape(stem) + KEPT + re.escape(ext), relative):
            with open(path, "rb") as handle:
                found.append(handle.read())
    return found


class TrashAcrossPeersTest(SyncTestCase):

    def restore(self, ns, folder, *args):
        """Runs pondix --restore beside the running peer; returns its lines,
        the warnings (stderr) first and the rest (stdout) after."""
        process = self.lab.pondix(ns, "--restore", *args, folder=folder,
                                  label="pondix --restore in %s" % ns.name)
        self.assertEqual(process.wait_exit(scaled(10)), 0, process.describe())
        self.assertEqual(process.stray_stderr, b"", process.describe())
        return process.err_lines + process.out_lines

    def test_deleted_and_replaced_files_are_kept_and_come_back(self):
        a_ns, b_ns, c_ns = self.lab.lan(3)
        a_dir, b_dir, c_dir = self.lab.folder(), self.lab.folder(), self.lab.folder()
        folders = [a_dir, b_dir, c_dir]
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        bravo = self.start_peer(b_ns, "bravo", b_dir)
        charlie = self.start_peer(c_ns, "charlie", c_dir)
        peers = [(alpha, a_ns), (bravo, b_ns), (charlie, c_ns)]
        self.wait_all_joined(peers)

        hour_ago = int(time.time()) - 3600
        write_file(a_dir, "docs/report.txt", b"the report, as it was", hour_ago)
        write_file(a_dir, "notes.txt", b"first notes", hour_ago)
        self.converge(folders, lambda f: {"docs/report.txt", "notes.txt"} <= set(f),
                      what="files made on alpha")

        # A newer version from alpha replaces bravo's and charlie's copies:
        # each keeps the old one.
        write_file(a_dir, "notes.txt", b"second notes, newer")
        self.converge(folders, lambda f: f["notes.txt"][0] == len(b"second notes, newer"),
                      what="newer version from alpha")
        for folder in (b_dir, c_dir):
            self.assertEqual(kept_versions(folder, "notes.txt"), [b"first notes"], folder)

        # Deleted on alpha: gone from bravo and charlie, and kept in their trashes.
        os.remove(os.path.join(a_dir, "docs/report.txt"))
        self.converge(folders, lambda f: "docs/report.txt" not in f, what="deletion on alpha")
        for process, folder in ((bravo, b_dir), (charlie, c_dir)):
            process.wait_for_line(local_delete_line("docs/report.txt"), scaled(2))
            self.assertEqual(kept_versions(folder, "docs/report.txt"),
                             [b"the report, as it was"], folder)
        # The user deleted it on alpha, not Pondix: nothing kept there.
        self.assertFalse(os.path.exists(os.path.join(a_dir, TRASH)))

        # Put back on bravo, beside its running peer: every peer takes it again.
        # Not at once: a peer takes a file back only when it is newer than the
        # deletion by more than the one second that counts as the same time.
        time.sleep(2.5)
        lines = self.restore(b_ns, b_dir)
        removed = r"  \u2193 docs/report\.txt \(removed \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\)"
        self.assertTrue(any(re.fullmatch(removed, line) for line in lines), "\n".join(lines))
        # The old notes were replaced within the hour too, but notes.txt is there.
        left = r"  \u26A0 %s left in the trash as %s/%s%s%s: a file of that name exists"
        self.assertTrue(any(re.fullmatch(left % ("notes\\.txt", re.escape(TRASH), "notes", KEPT,
                                                 "\\.txt"), line) for line in lines),
                        "\n".join(lines))
        self.assertEqual(lines[-1], "\u2713 1 restored, 1 left in the trash", "\n".join(lines))
        files = self.converge(folders, lambda f: "docs/report.txt" in f, what="restored on bravo")
        self.assertEqual(read_file(a_dir, "docs/report.txt"), b"the report, as it was")
        self.assertGreaterEqual(files["docs/report.txt"][1], hour_ago + 3000)
        alpha.wait_for_line(download_line("docs/report.txt"), scaled(2))
        self.assertEqual(kept_versions(b_dir, "docs/report.txt"), [])

        # On charlie the file is back already: its kept version stays and is named.
        lines = self.restore(c_ns, c_dir)
        self.assertTrue(any(re.fullmatch(left % ("docs/report\\.txt", re.escape(TRASH),
                                                 "docs/report", KEPT, "\\.txt"), line)
                            for line in lines), "\n".join(lines))
        self.assertEqual(lines[-1], "\u2713 0 restored, 2 left in the trash", "\n".join(lines))
        self.assertEqual(kept_versions(c_dir, "docs/report.txt"), [b"the report, as it was"])

        # The trash was never listed or served: no list names it, and each
        # trash holds only what its own peer kept.
        for ns, other in ((a_ns, b_ns), (b_ns, c_ns), (c_ns, a_ns)):
            sock = fakepeer.connect(self.lab, other, ns.address, 7732, scaled(5))
            names = [entry.name for entry in fakepeer.parse_file_list(
                fakepeer.exchange(sock, fakepeer.file_list_request(), scaled(5)).data)]
            self.assertIn(b"notes.txt", names)
            self.assertEqual([n for n in names if n.lower().startswith(TRASH.encode())], [])
        for folder, count in ((a_dir, 0), (b_dir, 1), (c_dir, 2)):
            kept = [name for _, _, names in os.walk(os.path.join(folder, TRASH)) for name in names]
            self.assertEqual(len(kept), count, (folder, kept))
        self.assert_no_temp_files(folders)
        for process, _ in peers:
            self.assertTrue(process.alive, process.describe())
        for process, _ in peers:
            self.stop_cleanly(process)


class TrashOffTest(SyncTestCase):

    def test_trash_days_zero_keeps_nothing(self):
        a_ns, b_ns = self.lab.lan(2)
        a_dir, b_dir = self.lab.folder(), self.lab.folder()
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        bravo = self.lab.pondix(b_ns, "--name", "bravo", "--trash-days", "0", folder=b_dir)
        self.processes.append(bravo)
        for process in (alpha, bravo):
            process.wait_ready()
        bravo.wait_for_line(joined("alpha", a_ns.address), scaled(JOIN_TIME))
        self.assertIn("\u25B8 Trash: off (0 files in %s)" % os.path.join(b_dir, TRASH),
                      bravo.lines)
        write_file(a_dir, "a.txt", b"old", int(time.time()) - 3600)
        self.converge([a_dir, b_dir], lambda f: "a.txt" in f)
        write_file(a_dir, "a.txt", b"newer")
        self.converge([a_dir, b_dir], lambda f: f["a.txt"][0] == 5)
        os.remove(os.path.join(a_dir, "a.txt"))
        self.converge([a_dir, b_dir], lambda f: "a.txt" not in f)
        self.assertFalse(os.path.exists(os.path.join(b_dir, TRASH)))
        for process in (alpha, bravo):
            self.stop_cleanly(process)


if __name__ == "__main__":
    unittest.main()
