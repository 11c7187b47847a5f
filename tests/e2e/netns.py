"""Network namespaces, processes and folders for the end-to-end tests.

A pondix peer broadcasts on its subnet, so no peer may run in the machine's
own namespace: every process here runs inside a namespace that a Lab created.
A Lab owns everything it makes (namespaces, processes, threads, sockets,
folders) and removes all of it in close(). Tests call close through
addCleanup (LabTestCase does this), so it runs when a test fails too; an
atexit hook and a SIGTERM hook catch a runner that is stopped mid-test.

    lab = Lab()
    ns = lab.namespace()                      # lo up, nothing else
    a, b, c = lab.lan(3)                      # three peers on a private bridge
    peer = lab.pondix(a, "--name", "alpha", folder=lab.folder({"x.txt": b"1"}))
    peer.wait_ready()
    peer.expect(r"Waiting for peers")
    fake = lab.run_python(b, "import socket, sys; ...", "arg1")
    sock = lab.socket_in(c, socket.AF_INET, socket.SOCK_DGRAM)  # lives in c
    lab.close()
"""

import atexit
import ctypes
import itertools
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# The native build of this checkout, when PONDIX_BIN does not name another.
DEFAULT_BIN = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
    "build", "native", "pondix")

# Slow builds (sanitizers) may stretch every wait by this factor.
TIMEOUT_SCALE = float(os.environ.get("PONDIX_E2E_TIMEOUT_SCALE", "1") or "1")
DEFAULT_TIMEOUT = 5.0 * TIMEOUT_SCALE

_CLONE_NEWNET = 0x40000000
_counter = itertools.count(1)
_open_labs = set()
_open_labs_lock = threading.Lock()


def pondix_bin():
    return os.environ.get("PONDIX_BIN") or DEFAULT_BIN


def scaled(seconds):
    return seconds * TIMEOUT_SCALE


def _unique(prefix):
    # The pid keeps parallel runs apart, the counter keeps one run's apart.
    return "%s-%d-%d" % (prefix, os.getpid(), next(_counter))


def _run_ip(*args):
    # Own session: a Ctrl+C at the terminal must not cut a change in half.
    result = subprocess.run(("ip",) + args, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    if result.returncode != 0:
        raise RuntimeError("ip %s failed: %s" % (" ".join(args),
                                                 result.stderr.decode(errors="replace").strip()))


def _enter_namespace(name):
    """Moves the calling thread (only it) into namespace name."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/run/netns/" + name, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if libc.setns(fd, _CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "setns into %s: %s" % (name, os.strerror(err)))
    finally:
        os.close(fd)


class Namespace:
    """One network namespace; address is set for the peers of a lan()."""

    def __init__(self, name, address=None, prefix_len=None):
        self.name = name
        self.address = address
        self.prefix_len = prefix_len
        self.runtime_dir = None  # set by Lab.pondix on first use

    @property
    def broadcast(self):
        if self.address is None:
            return None
        return self.address.rsplit(".", 1)[0] + ".255"

    def command(self, argv):
        """argv prefixed so that it runs inside this namespace."""
        return ["ip", "netns", "exec", self.name] + list(argv)

    def ip(self, *args):
        _run_ip("-n", self.name, *args)

    def __repr__(self):
        return "Namespace(%r, %r)" % (self.name, self.address)


class Process:
    """A started process whose stdout and stderr are read by threads into lines.

    lines holds the lines of both streams in the order they arrived (pondix
    writes errors and warnings to stderr, the rest to stdout); out_lines and
    err_lines hold each stream's own. Lines are str decoded as UTF-8 with
    surrogateescape, so that bytes that are not UTF-8 survive:
    os.fsencode(line) gives the raw bytes back.
    """

    def __init__(self, argv, label, cwd=None, env=None, stdout=None, executable=None,
                 stderr=None):
        self.label = label
        self.argv = argv
        # The program that argv ends up running (behind ip netns exec and
        # wrappers), as a real path; None when not known.
        self.executable = os.path.realpath(executable) if executable else None
        self._cond = threading.Condition()
        self._raw = bytearray()
        self._lines = []
        self._stream_lines = {"out": [], "err": []}
        self._partials = {"out": b"", "err": b""}
        self._eofs = {"out": stdout is not None, "err": stderr is not None}  # no pipe, nothing to read
        self._stderr = bytearray()
        self._cursor = 0
        # Own session: a Ctrl+C at the runner's terminal does not reach it,
        # and cleanup can end its whole group (all of it started here).
        self._popen = subprocess.Popen(
            argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if stdout is None else stdout,
            stderr=subprocess.PIPE if stderr is None else stderr, start_new_session=True)
        self.pid = self._popen.pid
        self._readers = []
        if stdout is None:
            self._readers.append(self._start_reader(self._popen.stdout, self._take_stdout))
        if stderr is None:
            self._readers.append(self._start_reader(self._popen.stderr, self._take_stderr))

    def _start_reader(self, stream, take):
        def pump():
            fd = stream.fileno()
            while True:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    chunk = b""
                take(chunk)
                if not chunk:
                    return
        thread = threading.Thread(target=pump, name="reader-%s" % self.label, daemon=True)
        thread.start()
        return thread

    def _take_lines(self, stream, chunk):
        """Adds the whole lines of chunk; an empty chunk ends the stream.
        Called with self._cond held."""
        if chunk:
            parts = (self._partials[stream] + chunk).split(b"\n")
            self._partials[stream] = parts.pop()
        else:
            parts = [self._partials[stream]] if self._partials[stream] else []
            self._partials[stream] = b""
            self._eofs[stream] = True
        lines = [p.decode("utf-8", "surrogateescape") for p in parts]
        self._stream_lines[stream].extend(lines)
        self._lines.extend(lines)
        self._cond.notify_all()

    @property
    def _eof(self):
        return self._eofs["out"] and self._eofs["err"]

    def _take_stdout(self, chunk):
        with self._cond:
            self._raw += chunk
            self._take_lines("out", chunk)

    def _take_stderr(self, chunk):
        with self._cond:
            self._stderr += chunk
            self._take_lines("err", chunk)

    # Output.

    @property
    def output(self):
        """Everything written to stdout so far, as bytes."""
        with self._cond:
            return bytes(self._raw)

    @property
    def lines(self):
        """The lines of stdout and stderr, in the order they arrived."""
        with self._cond:
            return list(self._lines)

    @property
    def out_lines(self):
        with self._cond:
            return list(self._stream_lines["out"])

    @property
    def err_lines(self):
        with self._cond:
            return list(self._stream_lines["err"])

    @property
    def stderr(self):
        with self._cond:
            return bytes(self._stderr)

    # A line of pondix's own on stderr: an error or warning (journal
    # priority, time stamp, indent, icon) or the already-running message.
    OWN_STDERR_LINE = re.compile(
        "^(<[34]>)?(\\[\\d\\d:\\d\\d:\\d\\d\\] )?( {2})?([\u2715\u26A0\u25CB] |Pondix is already running)")

    @property
    def stray_stderr(self):
        """What stderr holds besides pondix's own error and warning lines
        (sanitizer reports, crashes), as bytes."""
        stray = [os.fsencode(line) + b"\n" for line in self.err_lines
                 if not self.OWN_STDERR_LINE.match(line)]
        return b"".join(stray)

    def describe(self):
        """The output so far, for failure messages."""
        text = "\n".join("    | " + line for line in self.out_lines)
        err = self.stderr.decode("utf-8", "replace").strip()
        state = "running" if self.alive else "exited with %s" % self._popen.returncode
        msg = "%s (%s), stdout:\n%s" % (self.label, state, text or "    (none)")
        if err:
            msg += "\n  stderr:\n" + "\n".join("    ! " + l for l in err.splitlines())
        return msg

    def wait_for_line(self, pattern, timeout=None, start=0):
        """The first match of pattern (re.search) in a line at index >= start.

        Fails at once when the output ends without a match, else after timeout.
        Sets last_index to the index of the matching line.
        """
        regex = re.compile(pattern)
        deadline = time.monotonic() + (DEFAULT_TIMEOUT if timeout is None else timeout)
        index = start
        with self._cond:
            while True:
                while index < len(self._lines):
                    match = regex.search(self._lines[index])
                    if match:
                        self.last_index = index
                        return match
                    index += 1
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    break
                self._cond.wait(left)
        raise AssertionError("no line matching %r %s\n%s" % (
            pattern, "before the output ended" if self._eof else "within %.1f s" % (
                DEFAULT_TIMEOUT if timeout is None else timeout), self.describe()))

    def expect(self, pattern, timeout=None):
        """Like wait_for_line, from just after the previous expect's line."""
        match = self.wait_for_line(pattern, timeout, self._cursor)
        self._cursor = self.last_index + 1
        return match

    def wait_output_end(self, timeout=None):
        """Waits until stdout and stderr are closed; True when they were."""
        deadline = time.monotonic() + (DEFAULT_TIMEOUT if timeout is None else timeout)
        with self._cond:
            while not self._eof:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
        return True

    # Life.

    @property
    def alive(self):
        return self._popen.poll() is None

    @property
    def returncode(self):
        return self._popen.poll()

    def send_signal(self, signum):
        if self.alive:
            os.kill(self.pid, signum)

    def wait_exit(self, timeout=None):
        """The exit code (negative: killed by that signal). A process still
        running after timeout is killed and the wait fails."""
        timeout = DEFAULT_TIMEOUT if timeout is None else timeout
        try:
            code = self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            text = self.describe()
            self.kill()
            raise AssertionError("did not exit within %.1f s: %s" % (timeout, text))
        self._join_readers()
        return code

    def stop(self, signum=signal.SIGINT, timeout=None):
        """Sends signum and returns the exit code."""
        self.send_signal(signum)
        return self.wait_exit(timeout)

    def kill(self):
        if self._popen.poll() is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                self._popen.wait(scaled(5))
            except subprocess.TimeoutExpired:
                pass
        self._join_readers()

    def _join_readers(self):
        for reader in self._readers:
            reader.join(scaled(2))

    def close(self):
        self.kill()
        for stream in (self._popen.stdout, self._popen.stderr):
            if stream is not None:
                stream.close()

    def signal_ready(self, signum=signal.SIGINT, timeout=None):
        """Waits until the process has a handler for signum in place; False
        when it exited first or the time ran out. For runs whose output
        cannot be watched for a sign of readiness.

        A caught signal shows in SigCgt. A signal taken by a thread waiting
        in sigwait shows only as that thread's kernel wait; a blocked mask
        alone proves nothing, as threads block signals briefly while they
        start workers.
        """
        mask = 1 << (signum - 1)
        deadline = time.monotonic() + (DEFAULT_TIMEOUT if timeout is None else timeout)
        while time.monotonic() < deadline and self.alive:
            try:
                # A wrapper (sh, setpriv) has handlers of its own until it execs.
                if (self.executable is not None and
                        os.readlink("/proc/%d/exe" % self.pid) != self.executable):
                    time.sleep(0.01)
                    continue
                with open("/proc/%d/status" % self.pid) as status:
                    fields = dict(line.split(":", 1) for line in status if ":" in line)
                if int(fields["SigCgt"], 16) & mask:
                    return True
                if int(fields["SigBlk"], 16) & mask:
                    for task in os.listdir("/proc/%d/task" % self.pid):
                        with open("/proc/%d/task/%s/wchan" % (self.pid, task)) as wchan:
                            if "sigtimedwait" in wchan.read():
                                return True
            except (OSError, KeyError, ValueError):
                pass
            time.sleep(0.01)
        return False


class PondixProcess(Process):
    """A running pondix, with readers for its banner."""

    BANNER_LINES = 9

    def wait_ready(self, timeout=None):
        return self.wait_for_line(r"^\[\d\d:\d\d:\d\d\] \u25B6 Ready$", timeout)

    def banner(self, timeout=None):
        """name, folder, udp_port, tcp_port from the banner (as shown)."""
        deadline = time.monotonic() + (DEFAULT_TIMEOUT if timeout is None else timeout)
        with self._cond:  # all nine are in (the banner is on stdout)
            while (len(self._stream_lines["out"]) < self.BANNER_LINES and not self._eof and
                   time.monotonic() < deadline):
                self._cond.wait(max(0.0, deadline - time.monotonic()))
        lines = self.out_lines[:self.BANNER_LINES]
        info = {"lines": lines}
        name = re.fullmatch("\u25C6 (.*)", lines[4])
        folder = re.fullmatch("\u25B8 (.*)", lines[5])
        ports = re.fullmatch("\u2301 UDP :(\\d+), TCP :(\\d+)", lines[6])
        if not (name and folder and ports):
            raise AssertionError("no banner:\n" + self.describe())
        info["name"] = name.group(1)
        info["folder"] = folder.group(1)
        info["udp_port"] = int(ports.group(1))
        info["tcp_port"] = int(ports.group(2))
        return info


class Lab:
    """Owner of namespaces, processes, threads, sockets and folders."""

    def __init__(self):
        self._lock = threading.Lock()
        self._namespaces = []
        self._processes = []
        self._threads = []
        self._sockets = []
        self._dirs = []
        self.closing = threading.Event()  # set by close(); threads end on it
        self._closed = False
        with _open_labs_lock:
            _open_labs.add(self)

    # Namespaces.

    def namespace(self, prefix="pdx"):
        """A namespace with only lo, up."""
        ns = self._add_namespace(_unique(prefix))
        ns.ip("link", "set", "lo", "up")
        return ns

    def lan(self, count, prefix="pdx"):
        """count peer namespaces on one private bridge, 10.a.b.1 to 10.a.b.count/24.

        The bridge lives in a namespace of its own, so nothing touches the
        machine's links. a.b come from the pid; each lan is a separate
        link, so two lans of one run may share a subnet without meeting.
        """
        if not 1 <= count <= 250:
            raise ValueError("count must be 1 to 250")
        bridge = self._add_namespace(_unique(prefix + "br"))
        bridge.ip("link", "add", "br0", "type", "bridge")
        bridge.ip("link", "set", "br0", "up")
        subnet = "10.%d.%d" % ((os.getpid() >> 8) & 255, os.getpid() & 255)
        peers = []
        for index in range(1, count + 1):
            ns = self._add_namespace(_unique(prefix))
            ns.address = "%s.%d" % (subnet, index)
            ns.prefix_len = 24
            veth = "v%d" % index
            bridge.ip("link", "add", veth, "type", "veth", "peer", "name", "eth0",
                      "netns", ns.name)
            bridge.ip("link", "set", veth, "master", "br0", "up")
            ns.ip("addr", "add", "%s/24" % ns.address, "dev", "eth0")
            ns.ip("link", "set", "eth0", "up")
            ns.ip("link", "set", "lo", "up")
            # Broadcasts to 255.255.255.255 need a route to leave by.
            ns.ip("route", "add", "default", "dev", "eth0")
            peers.append(ns)
        self.bridge = bridge
        return peers

    def _add_namespace(self, name):
        self._check_open()
        ns = Namespace(name)
        # Listed before it exists, so that an interrupted add is removed too.
        with self._lock:
            self._namespaces.append(ns)
        _run_ip("netns", "add", name)
        return ns

    # Processes.

    def run(self, ns, argv, cwd=None, env=None, label=None, stdout=None, cls=Process,
            executable=None, stderr=None):
        """Starts argv inside ns; stdout and stderr are read line by line (see
        Process), unless given as descriptors.

        executable: the program argv finally runs, when argv[0] is a wrapper.
        """
        self._check_open()
        argv = list(argv)
        label = label or "%s in %s" % (os.path.basename(os.fsdecode(argv[0])), ns.name)
        process = cls(ns.command(argv), label, cwd=cwd, env=env, stdout=stdout,
                      executable=executable or shutil.which(os.fsdecode(argv[0])) or argv[0],
                      stderr=stderr)
        with self._lock:
            self._processes.append(process)
        return process

    def run_python(self, ns, source, *args, cwd=None, env=None, label=None):
        """Runs `python3 -u -c source args...` inside ns (a fake peer, a probe)."""
        return self.run(ns, [sys.executable, "-u", "-c", source] + [str(a) for a in args],
                        cwd=cwd, env=env, label=label or "python in %s" % ns.name)

    def run_script(self, ns, path, *args, cwd=None, env=None, label=None):
        """Runs a helper script with this Python inside ns."""
        return self.run(ns, [sys.executable, "-u", path] + [str(a) for a in args],
                        cwd=cwd, env=env, label=label or "%s in %s" % (
                            os.path.basename(path), ns.name))

    def pondix(self, ns, *args, folder=None, cwd=None, env=None, executable=None,
               wrapper=(), label=None, stdout=None, stderr=None):
        """Starts pondix inside ns.

        folder: when given, passed first as --folder FOLDER. cwd defaults to
        a fresh empty folder, so that a run without --folder syncs nothing
        of the tests. env: changes to the test's environment; None removes a
        variable. wrapper: words put between `ip netns exec` and pondix
        (setpriv, unshare...).
        """
        executable = executable or pondix_bin()
        argv = list(wrapper) + [executable]
        if folder is not None:
            argv += ["--folder", folder]
        argv += list(args)
        full_env = dict(os.environ)
        full_env.pop("COMPUTERNAME", None)  # a name the test did not choose
        # Each namespace stands for a computer of its own, so each has its
        # own place for the one-copy-per-folder lock (XDG_RUNTIME_DIR); copies
        # in one namespace share it, as they would on one computer.
        if ns.runtime_dir is None:
            ns.runtime_dir = self.temp_dir()
            os.chmod(ns.runtime_dir, 0o700)
        full_env["XDG_RUNTIME_DIR"] = ns.runtime_dir
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        return self.run(ns, argv, cwd=cwd or self.temp_dir(), env=full_env,
                        label=label or "pondix in %s" % ns.name, stdout=stdout,
                        cls=PondixProcess, executable=executable, stderr=stderr)

    # Code in a namespace, inside this test process.

    def call_in(self, ns, func, *args, **kwargs):
        """Runs func in a new thread that has entered ns; returns its result.

        Sockets made there stay in ns whichever thread uses them later.
        """
        result = {}

        def body():
            try:
                _enter_namespace(ns.name)
                result["value"] = func(*args, **kwargs)
            except BaseException as error:  # handed to the caller
                result["error"] = error

        thread = threading.Thread(target=body, name="call-in-%s" % ns.name)
        thread.start()
        thread.join()
        if "error" in result:
            raise result["error"]
        return result.get("value")

    def start_thread_in(self, ns, func, *args, **kwargs):
        """Starts func in a daemon thread inside ns (a fake peer's loop).

        func should end soon after lab.closing is set; use socket timeouts.
        Its exception, if any, is kept in thread.error.
        """
        self._check_open()

        def body():
            try:
                _enter_namespace(ns.name)
                func(*args, **kwargs)
            except BaseException as error:
                thread.error = error

        thread = threading.Thread(target=body, name="thread-in-%s" % ns.name, daemon=True)
        thread.error = None
        with self._lock:
            self._threads.append(thread)
        thread.start()
        return thread

    def socket_in(self, ns, family=socket.AF_INET, type=socket.SOCK_DGRAM, proto=0):
        """A socket of ns, closed by close()."""
        sock = self.call_in(ns, socket.socket, family, type, proto)
        with self._lock:
            self._sockets.append(sock)
        return sock

    # Folders.

    def temp_dir(self):
        path = tempfile.mkdtemp(prefix="pondix-e2e-%d-" % os.getpid())
        with self._lock:
            self._dirs.append(path)
        return path

    def folder(self, files=None, dirs=()):
        """A fresh folder holding files ({relative name: bytes}) and empty dirs."""
        root = self.temp_dir()
        for name in dirs:
            os.makedirs(os.path.join(root, name), exist_ok=True)
        for name, content in (files or {}).items():
            path = os.path.join(os.fsencode(root), os.fsencode(name))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as handle:
                handle.write(content)
        return root

    # End.

    def _check_open(self):
        if self._closed:
            raise RuntimeError("lab already closed")

    def close(self):
        """Kills what was started and removes what was made; safe to repeat."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
        self.closing.set()
        errors = []
        for process in reversed(self._processes):
            try:
                process.close()
            except Exception as error:
                errors.append(error)
        for sock in self._sockets:
            try:
                sock.close()
            except OSError:
                pass
        for thread in self._threads:
            thread.join(scaled(2))
        # Peers before the bridge namespace that holds the other veth ends.
        for ns in reversed(self._namespaces):
            if not os.path.exists("/run/netns/" + ns.name):
                continue
            try:
                _run_ip("netns", "del", ns.name)
            except Exception as error:
                errors.append(error)
        for path in self._dirs:
            shutil.rmtree(path, ignore_errors=True)
        with _open_labs_lock:
            _open_labs.discard(self)
        if errors:
            raise errors[0]


def _close_all_labs():
    with _open_labs_lock:
        labs = list(_open_labs)
    for lab in labs:
        try:
            lab.close()
        except Exception:
            pass


atexit.register(_close_all_labs)


def _on_sigterm(signum, frame):
    _close_all_labs()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


if (threading.current_thread() is threading.main_thread()
        and signal.getsignal(signal.SIGTERM) == signal.SIG_DFL):
    signal.signal(signal.SIGTERM, _on_sigterm)


def can_make_namespaces():
    """None when namespaces work here, else the reason they do not."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if shutil.which("ip") is None:
        return "the ip tool is missing"
    probe = _unique("pdxprobe")
    try:
        _run_ip("netns", "add", probe)
    except Exception as error:
        return str(error)
    _run_ip("netns", "del", probe)
    return None


class LabTestCase(unittest.TestCase):
    """A test case with self.lab, closed after each test whatever happened."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        reason = can_make_namespaces()
        if reason:
            raise unittest.SkipTest(reason)
        # A missing program is an error, not a skip: a suite that skips
        # everything looks green.
        if not os.access(pondix_bin(), os.X_OK):
            raise RuntimeError("no pondix at %s (build it or set PONDIX_BIN)" % pondix_bin())

    def setUp(self):
        super().setUp()
        self.lab = Lab()
        self.addCleanup(self.lab.close)
