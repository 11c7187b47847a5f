"""Start-up, banner, folder checks, the single-instance guard and stopping.

Each pondix runs in a namespace of its own (netns.Lab). Table cases start all
their copies at once and then check each, which keeps the suite fast.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

import netns
from netns import LabTestCase, scaled

STAMP = r"\[\d\d:\d\d:\d\d\] "
HEAD = [
    "Pondix v1.0",
    "Peer-to-peer file sync for local networks (local network; --peer for others).",
    "Run pondix in a folder on each computer - files sync automatically.",
    "",
]
ADJECTIVES = ("fast calm bold warm cool keen wise wild soft dark tall deep fair good kind pure "
              "rich safe true vast free glad just neat rare slim sure tidy wary mild pale deft")
NOUNS = ("fox owl elk bee cat dog bat ant yak emu jay ram cod hen ape cow pig rat fly bug "
         "wren deer swan toad wolf bear lynx mole hare seal crab dove")
RANDOM_NAME = re.compile("(%s)-(%s)" % (ADJECTIVES.replace(" ", "|"), NOUNS.replace(" ", "|")))
RANDOM = object()  # expected name: any adjective-noun

# Sets the host name in a UTS namespace of its own, then becomes the program:
# the default name may come from the host name, and the test must choose it.
HOST_NAME_WRAPPER = (
    "import os, socket, sys; socket.sethostname(sys.argv[1]); os.execv(sys.argv[2], sys.argv[2:])")


def with_host_name(host_name):
    return ["unshare", "--uts", "--", sys.executable, "-c", HOST_NAME_WRAPPER, host_name]


# A stop must end; how fast is a figure, printed once per test (the goal is
# a second). The bound only catches a run that hangs, with room for a busy
# machine where many copies stop at once.
STOP_LIMIT = 10.0


def error_line(message):
    return "\u2715 " + message


class PondixTestCase(LabTestCase):

    def as_nobody(self):
        """The words that run pondix as the user nobody; skips the test when it cannot."""
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is missing")
        wrapper = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        probe = subprocess.run(wrapper + ["test", "-x", netns.pondix_bin()])
        if probe.returncode != 0:
            self.skipTest("nobody cannot run %s" % netns.pondix_bin())
        return wrapper

    def start(self, *args, **kwargs):
        """pondix in a namespace of its own."""
        return self.lab.pondix(self.lab.namespace(), *args, **kwargs)

    def start_all(self, cases, start_one):
        """Starts one pondix per case (start_one(case) -> process), not waiting between."""
        return [(case, start_one(case)) for case in cases]

    def stop_cleanly(self, process, signum=signal.SIGINT):
        """signum ends the run: an empty line, Stopping..., exit 0."""
        self.check_stopped([(None, process, self.interrupt(process, signum))])

    def stop_all_cleanly(self, runs, signal_for=lambda case: signal.SIGINT):
        """stop_cleanly for each (case, process) of start_all, the signals sent at once."""
        sent = []
        for case, process in runs:
            name = case[0] if isinstance(case, tuple) else str(case)
            with self.subTest(name):
                sent.append((name, process, self.interrupt(process, signal_for(case))))
        self.check_stopped(sent)

    def interrupt(self, process, signum):
        """Sends signum once the run is ready for it; the time it was sent."""
        process.wait_ready()
        self.assertTrue(process.alive, process.describe())
        process.send_signal(signum)
        return time.monotonic()

    def wait_stopped(self, sent):
        """Waits for each (name, process, time signalled) together, noting how
        long each took to end; a run still going after STOP_LIMIT is left to
        wait_exit to kill and report."""
        waiting = [(process, began) for _, process, began in sent]
        while waiting and time.monotonic() < max(began for _, began in waiting) + scaled(STOP_LIMIT):
            for process, began in list(waiting):
                if not process.alive:
                    self.note_stop_time(time.monotonic() - began)
                    waiting.remove((process, began))
            time.sleep(0.01)

    def note_stop_time(self, took):
        if not hasattr(self, "stop_times"):
            self.stop_times = []
            self.addCleanup(self.print_stop_times)
        self.stop_times.append(took)

    def print_stop_times(self):
        times = sorted(self.stop_times)
        print("\n  %s: %d stop%s, median %.2f s, slowest %.2f s" % (
            self.id().rsplit(".", 1)[-1], len(times), "" if len(times) == 1 else "s",
            times[len(times) // 2], times[-1]), file=sys.stderr)

    def check_stopped(self, sent):
        self.wait_stopped(sent)
        for name, process, _ in sent:
            with self.subTest(name):
                self.assertEqual(process.wait_exit(0.01), 0, process.describe())
                lines = process.out_lines
                self.assertGreaterEqual(len(lines), 2, process.describe())
                self.assertEqual(lines[-2], "", process.describe())
                self.assertRegex(lines[-1], "^" + STAMP + "\u25A0 Stopping\\.\\.\\.$",
                                 process.describe())
                self.assertEqual(process.stray_stderr, b"", process.describe())

    def assert_refused(self, process, line):
        """The run ends at once with exit 1 and only this line, on stderr (no banner)."""
        code = process.wait_exit()
        self.assertEqual(code, 1, process.describe())
        self.assertEqual(process.stderr, os.fsencode(line) + b"\n", process.describe())
        self.assertEqual(process.output, b"", process.describe())


class BannerTest(PondixTestCase):

    def test_whole_output_of_a_run(self):
        folder = self.lab.folder({"a.txt": b"alpha", "b.txt": b""})
        process = self.start("--name", "dev-box", folder=folder)
        self.stop_cleanly(process)
        lines = process.lines
        trash = os.path.join(folder, ".pondix-trash")
        self.assertEqual(lines[:9], HEAD + ["\u25C6 dev-box", "\u25B8 " + folder,
                                            "\u2301 UDP :7731, TCP :7732",
                                            "\u25B8 Trash: 0 files in %s (kept 30 days)" % trash,
                                            ""])
        expected = [STAMP + "\u2026 Scanning\\.\\.\\.",
                    STAMP + "\u25AA 2 files",
                    STAMP + "\u25B6 Ready",
                    ""]
        for index, pattern in enumerate(expected):
            self.assertRegex(lines[9 + index], "^%s$" % pattern, process.describe())
        # Between Ready's blank line and the closing two, only peer reports.
        for line in lines[13:-2]:
            self.assertRegex(line, "^" + STAMP + "(\u25CB Waiting for peers\\.\\.\\.|\u25CF )",
                             process.describe())

    def test_time_stamps_are_local_time(self):
        # A zone far from UTC shows whether the stamps use local time.
        zone_offset = 5 * 3600 + 30 * 60
        started = time.time()
        process = self.start(env={"TZ": "PDX-05:30"})
        match = process.wait_for_line("^\\[(\\d\\d):(\\d\\d):(\\d\\d)\\] \u2026 Scanning")
        hours, minutes, seconds = (int(part) for part in match.groups())
        shown = hours * 3600 + minutes * 60 + seconds
        expected = int(started + zone_offset) % 86400
        drift = min((shown - expected) % 86400, (expected - shown) % 86400)
        self.assertLessEqual(drift, 3, "stamp %s, expected about %02d:%02d:%02d local" % (
            match.group(0), expected // 3600, expected // 60 % 60, expected % 60))
        self.stop_cleanly(process)

    def test_file_count(self):
        cases = [
            ("empty folder", {}, (), 0),
            ("only empty subfolders", {}, ("x", "y/z"), 0),
            ("plain, nested, hidden", {"a.txt": b"1", "sub/b.txt": b"2", ".hidden": b"3"}, (), 3),
            # The executable is "pondix" here; "pondix.exe" is another system's.
            ("own files left out", {"a.txt": b"1", "sub/b.txt": b"2", ".hidden": b"3",
                                    "pondix": b"\x7fELF", "x.pondixtmp": b"part"}, (), 3),
            ("executable name in any case and depth",
             {"pondix": b"", "Pondix": b"", "tools/PONDIX": b""}, (), 0),
            ("temporary suffix in any case and depth",
             {"x.pondixtmp": b"", "sub/y.PondixTmp": b"", "z.PONDIXTMP": b""}, (), 0),
            ("folder with the temporary suffix not entered",
             {"cache.pondixtmp/inner.txt": b"", "cache.pondixtmp/deep/more.txt": b""}, (), 0),
            ("folder named like the executable is the user's", {"pondix/inner.txt": b""}, (), 1),
            ("near misses are files like any other",
             {"pondix.exe": b"MZ", "pondix.bak": b"", "a.pondixtmp.txt": b"", "notes..txt": b"",
              "pondixtmp": b"", "xpondix": b""}, (), 6),
            ("deep tree", {"a/b/c/d/e/f.txt": b"deep", "a/top.txt": b""}, (), 2),
            ("odd names", {"100% done.txt": b"", "with space/x y.txt": b"", "caf\xe9": b""},
             (), 3),
        ]

        def start_one(case):
            _, files, dirs, _ = case
            return self.start(folder=self.lab.folder(files, dirs))

        runs = self.start_all(cases, start_one)
        for case, process in runs:
            with self.subTest(case[0]):
                process.wait_for_line("^%s\u25AA %d files$" % (STAMP, case[3]))
        self.stop_all_cleanly(runs)

    def test_links_that_loop_do_not_hang_the_scan(self):
        folder = self.lab.folder({"a.txt": b"1"})
        os.symlink(".", os.path.join(folder, "self"))
        os.symlink(folder, os.path.join(folder, "root"))
        process = self.start(folder=folder)
        # Links are neither entered nor listed: the one file is all there is.
        process.wait_for_line("^" + STAMP + "\u25AA 1 files$")
        self.stop_cleanly(process)

    def test_non_utf8_folder_name(self):
        root = os.fsencode(self.lab.temp_dir())
        folder = root + b"/caf\xe9-\xff"
        os.mkdir(folder)
        with open(folder + b"/x.txt", "wb") as handle:
            handle.write(b"x")
        process = self.start(folder=folder)
        process.wait_ready()
        self.assertIn(b"\n\xe2\x96\xb8 " + folder + b"\n", process.output)
        process.wait_for_line("^" + STAMP + "\u25AA 1 files$")
        self.stop_cleanly(process)


class FolderOptionTest(PondixTestCase):

    def test_folder_forms(self):
        parent = self.lab.folder({"top.txt": b""})
        data = os.path.join(parent, "data")
        other = os.path.join(parent, "other")
        spaced = os.path.join(parent, "my files")
        for path, count in ((data, 2), (other, 1), (spaced, 4)):
            os.mkdir(path)
            for index in range(count):
                open(os.path.join(path, "f%d" % index), "wb").close()
        # Outside parent: whether a scan follows links is not fixed.
        link = os.path.join(self.lab.temp_dir(), "link")
        os.symlink(data, link)
        # (case, arguments, folder shown, file count); pondix starts in parent.
        cases = [
            ("absolute path", ["--folder", data], data, 2),
            ("name=value", ["--folder=" + data], data, 2),
            ("one dash", ["-folder", data], data, 2),
            ("three dashes", ["---folder", data], data, 2),
            ("option name in capitals", ["--FOLDER", data], data, 2),
            ("relative path", ["--folder", "data"], data, 2),
            ("relative path with ..", ["--folder", "./other/../data"], data, 2),
            ("absolute path with ..", ["--folder", data + "/sub/.."], data, 2),
            ("trailing separator kept", ["--folder", data + "/"], data + "/", 2),
            ("dot", ["--folder", "."], parent, 8),
            ("no option: working folder", [], parent, 8),
            ("first of two counts", ["--folder", data, "--folder", other], data, 2),
            ("after a flag", ["--sound", "--folder", other], other, 1),
            ("before a flag", ["--folder", other, "--sound"], other, 1),
            ("path with blanks", ["--folder", spaced], spaced, 4),
            ("link to a folder", ["--folder", link], link, 2),
        ]

        def start_one(case):
            return self.start(*case[1], cwd=parent)

        runs = self.start_all(cases, start_one)
        for case, process in runs:
            with self.subTest(case[0]):
                process.wait_ready()
                self.assertEqual(process.banner()["folder"], case[2], process.describe())
                process.wait_for_line("^%s\u25AA %d files$" % (STAMP, case[3]))
        self.stop_all_cleanly(runs)

    def test_folder_that_is_not_a_directory(self):
        parent = self.lab.folder({"file.txt": b"not a folder"})
        a_file = os.path.join(parent, "file.txt")
        dangling = os.path.join(parent, "dangling")
        os.symlink(os.path.join(parent, "gone"), dangling)
        missing = "/pondix-missing-%d/x" % os.getpid()
        missing_bytes = b"/pondix-missing-%d/\xff\xfe" % os.getpid()
        cases = [
            ("missing absolute path", ["--folder", missing], missing),
            ("missing, name=value", ["--folder=" + missing], missing),
            ("regular file", ["--folder", a_file], a_file),
            ("regular file with separator", ["--folder", a_file + "/"], a_file + "/"),
            ("dangling link", ["--folder", dangling], dangling),
            ("missing relative path shown resolved", ["--folder", "nothere"],
             os.path.join(parent, "nothere")),
            ("missing path with .. shown resolved", ["--folder", parent + "/x/../gone"],
             os.path.join(parent, "gone")),
            ("bytes that are not UTF-8", ["--folder", missing_bytes], os.fsdecode(missing_bytes)),
            ("plain argument", ["nothere"], os.path.join(parent, "nothere")),
        ]

        def start_one(case):
            return self.start(*case[1], cwd=parent)

        runs = self.start_all(cases, start_one)
        for case, process in runs:
            with self.subTest(case[0]):
                self.assert_refused(process, error_line("Folder does not exist: " + case[2]))

    def test_folder_that_cannot_be_listed(self):
        # root reads any folder, so this copy runs as nobody.
        as_nobody = self.as_nobody()
        parent = self.lab.temp_dir()
        os.chmod(parent, 0o755)  # nobody must reach the folder to find it unreadable
        locked = os.path.join(parent, "locked")
        os.mkdir(locked)
        open(os.path.join(locked, "secret.txt"), "wb").close()
        os.chmod(locked, 0)
        process = self.start("--folder", locked, wrapper=as_nobody, cwd="/")
        self.assert_refused(process, error_line("Folder cannot be read: " + locked))


class InstanceGuardTest(PondixTestCase):

    def test_second_copy_for_the_same_folder_is_refused(self):
        ns = self.lab.namespace()
        folder = self.lab.folder()
        first = self.lab.pondix(ns, "--name", "first", folder=folder)
        first.wait_ready()
        # The folder is known by what it is, not by how it is spelled.
        link = os.path.join(self.lab.temp_dir(), "link")
        os.symlink(folder, link)
        for case, path in (("same path", folder), ("through a link", link),
                           ("another spelling", folder + "/.")):
            with self.subTest(case):
                second = self.lab.pondix(ns, "--name", "second", "--udp-port", "7741",
                                         "--tcp-port", "7742", folder=path,
                                         label="second pondix")
                code = second.wait_exit()
                # It cannot start: status 1, the message on stderr.
                self.assertEqual(code, 1, second.describe())
                self.assertEqual(second.stderr, b"Pondix is already running in this folder "
                                 b"(process %d).\n" % first.pid, second.describe())
                self.assertEqual(second.output, b"", second.describe())
        self.assertTrue(first.alive, first.describe())
        self.assertFalse(any("second" in line for line in first.lines), first.describe())
        self.stop_cleanly(first)

    def test_copies_for_other_folders_run_side_by_side(self):
        ns = self.lab.namespace()
        first = self.lab.pondix(ns, "--name", "first", folder=self.lab.folder())
        first.wait_ready()
        second = self.lab.pondix(ns, "--name", "second", "--udp-port", "7741", "--tcp-port",
                                 "7742", folder=self.lab.folder(), label="second pondix")
        second.wait_ready()
        self.stop_cleanly(second)
        self.stop_cleanly(first)

    def test_another_user_on_the_same_folder_has_a_lock_of_its_own(self):
        as_nobody = self.as_nobody()
        ns = self.lab.namespace()
        parent = self.lab.temp_dir()
        os.chmod(parent, 0o755)
        folder = os.path.join(parent, "shared")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        first = self.lab.pondix(ns, "--name", "root-copy", folder=folder)
        first.wait_ready()
        # The lock lives in each user's own place: nobody's copy is not refused.
        other = self.lab.pondix(ns, "--name", "nobody-copy", "--udp-port", "7741",
                                "--tcp-port", "7742", folder=folder, wrapper=as_nobody,
                                cwd="/", env={"XDG_RUNTIME_DIR": None},
                                label="pondix of nobody")
        other.wait_ready()
        self.stop_cleanly(other)
        self.stop_cleanly(first)

    def test_copy_from_another_directory_runs(self):
        ns = self.lab.namespace()
        first = self.lab.pondix(ns, folder=self.lab.folder())
        first.wait_ready()
        copy = os.path.join(self.lab.temp_dir(), "pondix")
        shutil.copy2(netns.pondix_bin(), copy)
        other = self.lab.pondix(ns, folder=self.lab.folder(), executable=copy,
                                label="copied pondix")
        self.stop_cleanly(other)
        self.stop_cleanly(first)

    def test_killed_copy_does_not_block_the_next_start(self):
        ns = self.lab.namespace()
        first = self.lab.pondix(ns, folder=self.lab.folder())
        first.wait_ready()
        first.kill()
        self.assertEqual(first.returncode, -signal.SIGKILL)
        second = self.lab.pondix(ns, folder=self.lab.folder(), label="second pondix")
        self.stop_cleanly(second)


class StopTest(PondixTestCase):

    def test_each_stop_signal_ends_the_run_cleanly(self):
        signals = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
        runs = self.start_all([(signal.Signals(signum).name, signum) for signum in signals],
                              lambda case: self.start(folder=self.lab.folder()))
        self.stop_all_cleanly(runs, signal_for=lambda case: case[1])

    def test_second_interrupt_during_shutdown_changes_nothing(self):
        process = self.start(folder=self.lab.folder({"a": b""}))
        began = self.interrupt(process, signal.SIGINT)
        process.send_signal(signal.SIGINT)
        self.wait_stopped([(None, process, began)])
        self.assertEqual(process.wait_exit(0.01), 0, process.describe())
        stopping = [line for line in process.lines if "Stopping" in line]
        self.assertEqual(len(stopping), 1, process.describe())
        self.assertEqual(process.stray_stderr, b"", process.describe())

    def test_output_to_a_pipe_has_no_escape_bytes(self):
        # A terminal type in the environment must not make a pipe get colours.
        process = self.start("--name", "dev-box", folder=self.lab.folder({"a": b""}),
                             env={"TERM": "xterm-256color", "NO_COLOR": None})
        self.stop_cleanly(process)
        output = process.output
        self.assertNotIn(b"\x1b", output)
        self.assertNotIn(b"\r", output)
        self.assertTrue(output.endswith(b"\n"), output)
        output.decode("utf-8")  # every icon is whole UTF-8

    def test_output_that_cannot_be_written_is_dropped(self):
        # Losing the console must not end a sync: the run goes on and still
        # stops cleanly.
        def closed_pipe():
            read_end, write_end = os.pipe()
            os.close(read_end)
            return write_end

        def full_device():
            return os.open("/dev/full", os.O_WRONLY)

        no_stdout = ["sh", "-c", 'exec "$@" >&-', "sh"]
        cases = [
            ("pipe with no reader", closed_pipe, ()),
            ("device that is full", full_device, ()),
            ("no standard output at all", lambda: os.open(os.devnull, os.O_WRONLY), no_stdout),
        ]
        runs = []
        for name, make_stdout, wrapper in cases:
            fd = make_stdout()
            try:
                runs.append((name, self.start(folder=self.lab.folder({"a": b""}), stdout=fd,
                                              wrapper=wrapper)))
            finally:
                os.close(fd)
        for name, process in runs:
            with self.subTest(name):
                # No Ready line to see: wait until the signal handler is in.
                ready = process.signal_ready(signal.SIGINT)
                self.assertTrue(ready, "ended before it could be stopped (exit %s; -%d is "
                                "SIGPIPE): %s" % (process.returncode, signal.SIGPIPE,
                                                  process.describe()))
                began = time.monotonic()
                process.send_signal(signal.SIGINT)
                self.wait_stopped([(name, process, began)])
                self.assertEqual(process.wait_exit(0.01), 0, process.describe())
                self.assertEqual(process.stray_stderr, b"", process.describe())


class CommandLineTest(PondixTestCase):

    def test_ports(self):
        # Ports None: the value is bad use, named on stderr, and pondix exits 2.
        cases = [
            ("defaults", [], 7731, 7732),
            ("space-separated values", ["--udp-port", "7800", "--tcp-port", "7900"], 7800, 7900),
            ("name=value", ["--udp-port=7801", "--tcp-port=7901"], 7801, 7901),
            ("option names in capitals", ["--UDP-PORT=7802", "-Tcp-Port", "7902"], 7802, 7902),
            ("letters", ["--tcp-port", "abc"], None, None),
            ("trailing junk", ["--udp-port=7800x"], None, None),
            ("trailing blank", ["--udp-port=7800 "], None, None),
            ("empty value", ["--udp-port=", "--tcp-port="], None, None),
            ("only a sign", ["--udp-port=-"], None, None),
            ("decimal point", ["--udp-port=77.5"], None, None),
            ("beyond 65535", ["--udp-port=70000"], None, None),
            ("beyond 65535, space-separated", ["--tcp-port", "70000"], None, None),
            ("dollar hexadecimal", ["--tcp-port=$1F40"], 7731, 8000),
            ("0x hexadecimal", ["--udp-port=0x1f41"], 8001, 7732),
            ("0X hexadecimal", ["--udp-port=0X1F42"], 8002, 7732),
            ("x hexadecimal", ["--udp-port=x1F43"], 8003, 7732),
            ("prefix without digits", ["--udp-port=$", "--tcp-port=0x"], None, None),
            ("hex digits without prefix", ["--udp-port=1F40"], None, None),
            ("leading blanks", ["--udp-port=  7803"], 7803, 7732),
            ("plus sign", ["--udp-port=+7804"], 7804, 7732),
            ("minus one", ["--udp-port=-1"], None, None),
            ("zero", ["--udp-port=0"], None, None),
            ("highest port", ["--udp-port=65535"], 65535, 7732),
            ("largest 32-bit number", ["--udp-port=2147483647"], None, None),
            ("beyond 32 bits", ["--udp-port=2147483648"], None, None),
            ("far beyond 32 bits", ["--udp-port=99999999999999999999"], None, None),
            ("negative value as a next word", ["--udp-port", "-1"], None, None),
            ("first of two counts", ["--udp-port=7805", "--udp-port=7806"], 7805, 7732),
            ("bytes that are not UTF-8", [b"--udp-port=\xff7", b"--tcp-port=7\xe9"], None, None),
        ]

        def start_one(case):
            return self.start(*case[1], folder=self.lab.folder())

        runs = self.start_all(cases, start_one)
        refused = [(case, process) for case, process in runs if case[2] is None]
        for case, process in refused:
            with self.subTest(case[0]):
                self.assertEqual(process.wait_exit(), 2, process.describe())
                self.assertRegex(process.stderr.decode("utf-8", "replace"),
                                 r"^(\u2715 --(udp|tcp)-port .*; see --help\n)+$", process.describe())
                self.assertEqual(process.output, b"", process.describe())
        runs = [(case, process) for case, process in runs if case[2] is not None]
        for case, process in runs:
            with self.subTest(case[0]):
                banner = process.banner()
                self.assertEqual((banner["udp_port"], banner["tcp_port"]), case[2:],
                                 process.describe())
        self.stop_all_cleanly(runs)

    def test_names(self):
        # (case, arguments, COMPUTERNAME, host name, name shown)
        cases = [
            ("given", ["--name", "hall-pc"], None, "lab-host", "hall-pc"),
            ("given keeps case and underscores", ["--name", "Hall_PC-2"], None, "lab-host",
             "Hall_PC-2"),
            ("given beats COMPUTERNAME", ["--name", "hall-pc"], "OTHER-PC", "lab-host",
             "hall-pc"),
            ("name=value", ["--name=hall-pc"], None, "lab-host", "hall-pc"),
            ("option name in capitals", ["--NAME", "hall-pc"], None, "lab-host", "hall-pc"),
            ("first of two counts", ["--name", "first", "--name", "second"], None, "lab-host",
             "first"),
            ("COMPUTERNAME", [], "HALL-PC", "lab-host", "HALL-PC"),
            ("host name when COMPUTERNAME is absent", [], None, "lab-host", "lab-host"),
            ("host name when COMPUTERNAME is invalid", [], "hall.pc", "lab-host", "lab-host"),
            ("random when neither is valid", [], "hall.pc", "lab.host", RANDOM),
            ("random when COMPUTERNAME is absent and the host name invalid", [], None,
             "lab.host", RANDOM),
            # A name given that cannot be one is bad use: exit 2.
            ("empty value", ["--name="], "HALL-PC", "lab-host", None),
            ("flag form", ["--name"], "HALL-PC", "lab-host", None),
            ("blank in the given name", ["--name", "bad name"], "HALL-PC", "lab-host", None),
            ("dot in the given name", ["--name", "bad.name"], "HALL-PC", "lab-host", None),
            ("non-ASCII letter in the given name", ["--name", "caf\u00e9"], None, "lab-host",
             None),
            ("bytes that are not UTF-8", ["--name", b"\xff\xfe"], None, "lab-host", None),
            ("control character", ["--name", "a\tb"], None, "lab-host", None),
        ]

        def start_one(case):
            _, args, computer_name, host_name, _ = case
            return self.start(*args, folder=self.lab.folder(), wrapper=with_host_name(host_name),
                              env={"COMPUTERNAME": computer_name})

        runs = self.start_all(cases, start_one)
        for case, process in [run for run in runs if run[0][4] is None]:
            with self.subTest(case[0]):
                self.assertEqual(process.wait_exit(), 2, process.describe())
                self.assertRegex(process.stderr.decode("utf-8", "replace"),
                                 r"^\u2715 --name .*; see --help\n$", process.describe())
        runs = [run for run in runs if run[0][4] is not None]
        for case, process in runs:
            with self.subTest(case[0]):
                name = process.banner()["name"]
                if case[4] is RANDOM:
                    self.assertRegex(name, "^%s$" % RANDOM_NAME.pattern, process.describe())
                else:
                    self.assertEqual(name, case[4], process.describe())
        self.stop_all_cleanly(runs)

    def test_long_valid_name_is_kept_or_cut_never_replaced(self):
        given = "n" * 300
        process = self.start("--name", given, folder=self.lab.folder())
        name = process.banner()["name"]
        self.assertTrue(name and given.startswith(name), process.describe())
        self.stop_cleanly(process)

    def test_input_the_program_does_not_read_changes_nothing(self):
        # What is bad use of the command line is in test_command_line.
        cases = [
            ("only dashes", ["-", "--"]),
            ("equals right after the dashes", ["--=x", "-="]),
            ("both flags", ["--sound", "--clipboard"]),
            ("flags before the end of options", ["--sound", "--clipboard", "--"]),
        ]

        def start_one(case):
            return self.start(*case[1], cwd=cwd, env={"COMPUTERNAME": "hall-pc"})

        cwd = self.lab.folder({"one.txt": b"1"})
        runs = self.start_all(cases, start_one)
        for case, process in runs:
            with self.subTest(case[0]):
                banner = process.banner()
                self.assertEqual(banner["lines"], HEAD + [
                    "\u25C6 hall-pc", "\u25B8 " + cwd, "\u2301 UDP :7731, TCP :7732",
                    "\u25B8 Trash: 0 files in %s (kept 30 days)" % os.path.join(cwd, ".pondix-trash"),
                    ""], process.describe())
                process.wait_for_line("^" + STAMP + "\u25AA 1 files$")
        self.stop_all_cleanly(runs)


if __name__ == "__main__":
    unittest.main()
