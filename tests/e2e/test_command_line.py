"""The command line: --help, --version, the folder as a plain argument, bad
use, exit statuses, and which stream each line goes to.

--help and --version answer on stdout and exit 0 whatever else is on the
line. Bad use of the command line (an unknown option, a bad or empty value,
more than one folder) is named on stderr, one line a problem, and ends the
run with status 2 before anything starts; a start that cannot happen (no
folder, no key) ends with 1. Errors and warnings go to stderr, the rest to
stdout; under the systemd journal each line carries its syslog priority.
"""

import os
import re
import signal
import socket
import threading

from netns import LabTestCase, scaled

ERROR = "\u2715 "
STAMP = r"\[\d\d:\d\d:\d\d\] "


def usage_error(problem):
    return ERROR + problem + "; see --help"


class PtyReader:
    """Reads what the far side of a pseudo-terminal shows, on a thread."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.data = bytearray()
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()

    def _pump(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO once no process holds the terminal
                return
            if not chunk:
                return
            self.data += chunk

    def close_slave(self):
        os.close(self.slave)

    def text(self, timeout):
        self.thread.join(timeout)
        os.close(self.master)
        return bytes(self.data).replace(b"\r\n", b"\n").decode("utf-8")


class CommandLineTest(LabTestCase):

    def run_to_exit(self, *args, **kwargs):
        process = self.lab.pondix(self.lab.namespace(), *args, **kwargs)
        code = process.wait_exit(scaled(10))
        return code, process

    def test_help_and_version_answer_on_stdout(self):
        cases = [
            ("--help", ["--help"]),
            ("-h", ["-h"]),
            ("-? as on Windows", ["-?"]),
            ("help beside a missing folder", ["--folder", "/pondix-missing/x", "--help"]),
            ("help beside a bad option", ["--bogus", "--HELP"]),
            ("help beside two folders", ["a", "b", "-h"]),
        ]
        for what, args in cases:
            with self.subTest(what):
                code, process = self.run_to_exit(*args)
                self.assertEqual(code, 0, process.describe())
                self.assertEqual(process.stderr, b"", process.describe())
                text = process.output.decode("utf-8")
                self.assertTrue(text.startswith("Usage: pondix [options] [--] [FOLDER]\n"),
                                process.describe())
                for option, default in (("--folder DIR", "the working directory"),
                                        ("--peer HOST[:PORT]", "none"),
                                        ("--udp-port PORT", "7731"),
                                        ("--tcp-port PORT", "7732"),
                                        ("--trash-days DAYS", "30"),
                                        ("--sound", "off"), ("--clipboard", "off")):
                    self.assertRegex(text, re.escape(option) + r".*(\n.*)*?\[" + re.escape(default) + r"\]")
                self.assertIn("--version", text)
                self.assertRegex(text, r"\nExit status:\n  0  .*\n(.*\n)*  1  cannot start.*\n"
                                       r"(.*\n)*  2  bad use of the command line")
                self.assertIn("Examples:\n  pondix Shared\n", text)
                self.assertNotIn("Ready", text)
        code, process = self.run_to_exit("--version")
        self.assertEqual(code, 0, process.describe())
        self.assertEqual(process.stderr, b"", process.describe())
        lines = process.output.decode("utf-8").splitlines()
        self.assertEqual(lines[0], "pondix 1.0", process.describe())
        self.assertRegex(lines[1], r"^Copyright \(C\) 20\d\d The Pondix developers$")
        self.assertEqual(lines[2], "License: Apache-2.0 <https://www.apache.org/licenses/LICENSE-2.0>")
        self.assertTrue(lines[3].startswith("This is free software"), process.describe())
        self.assertEqual(len(lines), 5, process.describe())

    def test_exit_statuses(self):
        cwd = self.lab.folder()
        # Each: the arguments, the status, the lines on stderr (None: usage
        # errors, not checked word for word). Nothing goes to stdout: no banner.
        cases = [
            ("unknown long option", ["--colour"], 2, [usage_error("Unknown option --colour")]),
            ("unknown short option as typed", ["-x"], 2, [usage_error("Unknown option -x")]),
            ("short option in the wrong form", ["-h=1"], 2,
             [usage_error('-h takes no value ("1" given)')]),
            ("empty folder", ["--folder="], 2, [usage_error("--folder has an empty value")]),
            ("empty folder as the next word", ["--folder", ""], 2,
             [usage_error("--folder has an empty value")]),
            ("empty name", ["--name="], 2, [usage_error("--name has an empty value")]),
            ("empty port", ["--udp-port", ""], 2, [usage_error("--udp-port has an empty value")]),
            ("empty word", [""], 2, [usage_error('An empty word ("") is no folder')]),
            ("bad port", ["--udp-port", "70000"], 2,
             [usage_error('--udp-port "70000" is not a port from 1 to 65535')]),
            ("bad trash days", ["--trash-days", "-1"], 2,
             [usage_error('--trash-days "-1" is not a number of days from 0 to 99999')]),
            ("bad peer", ["--peer", "host:0"], 2,
             [usage_error('--peer "host:0" is not HOST or HOST:PORT (port 1 to 65535)')]),
            ("two folders", ["one", "two"], 2,
             [usage_error('One folder only, but 2 are given: "one", "two"')]),
            ("option and plain folder", ["--folder", cwd, "two"], 2,
             [usage_error('One folder only, but 2 are given: "%s" (--folder), "two"' % cwd)]),
            ("slash words are plain on this system", ["/?", "/folder", "/udp-port=1"], 2,
             [usage_error('One folder only, but 3 are given: "/?", "/folder", "/udp-port=1"')]),
            ("flag with a value", ["--sound=1"], 2, [usage_error('--sound takes no value ("1" given)')]),
            ("folder as the last word", ["--folder"], 2, [usage_error("--folder needs a value")]),
            ("folder followed by a switch", ["--folder", "--sound"], 2,
             [usage_error("--folder needs a value")]),
            ("ports written as flags", ["--udp-port", "--tcp-port"], 2,
             [usage_error("--udp-port needs a value"), usage_error("--tcp-port needs a value")]),
            ("deletions both ways", ["--confirm-deletions", "--fetch-back"], 2,
             [usage_error("--confirm-deletions and --fetch-back exclude each other")]),
            ("every problem named", ["--bogus=1", "--other", "value", "-y"], 2,
             [usage_error("Unknown option --bogus"), usage_error("Unknown option --other"),
              usage_error("Unknown option -y")]),
            ("bytes that are not UTF-8", [b"--\xff=\xfe", b"--\xe9"], 2, None),
            ("very long option", ["--bogus=" + "x" * 100000], 2,
             [usage_error("Unknown option --bogus")]),
            ("many words", ["--w%d=%d" % (index, index) for index in range(2000)], 2,
             [usage_error("Unknown option --w%d" % index) for index in range(2000)]),
            ("bad use before a missing folder", ["--bogus", "--folder", "/pondix-missing/x"], 2,
             [usage_error("Unknown option --bogus")]),
            ("restore with a bad date", ["--restore", "soon"], 2, None),
            ("restore with a bad date beside a missing folder",
             ["--restore", "soon", "--folder", "/pondix-missing/x"], 2, None),
            ("restore with an empty date", ["--restore="], 2,
             [usage_error("--restore has an empty value")]),
            ("autostart with a bad setting", ["--autostart", "maybe"], 2,
             [usage_error('--autostart "maybe" is neither on nor off')]),
            ("autostart, which systemd does here", ["--autostart", "on"], 2, None),
            ("missing folder", ["--folder", "/pondix-missing/x"], 1,
             [ERROR + "Folder does not exist: /pondix-missing/x"]),
            ("missing plain folder", ["/pondix-missing/y"], 1,
             [ERROR + "Folder does not exist: /pondix-missing/y"]),
            ("a plain word after a flag is the folder", ["--sound", "yes"], 1,
             [ERROR + "Folder does not exist: " + os.path.join(cwd, "yes")]),
            ("missing key file", ["--key-file", "/pondix-missing/key"], 1,
             [ERROR + "Key file cannot be read: /pondix-missing/key"]),
        ]
        runs = [(case, self.lab.pondix(self.lab.namespace(), *case[1], cwd=cwd))
                for case in cases]
        for (what, _, status, errors), process in runs:
            with self.subTest(what):
                self.assertEqual(process.wait_exit(scaled(10)), status, process.describe())
                self.assertEqual(process.output, b"", process.describe())
                if errors is None:
                    self.assertTrue(process.err_lines, process.describe())
                    for line in process.err_lines:
                        self.assertTrue(line.startswith(ERROR) and line.endswith("; see --help"),
                                        process.describe())
                else:
                    self.assertEqual(process.err_lines, errors, process.describe())

    def test_plain_folder_and_end_of_options(self):
        parent = self.lab.temp_dir()
        cases = [
            ("plain folder", ["shared"], "shared"),
            ("plain folder after a flag", ["--sound", "shared"], "shared"),
            ("folder that starts with a dash after --", ["--sound", "--", "-dash"], "-dash"),
        ]
        for _, _, name in cases:
            os.makedirs(os.path.join(parent, name), exist_ok=True)
        runs = [(case, self.lab.pondix(self.lab.namespace(), *case[1], cwd=parent))
                for case in cases]
        for (what, _, name), process in runs:
            with self.subTest(what):
                process.wait_ready(scaled(10))
                self.assertEqual(process.banner()["folder"], os.path.join(parent, name),
                                 process.describe())
                self.assertEqual(process.stop(signal.SIGINT, scaled(3)), 0, process.describe())
                self.assertEqual(process.stderr, b"", process.describe())

    def test_banner_says_where_peers_are_found(self):
        process = self.lab.pondix(self.lab.namespace(), folder=self.lab.folder())
        process.wait_ready(scaled(10))
        self.assertEqual(process.banner()["lines"][:2], [
            "Pondix v1.0",
            "Peer-to-peer file sync for local networks (local network; --peer for others)."],
            process.describe())
        self.assertEqual(process.stop(signal.SIGINT, scaled(3)), 0, process.describe())

    def hold_udp_port(self, ns):
        holder = self.lab.socket_in(ns, socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("0.0.0.0", 7731))
        return holder

    def test_errors_go_to_stderr_and_the_rest_to_stdout(self):
        # A UDP port held by another program is an error while running.
        ns = self.lab.namespace()
        self.hold_udp_port(ns)
        process = self.lab.pondix(ns, folder=self.lab.folder())
        process.wait_ready(scaled(10))
        process.wait_for_line(r"UDP port 7731 is held", scaled(10))
        self.assertEqual(process.stop(signal.SIGINT, scaled(3)), 0, process.describe())
        self.assertEqual([line for line in process.err_lines if "held" in line],
                         process.err_lines, process.describe())
        self.assertRegex(process.err_lines[0], "^" + STAMP + ERROR + "UDP port 7731 is held")
        self.assertFalse(any(ERROR in line for line in process.out_lines), process.describe())
        self.assertEqual(process.banner()["udp_port"], 7731)
        self.assertRegex(process.out_lines[-1], "^" + STAMP + "\u25A0 Stopping\\.\\.\\.$")

    def test_both_streams_keep_colours_and_stamps_on_a_terminal(self):
        ns = self.lab.namespace()
        self.hold_udp_port(ns)
        out, err = PtyReader(), PtyReader()
        try:
            process = self.lab.pondix(ns, folder=self.lab.folder(), stdout=out.slave,
                                      stderr=err.slave, env={"NO_COLOR": None, "TERM": "xterm"})
        finally:
            out.close_slave()
            err.close_slave()
        self.assertTrue(process.signal_ready(signal.SIGINT, scaled(10)), process.describe())
        # The held port is said a moment after the handler is in.
        deadline = scaled(10)
        while b"held" not in err.data and deadline > 0:
            threading.Event().wait(0.05)
            deadline -= 0.05
        self.assertEqual(process.stop(signal.SIGINT, scaled(3)), 0)
        out_text, err_text = out.text(scaled(2)), err.text(scaled(2))
        # Light red (12) is bright red; white (15) bright white; each line
        # goes back to the normal colour.
        self.assertRegex(err_text, "^\x1b\\[91m" + STAMP + ERROR + "UDP port 7731 is held.*\n\x1b\\[0m")
        self.assertIn("\x1b[97mPondix v1.0\n\x1b[0m", out_text)
        self.assertNotIn("held", out_text)
        self.assertRegex(out_text, STAMP + "\u25B6 Ready")

    def test_journal_gets_priorities_and_no_colours(self):
        # What systemd does: stdout and stderr are one stream, named in
        # JOURNAL_STREAM by device and inode; a terminal shows that colours
        # are left out for it.
        ns = self.lab.namespace()
        self.hold_udp_port(ns)
        journal = PtyReader()
        info = os.fstat(journal.slave)
        try:
            process = self.lab.pondix(
                ns, folder=self.lab.folder(), stdout=journal.slave, stderr=journal.slave,
                env={"JOURNAL_STREAM": "%d:%d" % (info.st_dev, info.st_ino), "NO_COLOR": None})
        finally:
            journal.close_slave()
        # The hint that no peer was heard, a warning, comes 15 s after Ready.
        deadline = scaled(30)
        while b"No peer yet" not in journal.data and deadline > 0 and process.alive:
            threading.Event().wait(0.1)
            deadline -= 0.1
        self.assertEqual(process.stop(signal.SIGINT, scaled(3)), 0)
        lines = journal.text(scaled(2)).splitlines()
        self.assertNotIn("\x1b", "".join(lines))
        for line in lines:
            self.assertRegex(line, "^<[346]>", lines)
        self.assertIn("<6>Pondix v1.0", lines)
        self.assertIn("<6>", lines)  # an empty line has its priority too
        self.assertTrue(any(re.match("^<6>" + STAMP + "\u25B6 Ready$", l) for l in lines), lines)
        self.assertTrue(any(re.match("^<3>" + STAMP + ERROR + "UDP port 7731 is held", l)
                            for l in lines), lines)
        self.assertTrue(any(re.match("^<4>" + STAMP + "\u25CB No peer yet", l) for l in lines),
                        lines)

        # A variable inherited by a program whose output goes elsewhere (here
        # a terminal) changes nothing; bad use (exit 2) has its priority too.
        cases = [
            ("another stream", ["--bogus"], "1:1", 2,
             "\x1b[91m" + usage_error("Unknown option --bogus")),
            ("bad use in the journal", ["--bogus"], None, 2, "<3>" + usage_error(
                "Unknown option --bogus")),
        ]
        for what, args, named, status, first in cases:
            with self.subTest(what):
                reader = PtyReader()
                info = os.fstat(reader.slave)
                try:
                    process = self.lab.pondix(
                        self.lab.namespace(), *args, stdout=reader.slave, stderr=reader.slave,
                        env={"JOURNAL_STREAM": named or "%d:%d" % (info.st_dev, info.st_ino)})
                finally:
                    reader.close_slave()
                self.assertEqual(process.wait_exit(scaled(10)), status)
                self.assertEqual(reader.text(scaled(2)).splitlines()[0], first)


class PortTakenTest(LabTestCase):

    def test_a_port_held_by_another_program_is_named(self):
        cases = [
            ("UDP", socket.SOCK_DGRAM, "--udp-port", 7731),
            ("TCP", socket.SOCK_STREAM, "--tcp-port", 7732),
        ]
        runs = []
        for kind, sock_type, option, port in cases:
            ns = self.lab.namespace()
            holder = self.lab.socket_in(ns, socket.AF_INET, sock_type)
            holder.bind(("0.0.0.0", port))
            if sock_type == socket.SOCK_STREAM:
                holder.listen()
            runs.append(((kind, option, port), self.lab.pondix(ns, folder=self.lab.folder())))
        for (kind, option, port), process in runs:
            with self.subTest(kind):
                line = process.wait_for_line(
                    r"\u2715 %s port %d is held by another program: .*%s$" % (kind, port, option),
                    scaled(10))
                self.assertTrue(line, process.describe())
                process.wait_ready(scaled(10))
                self.assertEqual(process.stop(signal.SIGINT, scaled(3)), 0, process.describe())
