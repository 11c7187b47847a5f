"""Ctrl+C while notices wait for a peer that has gone, and during a large pull.

Two peers on one private bridge. Once they are alike, bravo goes away in a
way that leaves alpha still counting it as a peer (its link taken down, so
alpha's connects wait for an answer that never comes, or its process
stopped, so that in a private group alpha's handshakes wait), and 60 files
are moved out of alpha's folder: 60 delete notices for bravo. Then alpha is
interrupted. It must say "Stopping..." and end within a few seconds, not
after trying every notice in turn. Likewise in the middle of a pull that
a shaped link makes last a minute. The time each stop took is printed.
"""

import os
import shutil
import signal
import subprocess
import sys
import time

from netns import scaled
from test_sync import DELETED_LINE, Disk, SyncTestCase, write_file

FILES = 60
# Alpha may take this long to end. The goal is 2 s; the bound only has to
# catch a stop that waits for the notices (over a minute before this was
# mended), with room for a slow, shared machine.
STOP_LIMIT = 5.0
STOPPING = r"Stopping\.\.\.$"


class StopWithAGonePeerTest(SyncTestCase):

    def start(self, ns, name, folder, args):
        process = self.lab.pondix(ns, "--name", name, *args, folder=folder,
                                  env={"PONDIX_KEY": None},
                                  label="pondix %s in %s" % (name, ns.name))
        process.peer_name = name
        self.processes.append(process)
        return process

    def check_stop(self, how, keyed):
        a_ns, b_ns = self.lab.lan(2)
        a_dir, b_dir = self.lab.folder(), self.lab.folder()
        hour_ago = int(time.time()) - 3600
        for i in range(FILES):
            write_file(a_dir, "out/file%02d.txt" % i, b"content %d" % i, hour_ago)
        # Most of the folder stays: the removal is no mass deletion, held back.
        for i in range(FILES + 1):
            write_file(a_dir, "stays/file%02d.txt" % i, b"stays %d" % i, hour_ago)
        args = ()
        if keyed:
            key_file = os.path.join(self.lab.temp_dir(), "group.key")
            with open(key_file, "w") as handle:
                handle.write("a quiet harbour at noon\n")
            args = ("--key-file", key_file)
        alpha = self.start(a_ns, "alpha", a_dir, args)
        bravo = self.start(b_ns, "bravo", b_dir, args)
        self.wait_all_joined([(alpha, a_ns), (bravo, b_ns)])
        self.converge([a_dir, b_dir], lambda f: len(f) == 2 * FILES + 1,
                      what="bravo has alpha's files")

        if how == "link down":
            b_ns.ip("link", "set", "eth0", "down")
        else:
            bravo.send_signal(signal.SIGSTOP)
            self.addCleanup(bravo.send_signal, signal.SIGCONT)
        # Out of the folder: alpha announces each file as deleted.
        start = len(alpha.lines)
        shutil.move(os.path.join(a_dir, "out"), os.path.join(self.lab.temp_dir(), "moved-out"))
        alpha.wait_for_line(DELETED_LINE.pattern.replace("(.*)", "out"), scaled(10), start=start)
        # The removals go out once the folder has been quiet for a second.
        time.sleep(1.5)

        self.stop_and_time(alpha, "with %d notices for a gone peer (%s%s)" % (
            FILES, how, ", private group" if keyed else ""))

    def stop_and_time(self, alpha, state):
        began = time.monotonic()
        alpha.send_signal(signal.SIGINT)
        code = alpha.wait_exit(scaled(60))
        took = time.monotonic() - began
        print("\n  Ctrl+C %s: ended in %.2f s" % (state, took), file=sys.stderr)
        self.assertEqual(code, 0, alpha.describe())
        self.assertTrue(any(line.endswith("Stopping...") for line in alpha.lines),
                        alpha.describe())
        self.assertLess(took, scaled(STOP_LIMIT), alpha.describe())

    def test_ctrl_c_during_a_large_pull(self):
        a_ns, b_ns = self.lab.lan(2)
        a_dir, b_dir = self.lab.folder(), self.lab.folder()
        # Sparse: the peer reads zeros and the disk holds next to nothing.
        big = os.path.join(b_dir, "big.bin")
        with open(big, "wb") as handle:
            handle.truncate(64 * 1024 * 1024)
        hour_ago = int(time.time()) - 3600
        os.utime(big, (hour_ago, hour_ago))
        # What alpha receives comes at 8 Mbit/s: the pull takes about a minute.
        subprocess.run(self.bridge_command(["tc", "qdisc", "add", "dev", "v1", "root", "tbf",
                                            "rate", "8mbit", "burst", "32kbit",
                                            "latency", "400ms"]), check=True)
        alpha = self.start(a_ns, "alpha", a_dir, ())
        bravo = self.start(b_ns, "bravo", b_dir, ())
        self.wait_all_joined([(alpha, a_ns), (bravo, b_ns)])
        self.wait_until(lambda: Disk.temp_files(a_dir), scaled(30), "alpha pulls big.bin")
        time.sleep(1)
        self.stop_and_time(alpha, "during a large pull")

    def bridge_command(self, argv):
        return ["ip", "netns", "exec", self.lab.bridge.name] + argv

    def test_ctrl_c_with_a_peer_whose_link_is_down(self):
        self.check_stop("link down", keyed=False)

    def test_ctrl_c_with_a_stopped_peer_in_a_private_group(self):
        self.check_stop("process stopped", keyed=True)


if __name__ == "__main__":
    import unittest
    unittest.main()
