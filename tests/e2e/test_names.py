"""Names on disk: two names that differ only in letter case are two files on
a disk that tells them apart; a name too long for the trash's stamp is
still updated and deleted with the trash on; a drive mounted inside the
folder takes updates and deletions as any other folder does; an empty
folder, a link or a pipe that stands where a peer has a file is removed
without a word to that peer.

Two peers on a private bridge, as in test_sync.
"""

import os
import re
import subprocess
import time
import unittest

from netns import scaled
from test_sync import (SyncTestCase, TRASH, download_line, local_delete_line, read_file,
                       write_file)


def kept_files(folder):
    """Every file in folder's trash, relative to the trash."""
    found = []
    for root, dirs, names in os.walk(os.path.join(folder, TRASH)):
        for name in names:
            found.append(os.path.relpath(os.path.join(root, name), os.path.join(folder, TRASH)))
    return found


class NamesTestCase(SyncTestCase):

    def two_peers(self, b_dir=None):
        a_ns, b_ns = self.lab.lan(2)
        a_dir, b_dir = self.lab.folder(), b_dir or self.lab.folder()
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        bravo = self.start_peer(b_ns, "bravo", b_dir)
        self.wait_all_joined([(alpha, a_ns), (bravo, b_ns)])
        return (alpha, a_ns, a_dir), (bravo, b_ns, b_dir)


class CasePairTest(NamesTestCase):

    def test_a_case_pair_syncs_and_deletes_independently(self):
        (alpha, _, a_dir), (bravo, _, b_dir) = self.two_peers()
        hour_ago = int(time.time()) - 3600
        write_file(a_dir, "inc/xt_CONNMARK.h", b"upper: the target", hour_ago)
        write_file(a_dir, "inc/xt_connmark.h", b"lower: the match, longer", hour_ago)
        write_file(a_dir, "Notes.txt", b"Notes", hour_ago)
        write_file(a_dir, "NOTES.txt", b"NOTES!", hour_ago)
        pair = {"inc/xt_CONNMARK.h", "inc/xt_connmark.h", "Notes.txt", "NOTES.txt"}
        self.converge([a_dir, b_dir], lambda f: pair <= set(f), what="case pairs")
        self.assertEqual(read_file(b_dir, "inc/xt_CONNMARK.h"), b"upper: the target")
        self.assertEqual(read_file(b_dir, "inc/xt_connmark.h"), b"lower: the match, longer")

        # A change to one reaches its own name only.
        write_file(a_dir, "inc/xt_connmark.h", b"lower, changed")
        self.converge([a_dir, b_dir], lambda f: f["inc/xt_connmark.h"][0] == 14,
                      what="one of the pair changed")
        self.assertEqual(read_file(b_dir, "inc/xt_CONNMARK.h"), b"upper: the target")

        # Deleting one deletes it alone, on both peers.
        os.remove(os.path.join(a_dir, "Notes.txt"))
        self.converge([a_dir, b_dir], lambda f: "Notes.txt" not in f, what="one deleted")
        bravo.wait_for_line(local_delete_line("Notes.txt"), scaled(2))
        time.sleep(1.5)  # a wrong deletion of the other would come now
        for folder in (a_dir, b_dir):
            self.assertEqual(read_file(folder, "NOTES.txt"), b"NOTES!")
            self.assertEqual(read_file(folder, "inc/xt_CONNMARK.h"), b"upper: the target")
        self.assertFalse(any("NOTES.txt" in line for line in bravo.lines if "\u2715" in line),
                         bravo.describe())
        for process in (alpha, bravo):
            self.stop_cleanly(process)


class LongNameTest(NamesTestCase):

    def test_a_249_byte_name_is_updated_deleted_and_restored_with_the_trash_on(self):
        (alpha, _, a_dir), (bravo, b_ns, b_dir) = self.two_peers()
        name = "docs/" + "l" * 245 + ".txt"  # a 249-byte leaf
        write_file(a_dir, name, b"first", int(time.time()) - 3600)
        self.converge([a_dir, b_dir], lambda f: name in f, what="long name")

        write_file(a_dir, name, b"second version")
        self.converge([a_dir, b_dir], lambda f: f[name][0] == 14, what="long name updated")
        os.remove(os.path.join(a_dir, name))
        self.converge([a_dir, b_dir], lambda f: name not in f, what="long name deleted")
        bravo.wait_for_line(local_delete_line(name), scaled(2))
        self.assertFalse(any(line.startswith("[") and "\u2715" not in line and "trash" in line
                             for line in bravo.lines), bravo.describe())
        kept = kept_files(b_dir)
        self.assertEqual(len([k for k in kept if not k.endswith(".name")]), 2, kept)
        self.assertTrue(all(len(os.path.basename(k).encode()) <= 255 for k in kept), kept)

        # Back under its whole name, and every peer takes it again.
        time.sleep(2.5)
        restore = self.lab.pondix(b_ns, "--restore", folder=b_dir, label="pondix --restore")
        self.assertEqual(restore.wait_exit(scaled(10)), 0, restore.describe())
        self.assertEqual(restore.out_lines[-1], "\u2713 1 restored, 0 left in the trash",
                         restore.describe())
        self.converge([a_dir, b_dir], lambda f: name in f, what="long name restored")
        self.assertEqual(read_file(a_dir, name), b"second version")
        alpha.wait_for_line(download_line(name), scaled(2))
        for process in (alpha, bravo):
            self.stop_cleanly(process)


class MountInsideTheFolderTest(NamesTestCase):

    def test_a_drive_mounted_inside_the_folder_takes_updates_and_deletions(self):
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        b_dir = self.lab.folder()
        mount = os.path.join(b_dir, "mnt")
        os.makedirs(mount)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", mount]).returncode:
            self.skipTest("cannot mount a tmpfs here")
        # Before the lab's folders go: lazily, as a peer may still hold a file there.
        self.addCleanup(subprocess.run, ["umount", "-l", mount])
        (alpha, _, a_dir), (bravo, _, b_dir) = self.two_peers(b_dir)
        big = os.urandom(9 * 1024 * 1024)  # large enough to come through a part file
        hour_ago = int(time.time()) - 3600
        write_file(a_dir, "mnt/big.bin", big, hour_ago)
        write_file(a_dir, "mnt/small.txt", b"small", hour_ago)
        self.converge([a_dir, b_dir], lambda f: {"mnt/big.bin", "mnt/small.txt"} <= set(f),
                      what="files onto the mounted drive")

        write_file(a_dir, "mnt/big.bin", big[::-1])
        write_file(a_dir, "mnt/small.txt", b"small, newer")
        self.converge([a_dir, b_dir],
                      lambda f: f["mnt/small.txt"][0] == 12 and
                      read_file(b_dir, "mnt/big.bin") == big[::-1],
                      what="updates on the mounted drive")
        os.remove(os.path.join(a_dir, "mnt/small.txt"))
        self.converge([a_dir, b_dir], lambda f: "mnt/small.txt" not in f,
                      what="deletion on the mounted drive")
        bravo.wait_for_line(local_delete_line("mnt/small.txt"), scaled(2))
        # The old versions are in the trash, on the folder's own drive.
        kept = sorted(kept_files(b_dir))
        self.assertEqual(len(kept), 3, kept)
        self.assertFalse(any("Cannot" in line for line in bravo.lines), bravo.describe())
        self.assertEqual(len([l for l in bravo.lines if re.search(download_line("mnt/big.bin"), l)]), 2,
                         bravo.describe())
        self.assert_no_temp_files([a_dir, b_dir])
        for process in (alpha, bravo):
            self.stop_cleanly(process)


class NoFileInTheWayTest(NamesTestCase):

    def test_removing_a_folder_link_or_pipe_in_the_way_of_a_peers_file_leaves_that_file(self):
        b_dir = self.lab.folder()
        os.makedirs(os.path.join(b_dir, "x-folder"))
        os.symlink("/nowhere-at-all", os.path.join(b_dir, "x-link"))
        os.mkfifo(os.path.join(b_dir, "x-pipe"))
        write_file(b_dir, "zz-last.txt", b"removed last", int(time.time()) - 3600)
        (alpha, _, a_dir), (bravo, _, b_dir) = self.two_peers(b_dir)
        shadowed = {"x-folder": b"a file", "x-link": b"another file", "x-pipe": b"a third"}
        for name, content in shadowed.items():
            write_file(a_dir, name, content, int(time.time()) - 3600)
        # Bravo passes each over: something of that name is in its way.
        for name in shadowed:
            bravo.wait_for_line("%s: .* in the way" % name, scaled(30))
        self.converge([a_dir], lambda f: "zz-last.txt" in f, what="zz-last.txt on alpha")

        # Removed on bravo, zz-last.txt with them: its notice goes out after
        # any for the others would have.
        os.rmdir(os.path.join(b_dir, "x-folder"))
        os.remove(os.path.join(b_dir, "x-link"))
        os.remove(os.path.join(b_dir, "x-pipe"))
        os.remove(os.path.join(b_dir, "zz-last.txt"))
        alpha.wait_for_line(local_delete_line("zz-last.txt"), scaled(10))
        # Nothing is in bravo's way now: a change on alpha brings the files over.
        write_file(a_dir, "after.txt", b"after")
        self.converge([b_dir], lambda f: set(shadowed) | {"after.txt"} <= set(f),
                      what="alpha's files on bravo")
        for name, content in shadowed.items():
            self.assertEqual(read_file(a_dir, name), content)
            self.assertEqual(read_file(b_dir, name), content)
        # Alpha's trash holds zz-last.txt alone.
        kept = kept_files(a_dir)
        self.assertEqual(len(kept), 1, kept)
        self.assertTrue(kept[0].startswith("zz-last"), kept)
        for name in shadowed:
            self.assertFalse(any(re.search(local_delete_line(name), line) for line in alpha.lines),
                             alpha.describe())
        for process in (alpha, bravo):
            self.stop_cleanly(process)


if __name__ == "__main__":
    unittest.main()
