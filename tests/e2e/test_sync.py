"""Folder sync between peers, watched from outside: what lands on each disk.

Every peer runs in a namespace of its own on one private bridge (Lab.lan).
The tests change files on disk as a user would and wait, with generous time
limits, until every folder holds the same files with the same bytes and the
same modification times (to the second). Console lines are checked beside
the disks: downloads and applied deletions are announced, and nothing a
peer received is announced back as a change of its own.

Fake peers (FakeServer below, with fakepeer.DiscoverySocket to become a
known peer) serve hostile file lists and stall a download on purpose.
"""

import hashlib
import os
import random
import re
import shutil
import sys
import signal
import socket
import struct
import threading
import time
import unittest

import fakepeer
import netns
from netns import LabTestCase, scaled

STAMP = r"^\[\d\d:\d\d:\d\d\] "
UDP_PORT = 7731
TCP_PORT = 7732
TEMP_SUFFIX = ".pondixtmp"
# The newer commands: several files down one connection, a file's rest.
CMD_GET_FILES = 6
CMD_GET_FILE_FROM = 7
CMD_GET_FILE_REST = 9
TRASH = ".pondix-trash"
STATE = ".pondix-state"
# The local change lines: one change time-stamped, or a count line and the
# names indented below it; the local deletions (time-stamped), not those
# made here on a peer's word.
CHANGED_LINE = re.compile("^(?:\\[\\d\\d:\\d\\d:\\d\\d\\] |  )\u25B3 (.*)$")
CHANGE_COUNT_LINE = re.compile(STAMP + "\u25B3 (\\d+) local changes$")
DELETED_LINE = re.compile(STAMP + "\u2715 (?!.* \\(deleted on [^()]*\\)$)(.*)$")
RESULT = STAMP + "\u2713 (\\d+ received, \\d+ sent|Up to date)$"
# A peer says hello at start and about every 5 s after; joining takes one.
JOIN_TIME = 15
# Long enough for a 50 MiB file to cross a veth pair a few times over, with
# the rate limits (2 s, 3 s) and the ignore-list pauses on the way.
SYNC_TIME = 60

def joined(name, address):
    return STAMP + "\u25CF %s \\(%s\\)$" % (re.escape(name), re.escape(address))


def download_line(name):
    return "^  \u2193 %s \\(.+\\)$" % re.escape(name)


def local_delete_line(name, peer=None):
    """A deletion made here on a peer's word (any peer's, unless named)."""
    return STAMP + "\u2715 %s \\(deleted on %s\\)$" % (
        re.escape(name), ".+" if peer is None else re.escape(peer))


def write_file(folder, name, content, mtime=None):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(content)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def put_file(folder, name, content, mtime_ns):
    """Puts a file in place in one step, with its time already set to the
    nanosecond: the peer never sees it with the time of writing."""
    path = os.path.join(folder, name)
    temp = path + TEMP_SUFFIX
    with open(temp, "wb") as handle:
        handle.write(content)
    os.utime(temp, ns=(mtime_ns, mtime_ns))
    os.replace(temp, path)


def read_file(folder, name):
    with open(os.path.join(folder, name), "rb") as handle:
        return handle.read()


class Disk:
    """Snapshots of folders: {relative name: (size, whole-second mtime, sha256)}.

    Hashes are cached by inode, size and times, so that waiting on a folder
    with a big file does not read it again and again.
    """

    def __init__(self):
        self._hashes = {}

    def _digest(self, path, stat):
        key = (path, stat.st_ino, stat.st_size, stat.st_mtime_ns, stat.st_ctime_ns)
        if key not in self._hashes:
            digest = hashlib.sha256()
            with open(path, "rb") as handle:
                for block in iter(lambda: handle.read(1 << 20), b""):
                    digest.update(block)
            self._hashes[key] = digest.hexdigest()
        return self._hashes[key]

    def files(self, folder):
        """The regular files below folder (links not followed), or None when
        something moved while it was read."""
        found = {}
        try:
            for root, dirs, names in os.walk(folder):
                if root == folder:
                    # Each peer's trash and state are its own: never synced.
                    dirs[:] = [d for d in dirs if d.lower() not in (TRASH, STATE)]
                for name in names:
                    path = os.path.join(root, name)
                    stat = os.lstat(path)
                    if not os.path.isfile(path) or os.path.islink(path):
                        continue
                    relative = os.path.relpath(path, folder).replace(os.sep, "/")
                    found[relative] = (stat.st_size, int(stat.st_mtime), self._digest(path, stat))
        except OSError:
            return None
        return found

    @staticmethod
    def temp_files(folder):
        return [os.path.relpath(os.path.join(root, name), folder)
                for root, dirs, names in os.walk(folder)
                for name in names + dirs if name.lower().endswith(TEMP_SUFFIX)]


def entries_everywhere(folder):
    """Every name below folder (files, folders, links) with what it holds:
    the bytes of a file, the target of a link, None for a folder. A peer's
    state folder is its own business, and left out."""
    found = {}
    for root, dirs, names in os.walk(folder):
        dirs[:] = [d for d in dirs if d != STATE]
        for name in dirs + names:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[relative] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[relative] = ("dir", None)
            else:
                with open(path, "rb") as handle:
                    found[relative] = ("file", handle.read())
    return found


def remove_paths(*paths):
    for path in paths:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        elif os.path.lexists(path):
            os.remove(path)


def encode_file_list(entries):
    """The cmdFileList payload for (name, size, modified days[, hash]) tuples."""
    out = bytearray(struct.pack("<i", len(entries)))
    for entry in entries:
        name, size, modified = entry[:3]
        digest = entry[3] if len(entry) > 3 else b""
        name = os.fsencode(name) if isinstance(name, str) else bytes(name)
        out += struct.pack("<H", len(name)) + name + struct.pack("<qd", size, modified)
        out += digest[:64].ljust(64, b"\0")
    return bytes(out)


def recv_exact(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), count))
        data += chunk
    return bytes(data)


class FakeServer:
    """A peer's TCP side in a namespace: serves a file list and files, and
    records every request as (command, name).

    contents: {name bytes: content bytes}. A name in stall gets its size and
    its first stall[name] bytes, and then nothing until release() or the
    lab closes; later requests for it get the whole file. Like a peer of an
    older version it closes at any newer command byte without an answer,
    unless resume is set: it then serves a file, or the rest of it from an
    offset, when the client's digest of the bytes before the offset is the
    file's (command 9, recorded with its offset in self.offsets); a stalled
    name stalls there too.
    """

    def __init__(self, lab, ns, port, entries, contents, stall=None, resume=False):
        self.lab = lab
        self.resume = resume
        self.offsets = []
        self.entries = entries
        self.contents = {os.fsencode(k) if isinstance(k, str) else k: v
                         for k, v in contents.items()}
        self.stall = {os.fsencode(k): v for k, v in (stall or {}).items()}
        self.released = threading.Event()
        self.requests = []
        self._lock = threading.Lock()
        self.sock = lab.socket_in(ns, socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", port))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.port = port
        lab.start_thread_in(ns, self._accept)

    def release(self):
        self.released.set()

    def _accept(self):
        while not self.lab.closing.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(scaled(10))
            command = recv_exact(conn, 1)[0]
            name = None
            if command in (fakepeer.CMD_GET_FILE, fakepeer.CMD_DELETED):
                (length,) = struct.unpack("<H", recv_exact(conn, 2))
                name = recv_exact(conn, length)
            if command == CMD_GET_FILE_REST and self.resume:
                (length,) = struct.unpack("<H", recv_exact(conn, 2))
                name = recv_exact(conn, length)
                offset, size, _ = struct.unpack("<qqq", recv_exact(conn, 24))
                digest = recv_exact(conn, 32)
                with self._lock:
                    self.requests.append((command, name))
                    self.offsets.append((name, offset))
                content = self.contents.get(name)
                if (content is None or len(content) != size or not 0 <= offset <= size or
                        hashlib.sha256(content[:offset]).digest() != digest):
                    conn.sendall(fakepeer.NO_SUCH_FILE)
                else:
                    self._send_content(conn, name, content, offset)
                return
            with self._lock:
                self.requests.append((command, name))
            if command == fakepeer.CMD_FILE_LIST:
                payload = encode_file_list(self.entries)
                conn.sendall(struct.pack("<I", len(payload)) + payload)
            elif command == fakepeer.CMD_GET_FILE:
                content = self.contents.get(name)
                if content is None:
                    conn.sendall(fakepeer.NO_SUCH_FILE)
                else:
                    self._send_content(conn, name, content, 0)
        except OSError:
            pass
        finally:
            conn.close()

    def _send_content(self, conn, name, content, offset):
        if offset == 0 and name in self.stall and not self.released.is_set():
            conn.sendall(struct.pack("<q", len(content)) + content[:self.stall[name]])
            while not (self.released.is_set() or self.lab.closing.is_set()):
                time.sleep(0.05)
        else:
            conn.sendall(struct.pack("<q", len(content)) + content[offset:])

    def requested(self, command):
        with self._lock:
            return [name for cmd, name in self.requests if cmd == command]


class SyncTestCase(LabTestCase):

    def setUp(self):
        super().setUp()
        self.disk = Disk()
        self.processes = []

    def start_peer(self, ns, name, folder, *args, **kwargs):
        process = self.lab.pondix(ns, "--name", name, *args, folder=folder,
                                  label="pondix %s in %s" % (name, ns.name), **kwargs)
        process.peer_name = name
        self.processes.append(process)
        return process

    def wait_all_joined(self, peers):
        """peers: (process, namespace) pairs; waits until each is ready and
        has seen every other join."""
        for process, _ in peers:
            process.wait_ready()
        for process, _ in peers:
            for other, ns in peers:
                if other is not process:
                    process.wait_for_line(joined(other.peer_name, ns.address), scaled(JOIN_TIME))

    def everything(self):
        return "\n".join(process.describe() for process in self.processes)

    def wait_until(self, condition, timeout, what):
        """Polls condition() until it is true; fails after timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            if condition():
                return
            for process in self.processes:
                if not process.alive:
                    self.fail("%s: %s ended\n%s" % (what, process.label, self.everything()))
            if time.monotonic() > deadline:
                self.fail("%s: not within %.0f s\n%s" % (what, timeout, self.everything()))
            time.sleep(0.1)

    def converge(self, folders, check=lambda files: True, timeout=None, what="folders alike"):
        """Waits until every folder holds the same files (bytes, size and
        whole-second mtime) and check(files) holds; returns those files."""
        timeout = scaled(SYNC_TIME) if timeout is None else timeout
        state = {}

        def alike():
            snapshots = [self.disk.files(folder) for folder in folders]
            state["last"] = snapshots
            return (all(s is not None for s in snapshots) and
                    all(s == snapshots[0] for s in snapshots) and check(snapshots[0]))

        try:
            self.wait_until(alike, timeout, what)
        except AssertionError as error:
            raise AssertionError("%s\n%s" % (error, self.differences(folders, state["last"])))
        return state["last"][0]

    @staticmethod
    def differences(folders, snapshots):
        lines = ["last snapshots:"]
        names = sorted(set().union(*[s or {} for s in snapshots]))
        for name in names:
            seen = [(s or {}).get(name) for s in snapshots]
            if len(set(seen)) > 1 or None in seen:
                shown = ["-" if v is None else "%d B @%d %s" % (v[0], v[1], v[2][:8])
                         for v in seen]
                lines.append("  %s: %s" % (name, " | ".join(shown)))
        return "\n".join(lines + ["  folders: " + ", ".join(folders)])

    def assert_no_temp_files(self, folders):
        for folder in folders:
            self.assertEqual(Disk.temp_files(folder), [], folder)

    def assert_no_echo(self, process, local_names):
        """process announced as its own changes only names below or above
        the names changed on its disk by the test (local_names)."""

        def related(name):
            return any(name == n or name.startswith(n + "/") or n.startswith(name + "/")
                       for n in local_names)

        for line in process.lines:
            if CHANGE_COUNT_LINE.search(line):
                continue
            for pattern in (CHANGED_LINE, DELETED_LINE):
                match = pattern.search(line)
                if match and not related(match.group(1)):
                    self.fail("%s announced %r, which it did not change itself\n%s" % (
                        process.label, line, process.describe()))

    def stop_cleanly(self, process):
        self.assertEqual(process.stop(signal.SIGINT, scaled(5)), 0, process.describe())
        self.assertEqual(process.stray_stderr, b"", process.describe())


class ThreePeersTest(SyncTestCase):

    def test_changes_on_any_peer_reach_every_other(self):
        a_ns, b_ns, c_ns, d_ns = self.lab.lan(4)
        a_dir, b_dir, c_dir = self.lab.folder(), self.lab.folder(), self.lab.folder()
        hour_ago = int(time.time()) - 3600
        # The late peer's folder, made now: its top.txt is older than the
        # deletion of top.txt below, its own file is news to the others.
        d_dir = self.lab.folder()
        write_file(d_dir, "top.txt", b"stale copy of a file deleted later", hour_ago)
        write_file(d_dir, "from-d/notes.txt", b"made on the late peer", hour_ago + 60)

        alpha = self.start_peer(a_ns, "alpha", a_dir)
        bravo = self.start_peer(b_ns, "bravo", b_dir)
        charlie = self.start_peer(c_ns, "charlie", c_dir)
        peers = [(alpha, a_ns), (bravo, b_ns), (charlie, c_ns)]
        self.wait_all_joined(peers)
        folders = [a_dir, b_dir, c_dir]
        local = {alpha: set(), bravo: set(), charlie: set()}

        # Made on alpha: a subfolder tree and a 50 MiB file.
        rng = random.Random(6)
        made = {
            "top.txt": b"top level\n",
            "docs/readme.txt": b"read me\n" * 100,
            "docs/sub/deep.txt": rng.randbytes(70000),
            "gone/one.txt": b"one",
            "gone/two/three.txt": b"three",
        }
        for name, content in made.items():
            write_file(a_dir, name, content)
        write_file(a_dir, "big.bin", rng.randbytes(50 * 1024 * 1024))
        local[alpha] |= set(made) | {"big.bin"}
        files = self.converge(folders, lambda f: set(f) == set(made) | {"big.bin"},
                              what="files made on alpha")
        self.assertEqual(files["docs/sub/deep.txt"][2],
                         hashlib.sha256(made["docs/sub/deep.txt"]).hexdigest())
        for process in (bravo, charlie):
            for name in list(made) + ["big.bin"]:
                process.wait_for_line(download_line(name), scaled(2))

        # Modified on bravo (another size, so it counts within the second too).
        changed = b"read me again, changed on bravo\n" * 80
        write_file(b_dir, "docs/readme.txt", changed)
        local[bravo].add("docs/readme.txt")
        self.converge(folders, lambda f: f.get("docs/readme.txt", (0,))[0] == len(changed),
                      what="modification on bravo")

        # Deleted on alpha.
        os.remove(os.path.join(a_dir, "top.txt"))
        local[alpha].add("top.txt")
        self.converge(folders, lambda f: "top.txt" not in f, what="deletion on alpha")
        for process in (bravo, charlie):
            process.wait_for_line(local_delete_line("top.txt"), scaled(2))

        # Renamed on charlie: no copy under the old name may stay anywhere.
        os.rename(os.path.join(c_dir, "docs/sub/deep.txt"),
                  os.path.join(c_dir, "docs/sub/renamed.txt"))
        local[charlie] |= {"docs/sub/deep.txt", "docs/sub/renamed.txt"}
        self.converge(folders, lambda f: "docs/sub/renamed.txt" in f and
                      "docs/sub/deep.txt" not in f, what="rename on charlie")

        # A folder deleted on alpha, files and subfolder with it.
        shutil.rmtree(os.path.join(a_dir, "gone"))
        local[alpha].add("gone")
        self.converge(folders, lambda f: not any(n.startswith("gone/") for n in f),
                      what="folder deleted on alpha")

        # A folder renamed on bravo: its files leave under the old names and
        # arrive under the new ones.
        os.rename(os.path.join(b_dir, "docs"), os.path.join(b_dir, "papers"))
        local[bravo] |= {"docs", "papers"}
        self.converge(folders, lambda f: "papers/readme.txt" in f and
                      "papers/sub/renamed.txt" in f and
                      not any(n.startswith("docs/") for n in f),
                      what="folder renamed on bravo")

        # A late peer catches up, and the others take its own file; the file
        # the others deleted while it was away is not brought back.
        delta = self.start_peer(d_ns, "delta", d_dir)
        delta.wait_ready()
        for process, _ in peers:
            process.wait_for_line(joined("delta", d_ns.address), scaled(JOIN_TIME))
        local[delta] = set()
        files = self.converge(folders + [d_dir],
                              lambda f: "from-d/notes.txt" in f and "papers/readme.txt" in f and
                              "top.txt" not in f, what="late peer")
        self.assertEqual(sorted(files), ["big.bin", "from-d/notes.txt", "papers/readme.txt",
                                         "papers/sub/renamed.txt"])
        self.assertEqual(files["from-d/notes.txt"][1], hour_ago + 60)

        self.assert_no_temp_files(folders + [d_dir])
        for process, names in local.items():
            self.assert_no_echo(process, names)
        for process in (alpha, bravo, charlie, delta):
            self.assertTrue(process.alive, process.describe())
        for process in (alpha, bravo, charlie, delta):
            self.stop_cleanly(process)


class HostilePeerTest(SyncTestCase):
    """A known peer whose list and notices name files outside the folder."""

    FAKE_PORT = 7800

    def test_names_from_a_hostile_peer_stay_inside_the_folder(self):
        host_ns, fake_ns = self.lab.lan(2)
        root = self.lab.temp_dir()
        outside = os.path.join(root, "outside")
        folder = os.path.join(root, "in", "folder")
        os.makedirs(outside)
        os.makedirs(folder)
        write_file(folder, "keep.txt", b"keep")
        write_file(folder, "gone.txt", b"to be deleted on notice")
        # A link inside the folder to a folder outside it.
        os.symlink(outside, os.path.join(folder, "docs"))
        for place in (root, os.path.join(root, "in"), outside):
            write_file(place, "victim.txt", b"must survive")
        root_abs = "/pondix-e2e-abs-%d" % os.getpid()
        self.assertFalse(os.path.lexists(root_abs) or os.path.lexists("/abs"))
        # Should the program write there after all, the machine gets it back.
        self.addCleanup(remove_paths, root_abs, "/abs")

        long_component = "L" * 300
        long_name = "M" * 5000
        deep_escape = "a/" * 1000 + "../" * 1003 + "x"
        hostile = ["../x", "../../x", "a/../../x", "/abs", root_abs + "/x", outside + "/abs",
                   "docs/x", "docs/sub/x", "docs/../../x", "./../x", "a/./../../x",
                   "..", "../", "/", "", "a//../../x", "\\..\\x", "..\\..\\x",
                   "nul\0/../../x", long_component, long_name, deep_escape]
        now = fakepeer.now_days()
        entries = [(name, 5, now) for name in hostile] + [("ok.txt", 2, now)]
        contents = {name: b"evil!" for name in hostile}
        contents["ok.txt"] = b"ok"
        server = FakeServer(self.lab, fake_ns, self.FAKE_PORT, entries, contents)

        before = entries_everywhere(root)
        del before[os.path.join("in", "folder", "gone.txt")]
        pondix = self.start_peer(host_ns, "host", folder)
        pondix.wait_ready()
        fake = fakepeer.DiscoverySocket(self.lab, fake_ns, UDP_PORT)
        self.assertIsNotNone(fake.join("fake", host_ns.address, self.FAKE_PORT, scaled(5)),
                             pondix.describe())
        pondix.expect(joined("fake", fake_ns.address), scaled(5))
        pondix.expect(STAMP + "\u21C4 fake\\.\\.\\.$", scaled(5))
        pondix.expect(RESULT, scaled(30))
        self.wait_until(lambda: os.path.exists(os.path.join(folder, "ok.txt")), scaled(5),
                        "ok.txt from the fake")
        self.assertEqual(read_file(folder, "ok.txt"), b"ok")

        # Delete notices for the same kind of names, then one for a real
        # file of the folder, whose removal shows that the notices were read.
        targets = ["../victim.txt", "../../victim.txt", "a/../../victim.txt",
                   "docs/victim.txt", outside + "/victim.txt", root_abs + "/victim.txt",
                   "docs/../../victim.txt", "..", "../", "", "..\\victim.txt",
                   long_component, long_name[:fakepeer.MAX_NAME_SIZE], "keep.txt/../victim.txt"]
        for name in targets + ["gone.txt"]:
            sock = fakepeer.connect(self.lab, fake_ns, host_ns.address, TCP_PORT, scaled(3))
            fakepeer.exchange(sock, fakepeer.deleted_request(name), scaled(3))
        self.wait_until(lambda: not os.path.exists(os.path.join(folder, "gone.txt")),
                        scaled(5), "deletion of gone.txt on notice")
        pondix.wait_for_line(local_delete_line("gone.txt"), scaled(2))

        after = entries_everywhere(root)
        after.pop(os.path.join("in", "folder", "ok.txt"), None)
        # gone.txt is kept in the folder's trash, and nothing else is.
        trash = os.path.join("in", "folder", TRASH)
        kept = sorted(name for name in after if name == trash or name.startswith(trash + os.sep))
        self.assertEqual(len(kept), 2, kept)
        self.assertRegex(kept[1], re.escape(os.path.join(trash, "gone~")) + r"[0-9_-]+Z?\.txt$")
        self.assertEqual(after[kept[1]], ("file", b"to be deleted on notice"))
        for name in kept:
            after.pop(name)
        self.assertEqual(sorted(set(after) - set(before)), [],
                         "written beyond the names it was sent\n" + pondix.describe())
        self.assertEqual(sorted(set(before) - set(after)), [],
                         "deleted beyond the names it was sent\n" + pondix.describe())
        for name, value in before.items():
            self.assertEqual(after[name], value, name)
        self.assertFalse(os.path.lexists(root_abs))
        self.assertFalse(os.path.lexists("/abs"))
        self.assertTrue(pondix.alive, pondix.describe())
        self.stop_cleanly(pondix)


class JoinTest(SyncTestCase):

    def test_a_peer_joining_two_takes_each_file_once(self):
        # The newcomer syncs from both members at once, and both list every
        # file: each must come over once, and nothing land in the trash.
        a_ns, b_ns, c_ns = self.lab.lan(3)
        hour_ago = int(time.time()) - 3600
        files = {"d%d/f%03d.txt" % (i % 10, i): b"file %d " % i * 200 for i in range(300)}
        files["big.bin"] = random.Random(3).randbytes(3 * 1024 * 1024)
        a_dir, b_dir, c_dir = self.lab.folder(), self.lab.folder(), self.lab.folder()
        for folder in (a_dir, c_dir):
            for name, content in files.items():
                write_file(folder, name, content, hour_ago)
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        charlie = self.start_peer(c_ns, "charlie", c_dir)
        self.wait_all_joined([(alpha, a_ns), (charlie, c_ns)])

        bravo = self.start_peer(b_ns, "bravo", b_dir)
        self.wait_all_joined([(alpha, a_ns), (bravo, b_ns), (charlie, c_ns)])
        self.converge([a_dir, b_dir, c_dir])
        bravo.wait_for_line(RESULT, scaled(SYNC_TIME))
        bravo.wait_for_line(RESULT, scaled(SYNC_TIME), bravo.last_index + 1)
        downloads = [line for line in bravo.lines if re.match("^  \u2193 .* \\(.+\\)$", line)]
        self.assertEqual(len(downloads), len(files), bravo.describe())
        kept = [name for _, _, names in os.walk(os.path.join(b_dir, TRASH)) for name in names]
        self.assertEqual(kept, [])
        for process in (alpha, bravo, charlie):
            self.stop_cleanly(process)


class ClockDriftTest(SyncTestCase):
    """A peer whose clock is more than 5 s off, or no number at all, is not
    synced from when it joins; one within the limit is."""

    FAKE_PORT = 7800

    def test_a_peer_with_a_wrong_clock_is_not_synced_from(self):
        host_ns, *fake_nss = self.lab.lan(4)
        folder = self.lab.folder()
        pondix = self.start_peer(host_ns, "host", folder)
        pondix.wait_ready()
        # name, clock offset in seconds (None: not a number), whether synced from
        cases = [("ahead", 7.0, False), ("garbled", None, False), ("near", -4.4, True)]
        servers = {}
        # The peer within the limit comes last: once its file has landed, the
        # others' joins have been handled before it.
        for ns, (name, offset, _) in zip(fake_nss, cases):
            content = b"from %s\n" % name.encode()
            servers[name] = FakeServer(self.lab, ns, self.FAKE_PORT,
                                       [(name + ".txt", len(content), fakepeer.now_days())],
                                       {name + ".txt": content})
            fake = fakepeer.DiscoverySocket(self.lab, ns, UDP_PORT)
            clock = float("nan") if offset is None else fakepeer.now_days() + offset / 86400
            self.assertIsNotNone(fake.join(name, host_ns.address, self.FAKE_PORT, scaled(5),
                                           clock=clock), pondix.describe())
        pondix.wait_for_line(download_line("near.txt"), scaled(SYNC_TIME))
        for name, offset, synced in cases:
            if synced:
                self.assertEqual(read_file(folder, name + ".txt"), b"from near\n")
                continue
            pondix.wait_for_line(STAMP + "\u26A0 %s - clock drift %s exceeds 5s limit$" % (
                name, "7s" if offset else ".+"), scaled(5))
            self.assertEqual(servers[name].requests, [], name)
            self.assertFalse(os.path.exists(os.path.join(folder, name + ".txt")), name)
        self.stop_cleanly(pondix)


class SameSecondRewriteTest(SyncTestCase):

    def test_a_rewrite_of_the_same_length_within_one_second_spreads(self):
        a_ns, b_ns = self.lab.lan(2)
        a_dir, b_dir = self.lab.folder(), self.lab.folder()
        alpha = self.start_peer(a_ns, "alpha", a_dir)
        bravo = self.start_peer(b_ns, "bravo", b_dir)
        self.wait_all_joined([(alpha, a_ns), (bravo, b_ns)])
        second = (int(time.time()) - 60) * 10**9
        # Two saves 0.5 s apart within one second, the length unchanged.
        saves = [(b"first version\n", second + 100000000),
                 (b"other version\n", second + 600000000)]
        self.assertEqual(len(saves[0][0]), len(saves[1][0]))
        for content, mtime_ns in saves:
            put_file(a_dir, "notes.txt", content, mtime_ns)
            digest = hashlib.sha256(content).hexdigest()
            self.converge([a_dir, b_dir], lambda f: f.get("notes.txt", (0, 0, ""))[2] == digest,
                          what="save at %d ns" % mtime_ns)
            self.assertEqual(read_file(b_dir, "notes.txt"), content)
            # The time came over whole, part of the second and all.
            self.assertEqual(os.stat(os.path.join(b_dir, "notes.txt")).st_mtime_ns, mtime_ns)
        self.assertEqual(os.stat(os.path.join(a_dir, "notes.txt")).st_mtime_ns, saves[1][1])
        self.assert_no_temp_files([a_dir, b_dir])
        self.assert_no_echo(alpha, {"notes.txt"})
        self.assert_no_echo(bravo, set())
        for process in (alpha, bravo):
            self.stop_cleanly(process)


class KilledDownloadTest(SyncTestCase):

    FAKE_PORT = 7800

    def test_kill_during_a_download_leaves_the_old_file(self):
        host_ns, fake_ns = self.lab.lan(2)
        rng = random.Random(9)
        old = rng.randbytes(3 * 1024 * 1024)
        new = rng.randbytes(40 * 1024 * 1024)
        old_time = int(time.time()) - 3600
        folder = self.lab.folder()
        write_file(folder, "big.bin", old, old_time)
        entries = [("big.bin", len(new), fakepeer.now_days())]
        server = FakeServer(self.lab, fake_ns, self.FAKE_PORT, entries, {"big.bin": new},
                            stall={"big.bin": 8 * 1024 * 1024})
        fake = fakepeer.DiscoverySocket(self.lab, fake_ns, UDP_PORT)

        pondix = self.start_peer(host_ns, "host", folder)
        pondix.wait_ready()
        self.assertIsNotNone(fake.join("sender", host_ns.address, self.FAKE_PORT, scaled(5)),
                             pondix.describe())

        def receiving():
            return any(os.path.isfile(os.path.join(folder, temp)) and
                       os.path.getsize(os.path.join(folder, temp)) > 1024 * 1024
                       for temp in Disk.temp_files(folder))

        self.wait_until(receiving, scaled(15), "download under way")
        pondix.send_signal(signal.SIGKILL)
        self.assertEqual(pondix.wait_exit(scaled(5)), -signal.SIGKILL)
        self.processes.remove(pondix)
        self.assertEqual(read_file(folder, "big.bin"), old)
        self.assertEqual(int(os.stat(os.path.join(folder, "big.bin")).st_mtime), old_time)

        # Started again, it finishes the download and installs it whole.
        server.release()
        again = self.start_peer(host_ns, "host", folder)
        again.wait_ready()
        self.assertIsNotNone(fake.join("sender", host_ns.address, self.FAKE_PORT, scaled(5)),
                             again.describe())
        again.wait_for_line(download_line("big.bin"), scaled(30))
        self.assertEqual(read_file(folder, "big.bin"), new)
        self.stop_cleanly(again)


if __name__ == "__main__":
    unittest.main()
