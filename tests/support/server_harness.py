"""Starts the real hashsift-server and talks to it over real sockets.

HASHSIFT_SERVER names the server binary. Every wait has a time limit, so a
hang fails one test instead of stalling the suite.
"""

import hashlib
import os
import queue
import random
import re
import signal
import socket
import subprocess
import threading
import time

SERVER = os.environ.get("HASHSIFT_SERVER", "hashsift-server")
START_TIMEOUT = 60
REPLY_TIMEOUT = 20
# Every log line: a UTC time to the millisecond, one space, the message.
STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (.*)$")
LISTENING = re.compile(r"^listening on (\[(?P<v6>[^\]]+)\]|(?P<v4>[^:]+)):(?P<port>\d+)$")
MAX_LINE = 5 + 4096 * 65 + 2
# Set by CI for the AddressSanitizer build: slower, and its memory figures
# say nothing about the server's own.
SANITIZED = os.environ.get("HASHSIFT_SANITIZED") == "1"


def md5(data):
    return hashlib.md5(data).hexdigest()


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# The known set of the shared server: two hashes of each kind.
KNOWN = {
    "md5": [md5(b"alpha"), md5(b"beta")],
    "sha1": [sha1(b"alpha"), sha1(b"beta")],
    "sha256": [sha256(b"alpha"), sha256(b"beta")],
}
UNKNOWN = {
    "md5": md5(b"nobody"),
    "sha1": sha1(b"nobody"),
    "sha256": sha256(b"nobody"),
}


def write_hash_file(path, lines):
    path.write_text("".join(line + "\n" for line in lines))
    return path


class StartError(Exception):
    """The server ended, or never said it was listening."""


class Server:
    """A running server on a free port; its standard error is collected.

    `log` holds the messages without their time stamps; `stamps` the time
    stamps, and `unstamped` any line that came without one.
    """

    def __init__(self, files, args=(), timeout=START_TIMEOUT, preexec_fn=None, listening=True, env=None):
        """With listening=False it returns at once, before the load; then
        wait_until_listening() or finish()."""
        self.proc = subprocess.Popen(
            [SERVER, "-p", "0", *args, *map(str, files)],
            preexec_fn=preexec_fn,
            env=None if env is None else {**os.environ, **env},
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self._lines = queue.Queue()
        self.log = []
        self.stamps = []
        self.unstamped = []
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        if listening:
            self.wait_until_listening(timeout)

    def wait_until_listening(self, timeout=START_TIMEOUT):
        """Waits for the "listening on" line (it may have been read already)
        and takes the address from it; fails if the server ends first."""
        def take(match):
            self.host = match.group("v6") or match.group("v4")
            self.port = int(match.group("port"))
            self.family = socket.AF_INET6 if match.group("v6") else socket.AF_INET

        for line in self.log:
            if LISTENING.match(line):
                return take(LISTENING.match(line))
        deadline = time.monotonic() + timeout
        while True:
            line = self._next_line(deadline)
            if line is None:
                self.kill()
                raise StartError("server did not start:\n" + self.log_text())
            match = LISTENING.match(line)
            if match:
                return take(match)

    def _read_log(self):
        for raw in self.proc.stderr:
            self._lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self._lines.put(None)

    def _next_line(self, deadline):
        try:
            line = self._lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            return None
        if line is not None:
            line = self._take(line)
        return line

    def _take(self, line):
        stamped = STAMP.match(line)
        if stamped:
            self.stamps.append(stamped.group(1))
            line = stamped.group(2)
        else:
            self.unstamped.append(line)
        self.log.append(line)
        return line

    def wait_for_log(self, pattern, timeout=REPLY_TIMEOUT, since=0):
        """The first log line (old or new, from line `since` on) that matches
        pattern, else fails."""
        regex = re.compile(pattern)
        for line in self.log[since:]:
            if regex.search(line):
                return line
        deadline = time.monotonic() + timeout
        while True:
            line = self._next_line(deadline)
            if line is None:
                raise AssertionError(f"no log line matching {pattern!r}:\n" + self.log_text())
            if regex.search(line):
                return line

    def log_text(self):
        return "\n".join(self.log)

    def memory_kib(self):
        """The server's VmRSS and VmHWM (peak RSS) in KiB, from /proc."""
        return process_memory_kib(self.proc.pid)

    def connect(self, timeout=REPLY_TIMEOUT, source=None, host=None):
        """A connection from `source` (an address of this machine) to `host`
        (the listening address unless given; an IPv4 one reaches a dual-stack
        listener)."""
        host = host or self.host
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        return Client(family, host, self.port, timeout, source)

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=REPLY_TIMEOUT):
        """Sends sig and returns the exit code; the log is complete afterwards."""
        self.proc.send_signal(sig)
        return self.finish(timeout)

    def finish(self, timeout=REPLY_TIMEOUT):
        """Waits for the server to end and returns its exit code (negative:
        the signal that ended it); the log is complete afterwards."""
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout)
        while True:
            try:
                line = self._lines.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self._take(line)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=REPLY_TIMEOUT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


class Client:
    """One connection, with a line reader of its own."""

    def __init__(self, family, host, port, timeout=REPLY_TIMEOUT, source=None):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((host, port))
        # Small pieces must leave at once, not wait for more data.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data.encode() if isinstance(data, str) else data)

    def line(self):
        """The next reply line with its CR LF; fails at a close or the timeout."""
        while b"\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed; unread: %r" % self.pending)
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line + b"\n"

    def request(self, text):
        self.send(text)
        return self.line()

    def is_closed(self):
        """True once the server has closed: waits for EOF or a reset."""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.pending += chunk
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def local_port(self):
        return self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ServiceManager:
    """The service manager's side of NOTIFY_SOCKET: a datagram socket bound to
    a path, or to an abstract name ('@...'). `messages` holds each message
    taken so far, as (time it came, by time.monotonic(), text).

    `env` is the environment a server under it gets."""

    def __init__(self, name):
        self.name = name
        self.env = {"NOTIFY_SOCKET": name}
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + name[1:] if name.startswith("@") else name)
        self.sock.settimeout(0.1)
        self.messages = []
        self._queue = queue.Queue()
        self._closed = threading.Event()
        self._reader = threading.Thread(target=self._receive, daemon=True)
        self._reader.start()

    def _receive(self):
        while not self._closed.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self._queue.put((time.monotonic(), data.decode("utf-8", "replace")))

    def next(self, timeout=REPLY_TIMEOUT):
        """The next message, as (time, text); fails after timeout."""
        try:
            message = self._queue.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no message from the server within {timeout} s; so far: "
                                 f"{[text for _, text in self.messages]}") from None
        self.messages.append(message)
        return message

    def wait_for(self, text, timeout=REPLY_TIMEOUT):
        """Takes messages up to the first that is `text`, or starts with `text`
        and a line feed; returns it as (time, text)."""
        deadline = time.monotonic() + timeout
        while True:
            when, got = self.next(max(0.0, deadline - time.monotonic()))
            if got == text or got.startswith(text + "\n"):
                return when, got

    def drain(self, quiet=0.3):
        """Takes what comes until `quiet` seconds pass without a message."""
        while True:
            try:
                self.messages.append(self._queue.get(timeout=quiet))
            except queue.Empty:
                return

    def states(self):
        """The messages taken, extensions of the timeout left out."""
        return [text for _, text in self.messages if not text.startswith("EXTEND_TIMEOUT_USEC=")]

    def extensions(self):
        """(time, seconds asked for) of each EXTEND_TIMEOUT_USEC taken."""
        return [(when, int(text.partition("=")[2]) / 1e6) for when, text in self.messages
                if text.startswith("EXTEND_TIMEOUT_USEC=")]

    def close(self):
        self._closed.set()
        self._reader.join(REPLY_TIMEOUT)
        self.sock.close()
        if not self.name.startswith("@"):
            try:
                os.unlink(self.name)
            except FileNotFoundError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class DeafManager:
    """A datagram socket bound to NOTIFY_SOCKET's name that nobody reads until
    take_all(). With full=True the test fills its queue first, so that the
    server's very first message finds no room."""

    FILLER = b"FILLER=1"

    def __init__(self, name, full):
        self.env = {"NOTIFY_SOCKET": name}
        self.address = "\0" + name[1:] if name.startswith("@") else name
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.address)
        self.filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.filler.setblocking(False)
        self.filled = 0
        while full:
            try:
                self.filler.sendto(self.FILLER, self.address)
            except BlockingIOError:
                break
            self.filled += 1
        assert not full or self.filled > 0

    def take_all(self):
        """Every message queued, the test's own fillers left out."""
        self.sock.setblocking(False)
        taken = []
        while True:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                break
            taken.append(data.decode())
        assert taken[:self.filled] == [self.FILLER.decode()] * self.filled
        return taken[self.filled:]

    def close(self):
        self.filler.close()
        self.sock.close()
        if not self.address.startswith("\0"):
            os.unlink(self.address)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def process_memory_kib(pid):
    figures = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                figures[name] = int(value.split()[0])
    return figures


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def run_server(args, timeout=REPLY_TIMEOUT):
    """Runs the server expecting it to end by itself: (code, stdout, stderr)."""
    proc = subprocess.run([SERVER, *args], capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


# --- Shared by the suites on served indexes ----------------------------------

def index_of(folder, name, hashes, timeout=60):
    """An index (-o) of these hashes, from a hash list of them beside it."""
    source = write_hash_file(folder / (name + ".md5"), [f"{h}  {name}-{i}" for i, h in enumerate(hashes)])
    index = folder / (name + ".idx")
    code, _, err = run_server(["-o", str(index), str(source)], timeout=timeout)
    assert code == 0, err
    return index


class Queriers:
    """Clients that query `words_per_query` of `words` at a time until
    stopped, each answer checked against `known`. A reply is right, or NOT
    OK where refusals are allowed (counted); anything else, or a closed
    connection, is kept as a failure, not raised, so that the main thread
    can report it."""

    def __init__(self, server, known, words, refusals_allowed=False, clients=4, words_per_query=512,
                 timeout=30):
        self.server, self.known, self.words = server, known, words
        self.refusals_allowed, self.words_per_query, self.timeout = refusals_allowed, words_per_query, timeout
        self.stop = threading.Event()
        self.failures = []
        self.answered = self.refused = 0
        self.threads = [threading.Thread(target=self._run, args=(seed,)) for seed in range(clients)]
        for thread in self.threads:
            thread.start()

    def _run(self, seed):
        rng = random.Random(seed)
        try:
            with self.server.connect(timeout=self.timeout) as client:
                while not self.stop.is_set():
                    words = rng.sample(self.words, self.words_per_query)
                    reply = client.request("query " + " ".join(words) + "\r\n").decode()
                    expected = "OK " + "".join("1" if w in self.known else "0" for w in words) + "\r\n"
                    if reply == expected:
                        self.answered += 1
                    elif reply == "NOT OK\r\n" and self.refusals_allowed:
                        self.refused += 1
                    else:
                        self.failures.append(f"an answer changed: {reply[:60]!r}...")
                        return
        except Exception as error:  # a closed connection, a timeout: the server failed
            self.failures.append(repr(error))

    def finish(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(2 * self.timeout)
        assert not self.failures, self.failures


# --- What the process may claim, as a tree of fake /proc files -------------

def meminfo(available_kib):
    return f"MemTotal:       24678064 kB\nMemFree:        1000 kB\nMemAvailable:   {available_kib} kB\n"


def fake_root(folder, available_kib):
    """A tree for --memory-root (a test seam) whose only limit is MemAvailable."""
    (folder / "proc").mkdir(parents=True, exist_ok=True)
    (folder / "proc" / "meminfo").write_text(meminfo(available_kib))
    return folder


class MemInfoFeed:
    """A fake tree whose /proc/meminfo is a named pipe: each read of it by the
    server gets the next of `available` (KiB), and the last one from then on;
    so a test says what each claim, in turn, may have. Set `pid` to the
    server's: a read is over once it lets go of the pipe."""

    def __init__(self, folder, available):
        (folder / "proc").mkdir(parents=True)
        self.root = folder
        self.path = folder / "proc" / "meminfo"
        os.mkfifo(self.path)
        self.pid = None
        self.reads = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, args=(available,), daemon=True)
        self._thread.start()

    def _holds(self):
        fds = f"/proc/{self.pid}/fd"
        try:
            return any(os.readlink(f"{fds}/{fd}") == str(self.path) for fd in os.listdir(fds))
        except OSError:
            return False

    def _serve(self, available):
        while not self._stop.is_set():
            value = available[min(self.reads, len(available) - 1)]
            with open(self.path, "w") as pipe:
                if self._stop.is_set():
                    return
                pipe.write(meminfo(value))
            self.reads += 1
            # The next open must be the next read, not this one still going.
            deadline = time.monotonic() + REPLY_TIMEOUT
            while not self._stop.is_set() and time.monotonic() < deadline and (self.pid is None or self._holds()):
                time.sleep(0.001)

    def start(self, files, args):
        """A server on files, told to read here; returned once it listens."""
        server = Server(files, [*args, "--memory-root", str(self.root)], listening=False)
        self.pid = server.proc.pid
        return server

    def close(self):
        self._stop.set()
        # A writer waiting for a reader is let go.
        fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        os.close(fd)
        self._thread.join(REPLY_TIMEOUT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- Shared by the suites on sources ----------------------------------------

def query(server, hashes):
    with server.connect() as client:
        return client.request("query " + " ".join(hashes) + "\r\n")


def answers(server, hashes):
    """The answer characters for hashes, asked in groups of up to 4096."""
    got = b""
    for at in range(0, len(hashes), 4096):
        reply = query(server, hashes[at:at + 4096])
        assert reply.startswith(b"OK ") and reply.endswith(b"\r\n"), reply[:60]
        got += reply[3:-2]
    return got.decode()


def reloaded(server, since):
    """The reload done / failed line after log line `since`."""
    return server.wait_for_log(r"^reload (done|failed) ", since=since)


def reload_now(server):
    mark = len(server.log)
    server.send_signal(signal.SIGHUP)
    return mark


class PipeWriter:
    """Writes data into a named pipe once a reader opens it; with keep_open
    the pipe stays open afterwards until close()."""

    def __init__(self, path, data, keep_open=False):
        self.written = threading.Event()
        self._release = threading.Event()

        def run():
            with open(path, "wb") as pipe:
                pipe.write(data)
                pipe.flush()
                self.written.set()
                if keep_open:
                    self._release.wait(10 * REPLY_TIMEOUT)

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()

    def close(self):
        self._release.set()
        self._thread.join(REPLY_TIMEOUT)


def position_in(pid, path):
    """The offset of pid's descriptor on path, None while none is open."""
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(f"{fds}/{fd}") != str(path):
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                return int(info.readline().split()[1])
        except (OSError, ValueError):
            continue
    return None


def append_row(path, position):
    with open(path, "a") as out:
        out.write(f"late,{md5(b'late')}\n")


def change_while_read(pid, path, change=append_row):
    """Stops the server while it is part way through path, changes it
    (change(path, position); by default appends a row) and lets it go on.
    Fails if the server was never caught reading."""
    size = os.path.getsize(path)
    deadline = time.monotonic() + REPLY_TIMEOUT
    while time.monotonic() < deadline:
        position = position_in(pid, path)
        if position is None or not 0 < position < size:
            continue
        os.kill(pid, signal.SIGSTOP)
        try:
            # Looked at again now that it stands still.
            position = position_in(pid, path)
            if position is not None and 0 < position < size:
                change(path, position)
                return
        finally:
            os.kill(pid, signal.SIGCONT)
    raise AssertionError(f"the server was never seen part way through {path}")


# --- Shared by the suites on the port and the start-up load -----------------

def free_port():
    """A port nothing on 127.0.0.1 holds now, for a server that must be
    reached before it says where it listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def time_wait_sockets(port):
    """Connections of local port `port` in TIME_WAIT (state 06 of /proc/net/tcp)."""
    found = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for row in table:
            local, state = row.split()[1], row.split()[3]
            found += int(local.split(":")[1], 16) == port and state == "06"
    return found


class SlowFeed:
    """Writes lines into a named pipe over about `seconds`, in steps, once a
    reader has opened it; gives up when the reader goes or stop() is called.
    `opened` is set once a reader took the pipe."""

    def __init__(self, path, lines, seconds, steps=50):
        self.opened = threading.Event()
        self.done = threading.Event()
        self._stop = threading.Event()
        pieces = [lines[i::steps] for i in range(steps)]

        def run():
            fd = None
            while fd is None and not self._stop.is_set():
                try:
                    fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:  # ENXIO: no reader yet
                    time.sleep(0.01)
            if fd is None:
                return
            self.opened.set()
            os.set_blocking(fd, True)
            try:
                for piece in pieces:
                    if self._stop.is_set():
                        break
                    os.write(fd, "".join(line + "\n" for line in piece).encode())
                    time.sleep(seconds / steps)
            except BrokenPipeError:
                pass
            finally:
                os.close(fd)
                self.done.set()

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(REPLY_TIMEOUT)
