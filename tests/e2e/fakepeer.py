"""A fake peer that speaks pondix's wire formats byte for byte.

Discovery: datagram() builds any datagram, also broken ones on purpose, and
parse_datagram() reads one the way a careful peer does. DiscoverySocket is a
UDP socket inside a lab namespace that sends them and collects what arrives.

Transfer: the request builders below, connect() and exchange() talk to a
pondix's TCP port from inside a namespace; parse_file_list() reads the list.

Times are day counts (days since 1899-12-30, UTC), as on the wire.
"""

import collections
import os
import queue
import socket
import struct
import time

MAGIC = b"\x51\x5A\x34\x4B"
HELLO, REPLY, BYE = 1, 2, 3
HEADER = struct.Struct("<4sBdHB")  # magic, type, clock, tcp port, name length
HEADER_SIZE = HEADER.size  # 16
UNIX_EPOCH_DAYS = 25569.0

CMD_FILE_LIST, CMD_GET_FILE, CMD_DELETED, CMD_SYNC_REQUEST, CMD_CLIPBOARD = 1, 2, 3, 4, 5
NO_SUCH_FILE = struct.pack("<q", -1)
HASH_SIZE = 64
MAX_NAME_SIZE = 4096
MAX_PAYLOAD_SIZE = 104857600

# instance: the sender's run, the eight bytes after the name (0 when none follow).
Datagram = collections.namedtuple("Datagram", "kind clock tcp_port name size instance")
FileEntry = collections.namedtuple("FileEntry", "name size modified hash")


def _bytes(text):
    return os.fsencode(text) if isinstance(text, str) else bytes(text)


def now_days():
    return time.time() / 86400.0 + UNIX_EPOCH_DAYS


def days_to_unix_seconds(days):
    return (days - UNIX_EPOCH_DAYS) * 86400.0


# Discovery datagrams.

def datagram(kind, name, tcp_port=7732, clock=None, magic=MAGIC, name_length=None, tail=b""):
    """A discovery datagram; name_length overrides the length byte (for broken
    ones), tail is put after the name."""
    name = _bytes(name)
    length = len(name) if name_length is None else name_length
    stamp = now_days() if clock is None else clock
    return HEADER.pack(magic, kind, stamp, tcp_port, length) + name + tail


def parse_datagram(data):
    """A Datagram, or None when data is no valid discovery datagram."""
    if len(data) < HEADER_SIZE:
        return None
    magic, kind, clock, tcp_port, length = HEADER.unpack_from(data)
    if magic != MAGIC or kind not in (HELLO, REPLY, BYE) or len(data) < HEADER_SIZE + length:
        return None
    name = data[HEADER_SIZE:HEADER_SIZE + length]
    after = data[HEADER_SIZE + length:]
    instance = struct.unpack_from("<Q", after)[0] if len(after) >= 8 else 0
    return Datagram(kind, clock, tcp_port, name.decode("utf-8", "surrogateescape"), len(data),
                    instance)


def run_tail(instance):
    """The bytes that carry a run after the name."""
    return struct.pack("<Q", instance)


class DiscoverySocket:
    """A UDP socket in a namespace, bound to port (0: any), broadcasts allowed.

    A thread files every datagram that arrives, with its source and the
    monotonic time of its arrival, so that nothing is missed between waits.
    """

    BROADCAST = "255.255.255.255"

    def __init__(self, lab, ns, port=0):
        self.ns = ns
        self.sock = lab.socket_in(ns, socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.bind(("0.0.0.0", port))
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(0.2)
        self._arrived = queue.Queue()
        self._closing = lab.closing
        self._thread = lab.start_thread_in(ns, self._receive)

    def _receive(self):
        while not self._closing.is_set():
            try:
                data, source = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return  # closed with the lab
            self._arrived.put((time.monotonic(), data, source))

    def send(self, data, address=BROADCAST, port=7731):
        self.sock.sendto(data, (address, port))

    def join(self, name, address, tcp_port=7732, timeout=5.0, clock=None):
        """Says hello to the pondix at address until it replies, as its socket
        may not be open yet when its Ready line shows; the reply (wait_for)
        or None. clock: the time the hellos carry (default: now)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            stamp = now_days() if clock is None else clock
            self.send(datagram(HELLO, name, tcp_port, clock=stamp), address)
            reply = self.wait_for(lambda d, source: source[0] == address and d.kind == REPLY,
                                  0.2)
            if reply is not None:
                return reply
        return None

    def drain(self):
        """Forgets what has arrived so far."""
        while True:
            try:
                self._arrived.get_nowait()
            except queue.Empty:
                return

    def arrivals(self, seconds):
        """Every (time, data, source) that arrives within seconds from now,
        and any still unread."""
        deadline = time.monotonic() + seconds
        found = []
        while True:
            try:
                found.append(self._arrived.get(timeout=max(deadline - time.monotonic(), 0)))
            except queue.Empty:
                return found

    def wait_for(self, match, timeout):
        """The first (time, Datagram, source, data) whose parsed datagram
        satisfies match(datagram, source); None after timeout. Datagrams
        before it are used up."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                arrived, data, source = self._arrived.get(timeout=left)
            except queue.Empty:
                return None
            parsed = parse_datagram(data)
            if parsed is not None and match(parsed, source):
                return arrived, parsed, source, data


# Transfer requests.

def file_list_request():
    return bytes([CMD_FILE_LIST])


def name_request(command, name, length=None):
    name = _bytes(name)
    return bytes([command]) + struct.pack("<H", len(name) if length is None else length) + name


def get_request(name, length=None):
    return name_request(CMD_GET_FILE, name, length)


def deleted_request(name, length=None):
    return name_request(CMD_DELETED, name, length)


def clipboard_request(text, length=None):
    text = _bytes(text)
    length = len(text) if length is None else length
    return bytes([CMD_CLIPBOARD]) + struct.pack("<I", length) + text


def connect(lab, ns, address, port, timeout):
    """A TCP connection from ns; retried while nobody listens yet."""
    deadline = time.monotonic() + timeout
    while True:
        sock = lab.socket_in(ns, socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(max(deadline - time.monotonic(), 0.1))
        try:
            sock.connect((address, port))
            return sock
        except ConnectionRefusedError:
            sock.close()
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)


class Answer:
    """What came back on a connection: data, and how it ended ("closed",
    "reset" or "open" when the time ran out first)."""

    def __init__(self, data, ending):
        self.data = data
        self.ending = ending

    @property
    def closed(self):
        return self.ending in ("closed", "reset")

    def __repr__(self):
        shown = self.data if len(self.data) <= 64 else self.data[:64] + b"..."
        return "Answer(%d bytes %r, %s)" % (len(self.data), shown, self.ending)


def read_answer(sock, timeout):
    """Reads until the server closes the connection or timeout passes."""
    deadline = time.monotonic() + timeout
    data = bytearray()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return Answer(bytes(data), "open")
        sock.settimeout(left)
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            return Answer(bytes(data), "open")
        except ConnectionResetError:
            return Answer(bytes(data), "reset")
        if not chunk:
            return Answer(bytes(data), "closed")
        data += chunk


def exchange(sock, request, timeout, end_request=False):
    """Sends request, then reads the answer (read_answer). end_request also
    shuts down the sending side, as a client that has said all it will."""
    try:
        sock.sendall(request)
        if end_request:
            sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass  # the server may close, even reset, before it has read everything
    return read_answer(sock, timeout)


def split_get_answer(data):
    """(size, content) of a cmdGetFile answer; content is what follows the size."""
    if len(data) < 8:
        raise ValueError("get answer shorter than its size field: %r" % data)
    return struct.unpack_from("<q", data)[0], data[8:]


def parse_file_list(data):
    """The entries of a cmdFileList answer (u32 length, then the payload).

    Raises ValueError when the bytes do not add up exactly.
    """
    if len(data) < 4:
        raise ValueError("file list answer shorter than its length field")
    (length,) = struct.unpack_from("<I", data)
    payload = data[4:]
    if len(payload) != length:
        raise ValueError("length field says %d, %d bytes follow" % (length, len(payload)))
    if length < 4:
        raise ValueError("payload shorter than its count")
    (count,) = struct.unpack_from("<i", payload)
    offset = 4
    entries = []
    for index in range(count):
        if offset + 2 > len(payload):
            raise ValueError("entry %d: cut short before its name length" % index)
        (name_length,) = struct.unpack_from("<H", payload, offset)
        offset += 2
        end = offset + name_length + 8 + 8 + HASH_SIZE
        if end > len(payload):
            raise ValueError("entry %d: cut short" % index)
        name = payload[offset:offset + name_length]
        offset += name_length
        size, modified = struct.unpack_from("<qd", payload, offset)
        offset += 16
        entries.append(FileEntry(name, size, modified, payload[offset:offset + HASH_SIZE]))
        offset += HASH_SIZE
    if offset != len(payload):
        raise ValueError("%d bytes after the last entry" % (len(payload) - offset))
    return entries
