"""Names kept out of sync: the folder's .pondixignore, shared by the group,
and --ignore, this computer's own. An ignored name stays where it is on
every peer: never fetched, never announced, never deleted by a notice; and a
change of .pondixignore takes effect while the peers run.

Two peers on one private bridge, as in test_sync.
"""

import hashlib
import os
import re
import struct
import time
import unittest

import fakepeer
from netns import scaled
from test_sync import (CHANGED_LINE, CMD_GET_FILE_REST, CMD_GET_FILES, DELETED_LINE, STAMP,
                       TCP_PORT, TRASH, SyncTestCase, read_file, write_file)

RULES_CHANGED = STAMP + "\u21C4 Ignore rules changed: %d in force$"
CMD_BLOCK_DIGESTS, CMD_GET_RANGES = 10, 11


def requests_naming(name, size, mtime):
    """(command, request, the answer when name is not served, how the answer
    begins when it is) for every request that names a file, asking for the
    version of size bytes at mtime (Unix seconds)."""
    name = os.fsencode(name)
    named = struct.pack("<H", len(name)) + name
    version = struct.pack("<qq", size, mtime)
    missing = struct.pack("<q", -1)
    found = struct.pack("<q", size)
    return [
        ("get", bytes([fakepeer.CMD_GET_FILE]) + named, missing, found),
        ("rest", bytes([CMD_GET_FILE_REST]) + named + struct.pack("<q", 0) + version +
         hashlib.sha256(b"").digest(), missing, found),
        ("batch", bytes([CMD_GET_FILES]) + struct.pack("<H", 1) + named, missing, found),
        ("digests", bytes([CMD_BLOCK_DIGESTS]) + named + version, missing, found),
        ("ranges", bytes([CMD_GET_RANGES]) + named + version + struct.pack("<Iqq", 1, 0, size),
         missing + struct.pack("<q", 0), found),
    ]


class IgnoreTest(SyncTestCase):

    def files_of(self, folder):
        files = self.disk.files(folder)
        self.assertIsNotNone(files)
        return files

    def arrive(self, folders, name, what):
        """Writes a marker on the first folder and waits until every folder
        has it: whatever was done before has been seen by then."""
        write_file(folders[0], name, what.encode())
        self.wait_until(lambda: all(os.path.exists(os.path.join(f, name)) for f in folders),
                        scaled(30), what)

    def assert_not_announced(self, process, name):
        for line in process.lines:
            for pattern in (CHANGED_LINE, DELETED_LINE):
                match = pattern.search(line)
                if match and (match.group(1) == name or match.group(1).startswith(name + "/")):
                    self.fail("%s announced %r\n%s" % (process.label, line, process.describe()))

    def test_ignored_names_stay_where_they_are(self):
        a_ns, b_ns = self.lab.lan(2)
        a_dir = self.lab.folder({
            ".pondixignore": b"# build output\nbuild/\n*.swp\n[bad\n",
            "build/out.o": b"object", "build/deep/more.o": b"more",
            "notes.txt": b"notes", "notes.txt.swp": b"swap", "old.log": b"alpha's log"})
        b_dir = self.lab.folder({"build/own.o": b"bravo's own", "old.log": b"bravo's log"})
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        # bravo's own rule: its logs are its own.
        bravo = self.lab.pondix(b_ns, "--name", "bravo", "--ignore", "*.log", folder=b_dir,
                                label="pondix bravo in %s" % b_ns.name)
        bravo.peer_name = "bravo"
        self.processes.append(bravo)
        # The bad line is said once, with its number; the other rules hold.
        alpha.wait_ready()
        self.assertTrue(any("\u25B8 Ignored: 2 rules (.pondixignore and --ignore)" == l
                            for l in alpha.lines), alpha.describe())
        alpha.wait_for_line(r"\.pondixignore, line 4: .*\"\[bad\"", scaled(5))
        self.wait_all_joined([(alpha, a_ns), (bravo, b_ns)])
        self.wait_until(lambda: os.path.exists(os.path.join(b_dir, "notes.txt")) and
                        os.path.exists(os.path.join(b_dir, ".pondixignore")),
                        scaled(30), "notes and rules on bravo")
        bravo.wait_for_line(RULES_CHANGED % 3, scaled(5))
        bravo.wait_for_line(r"\.pondixignore, line 4: ", scaled(5))

        # A folder made on alpha while it runs is neither announced nor sent.
        write_file(a_dir, "build/late/new.o", b"late")
        # bravo deletes an ignored file of its own: nothing goes to alpha.
        os.remove(os.path.join(b_dir, "build/own.o"))
        # alpha deletes old.log, which it shares and bravo ignores: bravo keeps its own.
        os.remove(os.path.join(a_dir, "old.log"))
        self.arrive([a_dir, b_dir], "marker.txt", "after the changes")
        time.sleep(scaled(2))  # the removal's quiet time and its notice

        self.assertEqual(sorted(self.files_of(b_dir)),
                         [".pondixignore", "marker.txt", "notes.txt", "old.log"])
        self.assertEqual(read_file(b_dir, "old.log"), b"bravo's log")
        self.assertEqual(sorted(self.files_of(a_dir)),
                         [".pondixignore", "build/deep/more.o", "build/late/new.o", "build/out.o",
                          "marker.txt", "notes.txt", "notes.txt.swp"])
        self.assert_not_announced(alpha, "build")
        self.assert_not_announced(bravo, "build")
        self.assert_not_announced(bravo, "old.log")
        for process in (alpha, bravo):
            self.stop_cleanly(process)

    def test_ignored_names_are_missing_to_every_request(self):
        # Asked directly, as any host on the network may: a name kept out of
        # sync (by .pondixignore or --ignore), or in the trash, is missing to
        # every request that names a file; a shared name is served.
        (ns,) = self.lab.lan(1)
        hour_ago = int(time.time()) - 3600
        folder = self.lab.folder({".pondixignore": b"private/\n"})
        withheld = ["notes.secret", "private/plan.txt", TRASH + "/old.txt"]
        for name in withheld + ["open.txt"]:
            write_file(folder, name, b"hello", hour_ago)
        peer = self.start_peer(ns, "alpha", folder, "--ignore", "*.secret")
        peer.wait_ready()
        for name in withheld + ["open.txt"]:
            for command, request, missing, found in requests_naming(name, 5, hour_ago):
                sock = fakepeer.connect(self.lab, ns, "127.0.0.1", TCP_PORT, scaled(5))
                answer = fakepeer.exchange(sock, request, scaled(5))
                sock.close()
                if name == "open.txt":
                    self.assertTrue(answer.data.startswith(found), (command, name, answer))
                else:
                    self.assertEqual(answer.data, missing, (command, name, answer))
        self.stop_cleanly(peer)

    def test_a_change_of_the_rules_takes_effect_at_once(self):
        a_ns, b_ns = self.lab.lan(2)
        a_dir = self.lab.folder({"cache/old.txt": b"old", "keep.txt": b"keep"})
        b_dir = self.lab.folder()
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        bravo = self.start_peer(b_ns, "bravo", b_dir)
        self.wait_all_joined([(alpha, a_ns), (bravo, b_ns)])
        folders = [a_dir, b_dir]
        self.converge(folders, lambda f: "cache/old.txt" in f, what="first sync")

        # Ignored from now on: dropped from the lists, deleted nowhere.
        write_file(a_dir, ".pondixignore", b"cache/\n")
        for process in (alpha, bravo):
            process.wait_for_line(RULES_CHANGED % 1, scaled(30))
        os.remove(os.path.join(a_dir, "cache/old.txt"))
        write_file(a_dir, "cache/new.txt", b"new")
        self.arrive(folders, "marker.txt", "after the rule")
        time.sleep(scaled(2))
        self.assertEqual(sorted(self.files_of(b_dir)),
                         [".pondixignore", "cache/old.txt", "keep.txt", "marker.txt"])
        self.assert_not_announced(alpha, "cache")

        # No longer ignored: scanned and synced both ways.
        write_file(a_dir, ".pondixignore", b"# nothing ignored\n")
        files = self.converge(folders, lambda f: {"cache/old.txt", "cache/new.txt"} <= set(f),
                              what="names no longer ignored")
        self.assertEqual(read_file(a_dir, "cache/old.txt"), b"old")
        self.assertIn(".pondixignore", files)
        for process in (alpha, bravo):
            process.wait_for_line(RULES_CHANGED % 0, scaled(5))
            self.stop_cleanly(process)

    def test_a_rule_of_many_stars_holds_no_peer_up(self):
        # A matcher that tries every place each star could end takes years
        # over this name; the peer that matched it under its list's lock
        # answered no one and could not be stopped.
        stars = b"*a*a*a*a*a*a*a*a*a*a*b\n"
        long_name = "a" * 100
        a_ns, b_ns = self.lab.lan(2)
        a_dir = self.lab.folder({".pondixignore": stars})
        b_dir = self.lab.folder({long_name: b"bravo's file"})
        folders = [a_dir, b_dir]
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        bravo = self.start_peer(b_ns, "bravo", b_dir)
        self.wait_all_joined([(alpha, a_ns), (bravo, b_ns)])
        bravo.wait_for_line(RULES_CHANGED % 1, scaled(30))

        # Both still sync, each way, and stop when asked.
        self.arrive(folders, "from-alpha.txt", "alpha's file after the rules")
        self.arrive(folders[::-1], "from-bravo.txt", "bravo's file after the rules")
        self.converge(folders, lambda f: long_name in f, what="the long name on both")
        for process in (alpha, bravo):
            self.stop_cleanly(process)

        # A restart matches every name of the folder as it scans.
        bravo = self.start_peer(b_ns, "bravo", b_dir)
        bravo.wait_ready()
        self.stop_cleanly(bravo)


if __name__ == "__main__":
    unittest.main()
