"""Two computers that go by one name (cloned machines, one image installed
twice): each run carries a number of its own, so they sync with each other
as any two peers do, and each says once that the other shares its name."""

import os
import signal
import unittest

from netns import LabTestCase, scaled
from test_sync import JOIN_TIME, SYNC_TIME, download_line, joined, read_file

SAME_NAME = ("another computer at %s uses the same name (same): give one of them another "
             "with --name")


class SameNameTest(LabTestCase):

    def test_two_computers_of_one_name_sync_both_ways(self):
        key_file = os.path.join(self.lab.temp_dir(), "group.key")
        with open(key_file, "w") as handle:
            handle.write("amber lantern\n")
        # The run travels in the open datagram and under a private group's seal.
        for case, options in (("open", ()), ("private group", ("--key-file", key_file))):
            with self.subTest(case):
                self.check_pair(options)

    def check_pair(self, options):
        a_ns, b_ns = self.lab.lan(2)
        folders = {a_ns: self.lab.folder({"from-a.txt": b"written on a"}),
                   b_ns: self.lab.folder({"from-b.txt": b"written on b"})}
        runs = {ns: self.lab.pondix(ns, "--name", "same", *options, folder=folders[ns],
                                    label="pondix same in %s" % ns.name)
                for ns in (a_ns, b_ns)}
        for ns, other, fetched in ((a_ns, b_ns, "from-b.txt"), (b_ns, a_ns, "from-a.txt")):
            process = runs[ns]
            # Shown by name and address, as any peer.
            process.wait_for_line(joined("same", other.address), scaled(JOIN_TIME))
            process.wait_for_line(download_line(fetched), scaled(SYNC_TIME))
        for ns, other in ((a_ns, b_ns), (b_ns, a_ns)):
            process = runs[ns]
            for name in ("from-a.txt", "from-b.txt"):
                self.assertEqual(read_file(folders[ns], name),
                                 read_file(folders[other], name), process.describe())
            warned = [line for line in process.lines if "same name" in line]
            self.assertEqual(len(warned), 1, process.describe())
            self.assertTrue(warned[0].endswith(SAME_NAME % other.address), process.describe())
        for process in runs.values():
            self.assertEqual(process.stop(signal.SIGINT, scaled(5)), 0, process.describe())
            self.assertEqual(process.stray_stderr, b"", process.describe())

if __name__ == "__main__":
    unittest.main()
