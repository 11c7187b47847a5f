"""--help, --version, and options that are not understood.

--help and --version answer and exit 0 whatever else is on the line; an
unknown option or a bad value costs one warning line and the default for
that setting, and the program runs on. A missing folder stays the only
reason not to start.
"""

import re
import signal
import socket

from netns import LabTestCase, scaled

WARNING = "\u26A0 "


class CommandLineTest(LabTestCase):

    def run_to_exit(self, *args):
        process = self.lab.pondix(self.lab.namespace(), *args)
        code = process.wait_exit(scaled(10))
        return code, "\n".join(process.lines), process

    def test_help_and_version_exit_zero(self):
        cases = [
            ("--help", ["--help"]),
            ("-h", ["-h"]),
            ("-? as on Windows", ["-?"]),
            ("help beside a missing folder", ["--folder", "/pondix-missing/x", "--help"]),
            ("help beside a bad option", ["--bogus", "--HELP"]),
        ]
        for what, args in cases:
            with self.subTest(what):
                code, text, process = self.run_to_exit(*args)
                self.assertEqual(code, 0, process.describe())
                self.assertTrue(text.startswith("Usage: pondix [options]"), process.describe())
                for option, default in (("--folder DIR", "the working directory"),
                                        ("--peer HOST[:PORT]", "none"),
                                        ("--udp-port PORT", "7731"),
                                        ("--tcp-port PORT", "7732"),
                                        ("--trash-days DAYS", "30"),
                                        ("--sound", "off"), ("--clipboard", "off")):
                    self.assertRegex(text, re.escape(option) + r".*(\n.*)*?\[" + re.escape(default) + r"\]")
                self.assertIn("--version", text)
                self.assertIn("Examples:\n  pondix --folder", text)
                self.assertNotIn("Ready", text)
        code, text, process = self.run_to_exit("--version")
        self.assertEqual(code, 0, process.describe())
        self.assertRegex(text, r"^Pondix v\d+\.\d+ \(Linux build, OpenSSL \d+\.\d+\.\d+.*\)$")

    def test_options_not_understood_warn_once_and_run_on(self):
        # Each: the arguments, the one warning expected, the ports the banner shows.
        cases = [
            ("unknown option", ["--colour"],
             "Unknown option --colour is ignored; see --help", (7731, 7732)),
            ("port out of range", ["--udp-port", "70000"],
             '--udp-port "70000" is not a port from 1 to 65535: 7731 is used; see --help',
             (7731, 7732)),
            ("port that is no number", ["--tcp-port=abc"],
             '--tcp-port "abc" is not a port from 1 to 65535: 7732 is used; see --help',
             (7731, 7732)),
            ("negative trash days", ["--trash-days", "-1"],
             '--trash-days "-1" is not a number of days from 0 to 99999: 30 is used; see --help',
             (7731, 7732)),
            ("flag with a value", ["--sound", "yes"],
             '--sound takes no value ("yes" given) and is ignored; see --help', (7731, 7732)),
            ("option without its value", ["--udp-port=7800", "--peer"],
             "--peer needs a value and is ignored; see --help", (7800, 7732)),
            ("bad peer", ["--peer", "host:0"],
             '--peer "host:0" is not HOST or HOST:PORT (port 1 to 65535) and is left out; '
             "see --help", (7731, 7732)),
        ]
        runs = [(case, self.lab.pondix(self.lab.namespace(), *case[1], folder=self.lab.folder()))
                for case in cases]
        for (what, _, warning, ports), process in runs:
            with self.subTest(what):
                process.wait_ready(scaled(10))
                banner = process.banner()
                self.assertEqual((banner["udp_port"], banner["tcp_port"]), ports)
                warnings = [line for line in process.lines if line.startswith(WARNING)]
                self.assertEqual(warnings, [WARNING + warning], process.describe())
                self.assertEqual(process.stop(signal.SIGINT, scaled(3)), 0, process.describe())

    def test_missing_folder_still_fails_with_bad_options(self):
        code, text, process = self.run_to_exit("--bogus", "--folder", "/pondix-missing/x")
        self.assertEqual(code, 1, process.describe())
        self.assertIn("Folder does not exist: /pondix-missing/x", text)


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
