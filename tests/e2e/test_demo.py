"""scripts/demo.sh: two peers sync a few changes, and nothing is left behind.

The demo makes its namespaces and bridge (named with its own pid), folders
under TMPDIR and two pondix processes. Run to its end it must exit 0 with
both consoles shown and peer-b's folder following every step; stopped
midway (Ctrl+C at a terminal reaches the whole process group; TERM, a closed
terminal or a closed output reach the script alone) it must still remove
all of it.
"""

import os
import signal
import subprocess
import threading
import time

from netns import LabTestCase, pondix_bin, scaled

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(REPO, "scripts", "demo.sh")
JOINED = "== the peers see each other"


class DemoRun:
    """demo.sh running in a session of its own, its output read into lines."""

    def __init__(self, temp_dir):
        env = dict(os.environ, PONDIX=pondix_bin(), PONDIX_DEMO_PAUSE="0", TMPDIR=temp_dir)
        self.temp_dir = temp_dir
        self.lines = []
        self.changed = threading.Condition()
        self.popen = subprocess.Popen(["bash", DEMO], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      env=env, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.popen.stdout:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()

    def wait_line(self, text, timeout):
        with self.changed:
            if not self.changed.wait_for(lambda: text in self.lines, timeout):
                raise AssertionError("no line %r:\n%s" % (text, self.output()))

    def wait_exit(self, timeout):
        try:
            code = self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("demo.sh did not end:\n" + self.output())
        self.reader.join(scaled(5))
        return code

    def kill(self):
        try:
            os.killpg(self.popen.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.popen.wait()
        self.reader.join(scaled(5))
        self.popen.stdout.close()

    def output(self):
        return "\n".join(self.lines)

    def leftovers(self):
        """What the run left: namespaces with its pid, files under TMPDIR,
        processes that name a path there."""
        left = [name for name in subprocess.run(
            ["ip", "netns", "list"], capture_output=True, text=True, check=True).stdout.split()
            if name.startswith("pxdemo") and name.endswith(str(self.popen.pid))]
        left += os.listdir(self.temp_dir)
        marker = os.fsencode(self.temp_dir)
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as handle:
                    if marker in handle.read():
                        left.append("process %s" % pid)
            except OSError:
                pass
        return left


class DemoTest(LabTestCase):

    def start(self):
        run = DemoRun(self.lab.temp_dir())
        self.addCleanup(run.kill)
        return run

    def check_left_nothing(self, run):
        # The processes of a killed group may take a moment to be gone.
        deadline = time.monotonic() + scaled(5)
        while run.leftovers() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(run.leftovers(), [], run.output())

    def test_run_to_the_end(self):
        run = self.start()
        self.assertEqual(run.wait_exit(scaled(180)), 0, run.output())
        output = run.output()
        for step in ("== peer-b has hello.txt", "== peer-b has the new notes/todo.txt",
                     "== hello.txt is gone from peer-b too", "== done"):
            self.assertIn(step, run.lines, output)
        # Both consoles are shown, each line marked with its peer.
        self.assertRegex(output, r"(?m)^\[peer-a\] .*\u25B6 Ready$")
        self.assertRegex(output, r"(?m)^\[peer-b\]   \u2193 notes/todo\.txt \(")
        self.assertRegex(output, r"(?m)^\[peer-b\] .*\u25A0 Stopping\.\.\.$")
        self.check_left_nothing(run)

    def test_stopped_midway(self):
        cases = [
            ("Ctrl+C at the terminal", signal.SIGINT, True, 130),
            ("TERM to the script", signal.SIGTERM, False, 143),
            ("terminal closed", signal.SIGHUP, False, 129),
            ("output closed", signal.SIGPIPE, False, 141),
        ]
        for name, signum, whole_group, code in cases:
            with self.subTest(name):
                run = self.start()
                run.wait_line(JOINED, scaled(60))
                if whole_group:
                    os.killpg(run.popen.pid, signum)
                else:
                    run.popen.send_signal(signum)
                self.assertEqual(run.wait_exit(scaled(30)), code, run.output())
                self.assertRegex(run.output(), "(?m)^== stopping", run.output())
                self.check_left_nothing(run)
