"""Clipboard sharing between real peers, each with an X display of its own.

Every peer runs in a namespace of its own lan with its own Xvfb (started
there and ended with the lab); xclip copies and pastes on each display.
"""

import os
import re
import shutil
import time
import unittest

import fakepeer
from netns import LabTestCase, scaled

STAMP = r"\[\d\d:\d\d:\d\d\] "
UDP_PORT = 7731
TCP_PORT = 7732


def sent_line(size):
    return "^" + STAMP + "\u21C4 Clipboard sent \\(%d bytes\\)$" % size


def received_line(size):
    return "^" + STAMP + "\u21C4 Clipboard received \\(%d bytes\\)$" % size


ANY_RECEIVED = "\u21C4 Clipboard received"
ANY_SENT = "\u21C4 Clipboard sent"


class ClipboardSharing(LabTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        missing = [tool for tool in ("Xvfb", "xclip") if shutil.which(tool) is None]
        if missing:
            raise unittest.SkipTest("not installed: " + ", ".join(missing))

    # Displays and xclip, all inside the peer's namespace.

    def display(self, ns):
        """A fresh Xvfb in ns; its DISPLAY value."""
        server = self.lab.run(ns, ["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset",
                                   "-screen", "0", "64x64x24"], label="Xvfb in " + ns.name)
        number = server.wait_for_line(r"^(\d+)$", scaled(20)).group(1)
        return ":" + number

    def copy(self, ns, display, text):
        """xclip takes the selection with text and serves it until another owner comes."""
        path = os.path.join(self.lab.temp_dir(), "copied.txt")
        with open(path, "wb") as handle:
            handle.write(text.encode())
        self.lab.run(ns, ["xclip", "-quiet", "-selection", "clipboard", "-i", path],
                     env=dict(os.environ, DISPLAY=display), label="xclip -i in " + ns.name)

    def paste(self, ns, display):
        reader = self.lab.run(ns, ["xclip", "-selection", "clipboard", "-o"],
                              env=dict(os.environ, DISPLAY=display), label="xclip -o")
        reader.wait_exit(scaled(5))
        return reader.output.decode(errors="replace")

    def wait_clipboard(self, ns, display, text, timeout):
        """True once the display's clipboard holds text, within timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.paste(ns, display) == text:
                return True
            time.sleep(0.05)
        return False

    def peers(self, count):
        """count peers sharing the clipboard, each on its display, all joined."""
        nss = self.lab.lan(count)
        runs = []
        for index, ns in enumerate(nss):
            display = self.display(ns)
            process = self.lab.pondix(ns, "--name", "peer%d" % index, "--clipboard",
                                      folder=self.lab.folder(), env={"DISPLAY": display})
            runs.append((ns, display, process))
        for ns, display, process in runs:
            process.wait_ready(scaled(20))
            for other, _, _ in runs:
                if other is not ns:
                    process.wait_for_line(r"\u25CF peer\d \(%s\)" % re.escape(other.address),
                                          scaled(10))
        return runs

    def test_copy_reaches_the_other_peer_and_does_not_come_back(self):
        (a, display_a, alpha), (b, display_b, beta) = self.peers(2)
        text = "from alpha: caf\u00e9 \u2713 \u6f22\u5b57 \U0001F600"
        size = len(text.encode())
        self.copy(a, display_a, text)
        self.assertTrue(self.wait_clipboard(b, display_b, text, scaled(2.0)),
                        "not on b's clipboard:\n%s\n%s" % (alpha.describe(), beta.describe()))
        beta.wait_for_line(received_line(size), scaled(2.0))
        alpha.wait_for_line(sent_line(size), scaled(2.0))

        # b's watcher sees the text arrive and knows it: nothing goes back.
        time.sleep(scaled(1.5))
        self.assertFalse([l for l in beta.lines if ANY_SENT in l], beta.describe())
        self.assertFalse([l for l in alpha.lines if ANY_RECEIVED in l], alpha.describe())
        self.assertEqual(self.paste(a, display_a), text)

        # And the other way round.
        answer = "from beta"
        self.copy(b, display_b, answer)
        self.assertTrue(self.wait_clipboard(a, display_a, answer, scaled(2.0)), alpha.describe())
        alpha.wait_for_line(received_line(len(answer)), scaled(2.0))

    def test_pushes_only_from_known_peers(self):
        b, stranger = self.lab.lan(2)
        display_b = self.display(b)
        beta = self.lab.pondix(b, "--name", "beta", "--clipboard", folder=self.lab.folder(),
                               env={"DISPLAY": display_b})
        beta.wait_ready(scaled(20))
        self.copy(b, display_b, "mine")
        self.assertTrue(self.wait_clipboard(b, display_b, "mine", scaled(2.0)))

        # Not in the table: read and dropped (the server closes once it has read it).
        sock = fakepeer.connect(self.lab, stranger, b.address, TCP_PORT, scaled(5))
        answer = fakepeer.exchange(sock, fakepeer.clipboard_request("from a stranger"), scaled(5))
        self.assertTrue(answer.closed, answer)
        self.assertEqual(self.paste(b, display_b), "mine")

        # Known after one hello: its push is taken.
        fake = fakepeer.DiscoverySocket(self.lab, stranger, UDP_PORT)
        self.assertIsNotNone(fake.join("fake", b.address, 7000, scaled(5)), beta.describe())
        beta.wait_for_line(r"\u25CF fake \(", scaled(5))
        known = "from a known peer"
        sock = fakepeer.connect(self.lab, stranger, b.address, TCP_PORT, scaled(5))
        sock.sendall(fakepeer.clipboard_request(known))
        sock.close()
        beta.wait_for_line(received_line(len(known)), scaled(5))
        self.assertTrue(self.wait_clipboard(b, display_b, known, scaled(2.0)), beta.describe())
        received = [l for l in beta.lines if ANY_RECEIVED in l]
        self.assertEqual(len(received), 1, beta.describe())

    def test_without_a_display_runs_on_and_drops_pushes(self):
        host, fake_ns = self.lab.lan(2)
        pondix = self.lab.pondix(host, "--name", "host", "--clipboard", folder=self.lab.folder(),
                                 env={"DISPLAY": None})
        pondix.wait_ready(scaled(20))
        notices = [l for l in pondix.lines if "clipboard sharing is off" in l]
        self.assertEqual(len(notices), 1, pondix.describe())
        self.assertRegex(notices[0], "DISPLAY is not set")
        fake = fakepeer.DiscoverySocket(self.lab, fake_ns, UDP_PORT)
        self.assertIsNotNone(fake.join("fake", host.address, 7000, scaled(5)), pondix.describe())
        pondix.wait_for_line(r"\u25CF fake \(", scaled(5))
        sock = fakepeer.connect(self.lab, fake_ns, host.address, TCP_PORT, scaled(5))
        sock.sendall(fakepeer.clipboard_request("nowhere to go"))
        sock.close()
        # Still serving, and the push left no line.
        sock = fakepeer.connect(self.lab, fake_ns, host.address, TCP_PORT, scaled(5))
        answer = fakepeer.exchange(sock, fakepeer.file_list_request(), scaled(5))
        self.assertEqual(answer.data, b"\x04\x00\x00\x00\x00\x00\x00\x00", pondix.describe())
        self.assertFalse([l for l in pondix.lines if ANY_RECEIVED in l], pondix.describe())
        self.assertTrue(pondix.alive, pondix.describe())


if __name__ == "__main__":
    unittest.main()
