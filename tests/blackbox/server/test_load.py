"""The server under load and abuse: many clients at once, slow and hostile
ones, request lines around the length limit, odd hash files, and what all of
it costs in memory.

Every answer is compared with what the known set says it must be. Waits have
generous limits: they prove that nothing starves or hangs, not how fast it goes.
"""

import random
import re
import selectors
import socket
import threading
import time
from collections import deque

import pytest

from server_harness import MAX_LINE, SANITIZED, Server, md5, sha1, sha256, write_hash_file

# The sanitizer build runs several times slower; only the time limits change.
SLOW = 3 if SANITIZED else 1
LIVENESS = 5 * SLOW  # seconds a normal client may wait for one answer

DIGEST_BYTES = {"md5": 16, "sha1": 20, "sha256": 32}
KNOWN_COUNTS = {"md5": 1500, "sha1": 1000, "sha256": 1500}
LOAD_CLIENTS = 200
LOAD_QUERIES = 1000

# What the design lets one connection hold: the start of a request line and
# one receive on top (together at most two lines' worth), and 64 KiB of
# replies plus the one that crossed that limit.
OUTPUT_LIMIT = 64 * 1024
LONGEST_REPLY = 3 + (MAX_LINE - 7) // 2 + 2  # "query a a a ..." filling a line
PER_CONNECTION_KIB = (2 * MAX_LINE + OUTPUT_LIMIT + LONGEST_REPLY) // 1024
# Allocator arenas, the lookup threads, page rounding.
SLACK_KIB = 16 * 1024


class HashSet:
    """Random known and unknown hashes of all three kinds, and the true answers."""

    def __init__(self, seed):
        rng = random.Random(seed)
        self.known = {kind: [rng.randbytes(DIGEST_BYTES[kind]).hex() for _ in range(count)]
                      for kind, count in KNOWN_COUNTS.items()}
        self.members = {h for hashes in self.known.values() for h in hashes}
        self.unknown = {kind: [] for kind in DIGEST_BYTES}
        for kind, size in DIGEST_BYTES.items():
            while len(self.unknown[kind]) < 2000:
                candidate = rng.randbytes(size).hex()
                if candidate not in self.members:
                    self.unknown[kind].append(candidate)

    def answer(self, word):
        return "1" if word.lower() in self.members else "0"

    def word(self, rng):
        """One query word: known, unknown, a near miss or not a hash at all."""
        kind = rng.choice(list(DIGEST_BYTES))
        roll = rng.random()
        if roll < 0.45:
            word = rng.choice(self.known[kind])
            return word.upper() if rng.random() < 0.2 else word
        if roll < 0.80:
            return rng.choice(self.unknown[kind])
        known = rng.choice(self.known[kind])
        if roll < 0.95:  # one digit off
            at = rng.randrange(len(known))
            digit = "0123456789abcdef"[(int(known[at], 16) + rng.randrange(1, 16)) % 16]
            return known[:at] + digit + known[at + 1:]
        if roll < 0.98:  # a known hash cut to the length of another kind
            return known[:32] if kind != "md5" else known[:31]
        return known[:-1] + "g"  # right length, not hex

    def query(self, words, line_end=b"\r\n", gap=" "):
        request = ("query " + gap.join(words)).encode() + line_end
        reply = ("OK " + "".join(self.answer(w) for w in words)).encode() + b"\r\n"
        return request, reply


# How many hashes the queries of the load hold: (weight, smallest, largest).
QUERY_SIZES = [(20, 1, 1), (50, 2, 16), (27, 17, 128), (2.5, 129, 1024), (0.5, 1025, 4096)]


class QueryPool:
    """Ready-made query lines with their replies, of all the sizes above."""

    def __init__(self, hashes, seed, count=1500):
        rng = random.Random(seed)
        weights = [w for w, _, _ in QUERY_SIZES]
        self.queries = []
        for _ in range(count):
            _, low, high = rng.choices(QUERY_SIZES, weights)[0]
            words = [hashes.word(rng) for _ in range(rng.randint(low, high))]
            # Runs of spaces and bare line feeds now and then; no longer
            # than the longest legal line.
            gap = "  " if len(words) < 1000 and rng.random() < 0.1 else " "
            end = b"\n" if rng.random() < 0.1 else b"\r\n"
            self.queries.append(hashes.query(words, end, gap))
        # The longest query the client sends: 4096 SHA-256 hashes, every byte
        # of the line limit.
        self.longest = []
        for _ in range(8):
            words = [rng.choice(hashes.known["sha256"] if rng.random() < 0.5
                                else hashes.unknown["sha256"]) for _ in range(4096)]
            self.longest.append(hashes.query(words))
            assert len(self.longest[-1][0]) == MAX_LINE


@pytest.fixture(scope="module")
def hashes():
    return HashSet(seed=20240611)


@pytest.fixture(scope="module")
def pool(hashes):
    return QueryPool(hashes, seed=7)


@pytest.fixture(scope="module")
def load_file(tmp_path_factory, hashes):
    lines = []
    for kind, known in hashes.known.items():
        for i, digest in enumerate(known):
            written = digest.upper() if i % 9 == 4 else digest
            lines.append(f"{written}  /srv/data/{kind}/file-{i:05d}.bin")
    random.Random(3).shuffle(lines)
    return write_hash_file(tmp_path_factory.mktemp("load") / "known.sums", lines)


class LoadServer(Server):
    """A server whose memory right after loading is on record."""

    def __init__(self, files, args=()):
        super().__init__(files, args)
        self.wait_for_log(r"^loaded ")
        self.loaded_memory = self.memory_kib()


@pytest.fixture(scope="module")
def load_server(load_file):
    # More lookup threads than this machine may default to, so large queries
    # are split over them.
    with LoadServer([load_file], ["-j", "3"]) as server:
        summary = server.wait_for_log(r"^loaded ")
        assert (f"loaded 4000 hashes (MD5 {KNOWN_COUNTS['md5']}, SHA-1 {KNOWN_COUNTS['sha1']}, "
                f"SHA-256 {KNOWN_COUNTS['sha256']}) from 1 sources") in summary
        yield server


def open_socket(server, small_buffers=False):
    sock = socket.socket(server.family, socket.SOCK_STREAM)
    if small_buffers:
        # Small kernel buffers on both sides: the server's output backs up
        # after a few hundred KiB instead of several MiB.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    sock.settimeout(20 * SLOW)
    sock.connect((server.host, server.port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def status_words(server):
    with server.connect() as client:
        return client.request("STATUS\r\n").decode().split()


def first_difference(got, expected):
    for at, (a, b) in enumerate(zip(got, expected)):
        if a != b:
            return at
    return min(len(got), len(expected))


class Conversation:
    """One client: sends its queries, at most `window` unanswered at a time,
    and checks every reply against the expected one, in order."""

    def __init__(self, server, queries, window):
        self.sock = open_socket(server)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.queries = queries
        self.window = window
        self.sent = 0  # queries put into the outgoing buffer
        self.answered = 0
        self.out = memoryview(b"")
        self.incoming = bytearray()
        self.asked_at = deque()
        self.slowest = 0.0  # longest wait for one answer, in seconds
        self.characters = 0  # answer characters checked
        self.failure = None

    def done(self):
        return self.failure is not None or self.answered == len(self.queries)

    def wants(self):
        events = selectors.EVENT_READ
        if self.out or (self.sent < len(self.queries) and self.sent - self.answered < self.window):
            events |= selectors.EVENT_WRITE
        return events

    def write(self, now):
        while True:
            if not self.out:
                batch = []
                while self.sent < len(self.queries) and self.sent - self.answered < self.window:
                    batch.append(self.queries[self.sent][0])
                    self.asked_at.append(now)
                    self.sent += 1
                if not batch:
                    return
                self.out = memoryview(b"".join(batch))
            try:
                self.out = self.out[self.sock.send(self.out):]
            except BlockingIOError:
                return

    def read(self, now):
        try:
            data = self.sock.recv(1 << 20)
        except BlockingIOError:
            return
        if not data:
            self.failure = f"port {self.port}: closed by the server after {self.answered} answers"
            return
        self.incoming += data
        start = 0
        while (end := self.incoming.find(b"\n", start)) >= 0:
            reply = bytes(self.incoming[start:end + 1])
            start = end + 1
            if self.answered >= self.sent:
                self.failure = f"port {self.port}: a reply nobody asked for: {reply[:80]!r}"
                return
            request, expected = self.queries[self.answered]
            if reply != expected:
                at = first_difference(reply, expected)
                self.failure = (f"port {self.port}: query {self.answered} "
                                f"({len(expected) - 5} hashes) answered wrongly at byte {at}: "
                                f"got {reply[max(0, at - 10):at + 10]!r}, "
                                f"want {expected[max(0, at - 10):at + 10]!r}; "
                                f"request starts {request[:80]!r}")
                return
            self.characters += len(expected) - 5
            self.slowest = max(self.slowest, now - self.asked_at.popleft())
            self.answered += 1
        del self.incoming[:start]

    def say_bye(self):
        """BYE, then the server must close with nothing more to say."""
        self.sock.setblocking(True)
        self.sock.settimeout(20 * SLOW)
        self.sock.sendall(b"BYE\r\n")
        rest = b""
        while chunk := self.sock.recv(65536):
            rest += chunk
        self.sock.close()
        return rest


def converse(conversations, timeout):
    """Runs every conversation to its end on one selector; fails at timeout."""
    selector = selectors.DefaultSelector()
    for conversation in conversations:
        selector.register(conversation.sock, conversation.wants(), conversation)
    active = len(conversations)
    deadline = time.monotonic() + timeout
    while active:
        if time.monotonic() > deadline:
            stuck = [f"port {c.port}: {c.answered}/{len(c.queries)} answered"
                     for c in conversations if not c.done()]
            raise AssertionError(f"{len(stuck)} clients unfinished after {timeout} s: {stuck[:5]}")
        for key, events in selector.select(timeout=0.5):
            conversation = key.data
            now = time.monotonic()
            if events & selectors.EVENT_READ:
                conversation.read(now)
            if not conversation.done():
                # An answer opens the window: send on at once.
                conversation.write(now)
            if conversation.done():
                selector.unregister(conversation.sock)
                active -= 1
            elif conversation.wants() != key.events:
                selector.modify(conversation.sock, conversation.wants(), conversation)
    selector.close()


def assert_all_answered(conversations):
    failures = [c.failure for c in conversations if c.failure]
    assert failures == [], f"{len(failures)} clients failed, first: {failures[:3]}"
    assert all(c.answered == len(c.queries) for c in conversations)


def wait_for_close(server, port, rest=""):
    """The close log line of the connection from `port`. Ports come round
    again, so `rest` (a pattern) tells it from an earlier one's."""
    return server.wait_for_log(rf"^peer 127\.0\.0\.1:{port} closed {rest}", timeout=20 * SLOW)


# --- Many clients at once ---------------------------------------------------

# Lock-step like hashsift, and pipelined to different depths.
WINDOWS = [1, 1, 2, 8, 32]


def test_many_clients_at_once_get_every_answer_right(load_server, pool):
    rng = random.Random(11)
    conversations = []
    for i in range(LOAD_CLIENTS):
        picks = [rng.choice(pool.queries) for _ in range(LOAD_QUERIES)]
        # Every client sends at least one query of the longest kind.
        picks[rng.randrange(LOAD_QUERIES)] = rng.choice(pool.longest)
        conversations.append(Conversation(load_server, picks, WINDOWS[i % len(WINDOWS)]))

    # Nothing has been asked yet, so the server holds every connection at once.
    words = status_words(load_server)
    held = int(words[3])
    assert held >= LOAD_CLIENTS + 1, words

    started = time.monotonic()
    converse(conversations, timeout=120 * SLOW)
    took = time.monotonic() - started
    assert_all_answered(conversations)

    # The close log sums up each conversation: its queries, words and hits.
    for conversation in conversations:
        assert conversation.say_bye() == b""
    for conversation in conversations:
        hashes = sum(len(reply) - 5 for _, reply in conversation.queries)
        known = sum(reply.count(b"1") for _, reply in conversation.queries)
        wait_for_close(load_server, conversation.port,
                       re.escape(f"(bye): {LOAD_QUERIES} queries, {hashes} hashes, {known} known")
                       + "$")

    characters = sum(c.characters for c in conversations)
    print(f"load: {held} connections held at once (STATUS), "
          f"{LOAD_CLIENTS * LOAD_QUERIES} queries answered and checked, "
          f"{characters} answer characters checked, in {took:.1f} s")


# --- Slow, silent and greedy clients ----------------------------------------

class Hog:
    """Sends requests and never reads the replies, until the server stops
    taking them; afterwards it can read and check every reply it is owed."""

    def __init__(self, server, requests):
        self.sock = open_socket(server, small_buffers=True)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.requests = requests  # (request, reply), sent over and over in this order
        base = b"".join(request for request, _ in requests)
        repeat = max(1, (1 << 20) // len(base))
        self.pattern = memoryview(base * repeat)
        self.pattern_lines = len(requests) * repeat
        self.sent = 0
        self.moved = time.monotonic()

    def send_some(self):
        """One send; False if the socket took nothing."""
        at = self.sent % len(self.pattern)
        try:
            self.sent += self.sock.send(self.pattern[at:])
        except BlockingIOError:
            return False
        self.moved = time.monotonic()
        return True

    def drain(self):
        """Finishes the line cut off, says BYE and checks each reply; returns
        how many there were."""
        at = self.sent % len(self.pattern)
        whole = self.sent // len(self.pattern) * self.pattern_lines
        lines = whole + bytes(self.pattern[:at]).count(b"\n")
        tail = b""
        if at and self.pattern[at - 1] != ord("\n"):
            end = bytes(self.pattern[at:]).index(b"\n") + 1
            tail = bytes(self.pattern[at:at + end])
            lines += 1
        self.sock.setblocking(True)
        self.sock.settimeout(20 * SLOW)
        # The server reads the rest only once its replies move: send it from
        # another thread while this one reads.
        writer = threading.Thread(target=self.sock.sendall, args=(tail + b"BYE\r\n",))
        writer.start()
        received = bytearray()
        while chunk := self.sock.recv(1 << 20):
            received += chunk
        writer.join(20 * SLOW)
        replies = bytes(received).split(b"\r\n")
        assert replies[-1] == b"", "the last reply is cut off"
        assert len(replies) - 1 == lines
        period = len(self.requests)
        for i, reply in enumerate(replies[:-1]):
            assert reply + b"\r\n" == self.requests[i % period][1], f"reply {i} of port {self.port}"
        self.sock.close()
        return lines


def push_until_stalled(hogs, most=256 << 20):
    """Feeds every hog until none of them gets anything out for a second;
    fails if one could send `most` bytes: the server kept reading from it."""
    stall = 1.0 * SLOW
    while True:
        moving = False
        for hog in hogs:
            assert hog.sent < most, f"the server took {most} bytes from a client that never reads"
            if hog.send_some() or time.monotonic() - hog.moved < stall:
                moving = True
        if not moving:
            return
        time.sleep(0.002)


def read_line(sock):
    got = b""
    while not got.endswith(b"\n"):
        chunk = sock.recv(4096)
        assert chunk, f"closed; got {got!r}"
        got += chunk
    return got


def trickle(server, queries, started, stop, outcome):
    """Sends each request one byte at a time until told to stop."""
    done = 0
    try:
        with server.connect(timeout=30 * SLOW) as client:
            while not stop.is_set() or done == 0:
                request, reply = queries[done % len(queries)]
                for at in range(len(request)):
                    client.send(request[at:at + 1])
                    if at == 10 and done == 0:
                        started.release()
                    time.sleep(0.002)
                got = client.line()
                if got != reply:
                    raise AssertionError(f"{request!r} answered {got!r}, want {reply!r}")
                done += 1
    except Exception as error:  # reported by the test
        outcome.append(repr(error))
    outcome.append(done)


# Connections that send nothing, or stop halfway: what each sends first, then
# the rest of its request and the reply it must get when it finally does.
STALLERS = [
    ("never sends", b"", b"Version: 2.0\r\n", b"OK\r\n"),
    ("never sends", b"", b"Version: 2.0\r\n", b"OK\r\n"),
    ("never sends", b"", b"Version: 2.0\r\n", b"OK\r\n"),
    ("stops in a keyword", b"quer", b"y\r\n", b"NOT OK\r\n"),
    ("stops in a hash", b"query " + md5(b"x")[:20].encode(), md5(b"x")[20:].encode() + b"\r\n",
     b"OK 0\r\n"),
    ("stops before the line end", b"STATUS", b"\r\n", b"OK 4000 MIXED "),
]


def test_slow_and_stalled_clients_do_not_hold_up_the_others(load_server, pool, hashes):
    rng = random.Random(5)
    stallers = []
    for _, first, _, _ in STALLERS:
        sock = open_socket(load_server)
        sock.sendall(first)
        stallers.append(sock)

    # Two that never read: one with small queries, one with the longest.
    small = [q for q in pool.queries if len(q[1]) <= 5 + 16][:50]
    wide = hashes.query([hashes.word(rng) for _ in range(2)] + ["0"] * 300)
    hogs = [Hog(load_server, small + [wide]), Hog(load_server, pool.longest)]
    push_until_stalled(hogs)

    stop = threading.Event()
    started = threading.Semaphore(0)
    tricklers = []
    for _ in range(4):
        queries = [hashes.query([hashes.word(rng) for _ in range(rng.randint(1, 4))])
                   for _ in range(5)]
        outcome = []
        thread = threading.Thread(target=trickle,
                                  args=(load_server, queries, started, stop, outcome))
        thread.start()
        tricklers.append((thread, outcome))
    # The normal clients start once every trickler is in the middle of a line.
    for _ in tricklers:
        assert started.acquire(timeout=20 * SLOW)

    try:
        normal = [Conversation(load_server, [rng.choice(pool.queries) for _ in range(250)],
                               window=1 if i % 4 else 4) for i in range(16)]
        converse(normal, timeout=60 * SLOW)
        # Everyone is still connected.
        watched = status_words(load_server)
    finally:
        stop.set()
        for thread, _ in tricklers:
            thread.join(60 * SLOW)
    assert_all_answered(normal)
    slowest = max(c.slowest for c in normal)
    assert slowest < LIVENESS, f"an answer took {slowest:.1f} s"
    for conversation in normal:
        assert conversation.say_bye() == b""
    others = len(stallers) + len(hogs) + len(tricklers) + len(normal)
    assert int(watched[3]) >= others + 1, watched

    assert not any(thread.is_alive() for thread, _ in tricklers)
    trickled = 0
    for _, outcome in tricklers:
        assert len(outcome) == 1 and isinstance(outcome[0], int), outcome
        trickled += outcome[0]

    # The stalled ones were not forgotten: they are served once they go on.
    for sock, (name, _, rest, reply) in zip(stallers, STALLERS):
        sock.sendall(rest)
        got = read_line(sock)
        assert got.startswith(reply), (name, got)
        sock.close()
    owed = [hog.drain() for hog in hogs]
    for hog, lines in zip(hogs, owed):
        # Not the close reason: see test_bye_after_a_large_reply_is_logged_as_bye.
        wait_for_close(load_server, hog.port, rf"\([^)]*\): {lines} queries, ")

    answered = sum(c.answered for c in normal)
    print(f"slow clients: {answered} normal answers checked, slowest {slowest * 1000:.0f} ms; "
          f"{trickled} requests trickled byte by byte, {len(stallers)} stalled connections "
          f"served afterwards, {sum(owed)} replies owed to {len(hogs)} clients that did not "
          f"read, all checked")


# --- Request lines around the length limit ----------------------------------

def query_of_length(hashes, length, line_end):
    """A query of 4096 SHA-256 hashes, widened by extra spaces to `length`
    bytes with its line end, and its reply."""
    rng = random.Random(length)
    words = [rng.choice(hashes.known["sha256"] + hashes.unknown["sha256"]) for _ in range(4096)]
    request, reply = hashes.query(words)
    body = request[:-2]
    pad = length - len(line_end) - len(body)
    assert pad >= 0
    middle = body.index(b" ", len(body) // 2)
    return body[:middle] + b" " * pad + body[middle:] + line_end, reply


def padded(head, filler, length, line_end):
    body = head + filler * ((length - len(line_end) - len(head)) // len(filler) + 1)
    return body[:length - len(line_end)] + line_end


# (name, line of a given length and end, the reply when it is not too long)
LONG_LINES = [
    ("query", lambda h, n, e: query_of_length(h, n, e)),
    ("version", lambda h, n, e: (padded(b"Version: 2.0", b" 2.0", n, e), b"OK\r\n")),
    ("unknown request", lambda h, n, e: (padded(b"HELLO ", b"y", n, e), b"NOT SUPPORTED\r\n")),
    ("query without hash", lambda h, n, e: (padded(b"query", b" ", n, e), b"NOT OK\r\n")),
]
LENGTHS = [
    ("longest, CR LF", MAX_LINE, b"\r\n", True),
    ("longest, LF", MAX_LINE, b"\n", True),
    ("one too long, CR LF", MAX_LINE + 1, b"\r\n", False),
    ("one too long, LF", MAX_LINE + 1, b"\n", False),
]
# How the line travels: whole, in small pieces, or all but its line end first.
DELIVERIES = ["whole", "pieces", "end later"]

LINE_CASES = [(kind, make, length, end, legal, delivery)
              for kind, make in LONG_LINES for _, length, end, legal in LENGTHS
              for delivery in (DELIVERIES if kind == "query" else ["whole"])]
LINE_IDS = [f"{kind}-{name}-{delivery}"
            for kind, _ in LONG_LINES for name, _, _, _ in LENGTHS
            for delivery in (DELIVERIES if kind == "query" else ["whole"])]


def send_line(client, line, line_end, delivery):
    if delivery == "whole":
        client.send(line)
    elif delivery == "pieces":
        for at in range(0, len(line), 4000):
            client.send(line[at:at + 4000])
            time.sleep(0.001)
    else:
        client.send(line[:-len(line_end)])
        time.sleep(0.3)
        client.send(line[-len(line_end):])


@pytest.mark.parametrize("kind,make,length,line_end,legal,delivery", LINE_CASES, ids=LINE_IDS)
def test_line_length_limit(load_server, hashes, kind, make, length, line_end, legal, delivery):
    line, reply = make(hashes, length, line_end)
    assert len(line) == length and line.endswith(line_end)
    with load_server.connect() as bystander, load_server.connect() as client:
        port = client.local_port()
        if legal:
            send_line(client, line, line_end, delivery)
            assert client.line() == reply
            assert client.request("Version: 2.0\r\n") == b"OK\r\n"
        else:
            try:
                send_line(client, line, line_end, delivery)
            except (BrokenPipeError, ConnectionResetError):
                pass  # closed before the rest went out
            assert client.is_closed()
            load_server.wait_for_log(rf":{port} sent a request line longer than {MAX_LINE} bytes")
            wait_for_close(load_server, port, r"\(request line too long\)")
        assert bystander.request(f"query {hashes.known['md5'][0]}\r\n") == b"OK 1\r\n"


def flood_without_line_end(server, most, outcome):
    """Sends up to `most` bytes that never end a line; records the port, how
    much went out and whether the server cut it off."""
    sock = open_socket(server)
    block = memoryview(b"query " + b"f" * ((1 << 20) - 6))
    sent, cut_off = 0, False
    try:
        while sent < most:
            sent += sock.send(block)
    except (BrokenPipeError, ConnectionResetError):
        cut_off = True
    except socket.timeout:
        pass  # neither read nor closed
    outcome.append((sock.getsockname()[1], sent, cut_off))
    sock.close()


def run_floods(server, count, most):
    outcomes = []
    floods = [threading.Thread(target=flood_without_line_end, args=(server, most, outcomes))
              for _ in range(count)]
    for flood in floods:
        flood.start()
    return floods, outcomes


def test_endless_lines_are_cut_off_not_buffered(load_server, hashes):
    most = 64 << 20
    floods, outcomes = run_floods(load_server, 6, most)
    with load_server.connect() as bystander:
        # Served all along.
        for digest in hashes.known["sha1"][:200]:
            assert bystander.request(f"query {digest} {hashes.unknown['md5'][0]}\r\n") == \
                b"OK 10\r\n"
        for flood in floods:
            flood.join(60 * SLOW)
    assert not any(flood.is_alive() for flood in floods)
    assert len(outcomes) == len(floods)
    for port, sent, cut_off in outcomes:
        # The kernel buffers take a few MiB before the reset arrives.
        assert cut_off and sent < most, f"port {port}: {sent} bytes of one line went out"
        wait_for_close(load_server, port, r"\(request line too long\)")
    print(f"endless lines: {len(outcomes)} clients cut off, the most any got out "
          f"{max(sent for _, sent, _ in outcomes) / (1 << 20):.1f} MiB of {most >> 20}")


# --- Hash files that are not quite right ------------------------------------

def h(kind, seed):
    return {"md5": md5, "sha1": sha1, "sha256": sha256}[kind](seed.encode())


A, B, C = h("md5", "a"), h("sha1", "b"), h("sha256", "c")
D, E = h("md5", "d"), h("sha256", "e")
BLOCK = 1 << 20  # the loader reads files in blocks of this size


def lines_across_blocks():
    """About 3 MiB of hash lines of varied lengths, so that some of them
    straddle every block boundary; a bad line sits just past the second one."""
    rng = random.Random(1)
    lines, wanted, size, bad_at = [], [], 0, None
    counts = {"md5": 0, "sha1": 0, "sha256": 0}
    while size < 3 * BLOCK:
        kind = rng.choice(list(counts))
        digest = h(kind, f"across {len(lines)}")
        line = f"{digest}  {'d' * rng.randint(0, 300)}/f{len(lines)}\n"
        if bad_at is None and size > 2 * BLOCK:
            line, bad_at = f"{digest[:-1]}  past the boundary\n", len(lines) + 1
        else:
            wanted.append(digest)
            counts[kind] += 1
        lines.append(line)
        size += len(line)
    return "".join(lines).encode(), wanted, tuple(counts.values()), bad_at


ACROSS, ACROSS_WANTED, ACROSS_COUNTS, ACROSS_BAD = lines_across_blocks()

# (name, file contents, (MD5, SHA-1, SHA-256, duplicates, rejected), hashes
# that must be known, hashes that must not, [(file index, line number)] of the
# rejected lines reported)
HASH_FILES = [
    ("CR LF line ends", [f"{A}  a\r\n{B}  b\r\n{C}  c\r\n".encode()],
     (1, 1, 1, 0, 0), [A, B, C], [], []),
    ("spaces before the hash", [f"  {A}  a\n {B}  b\n    \\{C}  c\\\\d\n".encode()],
     (1, 1, 1, 0, 0), [A, B, C], [], []),
    ("last line without line feed", [f"{A}  a\n{E}  e".encode()],
     (1, 0, 1, 0, 0), [A, E], [], []),
    ("wrong lengths", ["".join(f"{w}  x\n" for w in
                               [A[:31], A + "0", B[:39], B + "0", C[:63], C + "0", D]).encode()],
     (1, 0, 0, 0, 6), [D], [A, B, C], [(0, n) for n in range(1, 7)]),
    ("not hex digits", [f"{A[:-1]}g  a\n{C[:10]}-{C[11:]}  c\n{D}  d\n".encode()],
     (1, 0, 0, 0, 2), [D], [A, C], [(0, 1), (0, 2)]),
    ("backslashes", [f"\\\\{A}  a\n\\\n\\ {B}\n\\{D}  d\n".encode()],
     (1, 0, 0, 0, 3), [D], [A, B], [(0, 1), (0, 2), (0, 3)]),
    ("control bytes, no NUL", [b"\x01\x02\n\xff\xfd" + A.encode() + b"\n" + D.encode() + b"\x7f  d\n"
                               + E.encode() + b"  e\n"],
     (0, 0, 1, 0, 3), [E], [A, D], [(0, 1), (0, 2), (0, 3)]),
    ("same hash in either case and file", [f"{A}  a\n{B.upper()}  b\n".encode(),
                                           f"{A.upper()}  a\n{B}  b\n{A}  again\n".encode()],
     (1, 1, 0, 3, 0), [A, B], [], []),
    ("rejected line numbers per file", [f"{A}\nbad\n".encode(), f"{B}\n\nbad\nbad\n".encode()],
     (1, 1, 0, 0, 3), [A, B], [], [(0, 2), (1, 3), (1, 4)]),
    ("empty file, comments only", [b"", b"# nothing here\n\n#\n"],
     (0, 0, 0, 0, 0), [], [A], []),
    ("lines across read blocks", [ACROSS],
     ACROSS_COUNTS + (0, 1),
     ACROSS_WANTED, [], [(0, ACROSS_BAD)]),
    ("file name longer than a block", [f"{A}  {'n' * (2 * BLOCK)}\n{B}  b\nbad\n".encode()],
     (1, 1, 0, 0, 1), [A, B], [], [(0, 3)]),
    ("junk line longer than a block", [f"{'j' * (2 * BLOCK)}\n{A}  a\nbad\n".encode()],
     (1, 0, 0, 0, 2), [A], [], [(0, 1), (0, 3)]),
    ("many spaces before the hash", [f"{' ' * 5000}{A}  a\n{C}  c\n".encode()],
     (1, 0, 1, 0, 0), [A, C], [], []),
    ("many spaces before the hash, no line feed", [f"{C}  c\n{' ' * 5000}{A}  a".encode()],
     (1, 0, 1, 0, 0), [A, C], [], []),
    ("many spaces before the hash, across a block",
     [b"#" * (BLOCK - 100) + b"\n" + f"{' ' * 5000}{A}  a\n{' ' * 4070}{D}  d\n{C}  c\n".encode()],
     (2, 0, 1, 0, 0), [A, D, C], [], []),
]

SUMMARY = re.compile(r"^loaded (\d+) hashes \(MD5 (\d+), SHA-1 (\d+), SHA-256 (\d+)\) from (\d+) "
                     r"sources in .*; (\d+) duplicates, (\d+) rejected$")


def case_name(case):
    return case.values[0] if hasattr(case, "values") else case[0]


@pytest.mark.parametrize("name,contents,counts,known,unknown,reported", HASH_FILES,
                         ids=[case_name(c) for c in HASH_FILES])
def test_odd_hash_files(tmp_path, name, contents, counts, known, unknown, reported):
    paths = []
    for i, data in enumerate(contents):
        paths.append(tmp_path / f"list{i}.sums")
        paths[-1].write_bytes(data)
    with Server(paths) as server:
        summary = SUMMARY.match(server.wait_for_log(r"^loaded "))
        assert summary, server.log_text()
        md5s, sha1s, sha256s, duplicates, rejected = counts
        assert [int(g) for g in summary.groups()] == [
            md5s + sha1s + sha256s, md5s, sha1s, sha256s, len(contents), duplicates, rejected]
        shown = [line for line in server.log if ": not a hash line, skipped: " in line]
        assert [line.split(": not a hash line")[0] for line in shown] == [
            f"{paths[i]}:{number}" for i, number in reported]
        # The file's control bytes do not reach the log.
        for line in shown:
            assert re.search(r'skipped: "[ -~]*"$', line), line
        words, wanted = known + unknown, set(known)
        for at in range(0, len(words), 4096):
            group = words[at:at + 4096]
            expected = "".join("1" if w in wanted else "0" for w in group)
            with server.connect() as client:
                assert client.request("query " + " ".join(group) + "\r\n") == \
                    f"OK {expected}\r\n".encode()


# --- Connections that end badly ---------------------------------------------

def test_bye_after_a_large_reply_is_logged_as_bye(load_server):
    words = 70000  # a reply above the 64 KiB the server lets wait
    with load_server.connect() as client:
        port = client.local_port()
        client.send(b"query " + b" ".join([b"a"] * words) + b"\r\nBYE\r\n")
        assert client.line() == b"OK " + b"0" * words + b"\r\n"
        assert client.is_closed()
    line = wait_for_close(load_server, port, rf"\(.*\): 1 queries, {words} hashes, 0 known$")
    assert " closed (bye): " in line


def test_clients_that_say_bye_and_never_read_are_timed_out(load_file):
    # Each sends queries and BYE and never reads. Whatever the kernel buffers
    # hold, some of them leave the server with replies it cannot send after
    # it has read the BYE; the timeout for unread replies must still end those.
    request = b"query " + b" ".join([b"a"] * 1000) + b"\r\n"
    with Server([load_file], ["-t", "1"]) as server:
        pending = []
        for count in range(8, 1024, 16):
            sock = open_socket(server, small_buffers=True)
            sock.setblocking(False)
            pending.append((sock, memoryview(request * count + b"BYE\r\n")))
        socks = [sock for sock, _ in pending]
        # Send what each one's buffers take; the rest never goes.
        moved = time.monotonic()
        while pending and time.monotonic() - moved < 0.3:
            for at, (sock, data) in enumerate(pending):
                try:
                    pending[at] = (sock, data[sock.send(data):])
                    moved = time.monotonic()
                except BlockingIOError:
                    pass
                except (ConnectionResetError, BrokenPipeError):
                    # Stalled for longer than the timeout already (a slow
                    # build), and closed for it: what the test wants to see.
                    pending[at] = (sock, data[:0])
            pending = [(sock, data) for sock, data in pending if data]
            time.sleep(0.002)
        try:
            deadline = time.monotonic() + 2 + SLOW  # the timeout is 1 s
            # The count each STATUS gives includes its own connection; the
            # one a STATUS before it closed may still be counted for a moment
            # (another loop holds it), so the count that ended the wait is
            # the one judged.
            open_connections = int(status_words(server)[3])
            while open_connections > 1 and time.monotonic() < deadline:
                time.sleep(0.2)
                open_connections = int(status_words(server)[3])
            assert open_connections == 1, "connections outlived the timeout"
        finally:
            for sock in socks:
                sock.close()


# --- Memory ------------------------------------------------------------------

def memory_bound_kib(before, connections):
    return before + connections * PER_CONNECTION_KIB + SLACK_KIB


def test_memory_stays_bounded_under_abuse(load_file, pool, hashes):
    """Connections that each fill what the server lets them hold: a line just
    short of the limit, replies not read, lines that never end; three rounds,
    so that what is not given back would add up."""
    rounds = 3
    figures = []
    with LoadServer([load_file], ["-j", "3"]) as server:
        loaded = server.loaded_memory
        for _ in range(rounds):
            partial = []
            for _ in range(8):
                sock = open_socket(server)
                sock.sendall(b"query " + b"0" * (MAX_LINE - 8))
                partial.append(sock)
            hogs = [Hog(server, [(b"\r\n", b"NOT SUPPORTED\r\n")]) for _ in range(4)]
            hogs += [Hog(server, pool.longest) for _ in range(4)]
            push_until_stalled(hogs)
            most = 64 << 20
            floods, outcomes = run_floods(server, 4, most)
            for flood in floods:
                flood.join(60 * SLOW)
            assert len(outcomes) == len(floods)
            assert all(cut_off for _, _, cut_off in outcomes), outcomes
            held = server.memory_kib()

            # All of them are still served; the long lines complete.
            with server.connect() as client:
                assert client.request(f"query {hashes.known['sha1'][1]} {'0' * 40}\r\n") == \
                    b"OK 10\r\n"
            for sock in partial:
                sock.sendall(b"\r\n")
                assert read_line(sock) == b"OK 0\r\n"
                sock.close()
            for hog in hogs:
                hog.sock.close()
            # Measured once the server has seen them go.
            for hog in hogs:
                wait_for_close(server, hog.port)
            for port, _, _ in outcomes:
                wait_for_close(server, port, r"\(request line too long\)")
            figures.append((held, server.memory_kib()))
        connections = len(partial) + len(hogs) + len(floods) + 1
    bound = memory_bound_kib(loaded["VmRSS"], connections)
    print(f"memory under abuse: {connections} connections at once, {rounds} rounds; "
          f"RSS after loading {loaded['VmRSS']} KiB; while held / after, per round: " +
          ", ".join(f"{held['VmRSS']}/{after['VmRSS']}" for held, after in figures) +
          f" KiB; peak {figures[-1][1]['VmHWM']} KiB; bound {bound} KiB")
    if SANITIZED:
        return  # the sanitizer's allocator decides these figures
    peak = max([figures[-1][1]["VmHWM"]] + [held["VmRSS"] for held, _ in figures])
    assert peak <= bound, (loaded, figures)
    # A leak would add up round after round.
    first, last = figures[0][1]["VmRSS"], figures[-1][1]["VmRSS"]
    assert last <= first + 8 * 1024, (loaded, figures)


# The bound server/README.md gives each connection.
DOCUMENTED_PER_CONNECTION_KIB = 400


@pytest.mark.parametrize("shape", ["pipelined longest queries", "an unfinished longest line"])
def test_memory_per_connection_within_the_documented_bound(load_file, pool, shape):
    """Hundreds of connections that each hold the most the server lets
    them: their memory, over that of the server before, divided by them."""
    connections = 300
    with LoadServer([load_file]) as server:
        with server.connect() as client:  # every loop has started and served
            assert client.request("Version: 2.0\r\n") == b"OK\r\n"
        before = server.memory_kib()
        if shape == "pipelined longest queries":
            held = [Hog(server, pool.longest) for _ in range(connections)]
            push_until_stalled(held)
            socks = [hog.sock for hog in held]
        else:
            socks = []
            for _ in range(connections):
                sock = open_socket(server)
                sock.sendall(b"query " + b"0" * (MAX_LINE - 8))
                socks.append(sock)
            time.sleep(1.0 * SLOW)  # the last bytes reach the server
        held_memory = server.memory_kib()
        for sock in socks:
            sock.close()
    per_connection = (held_memory["VmRSS"] - before["VmRSS"]) / connections
    print(f"memory per connection, {shape}: {connections} connections; RSS {before['VmRSS']} KiB "
          f"before, {held_memory['VmRSS']} KiB while held: {per_connection:.0f} KiB each")
    if SANITIZED:
        return  # the sanitizer's allocator decides these figures
    assert per_connection <= DOCUMENTED_PER_CONNECTION_KIB


def test_memory_after_all_of_the_above(load_server):
    """Last in this file: the shared server has been through the load, the
    slow clients and the long lines. Its peak since loading is bounded by the
    most connections it held at once."""
    loaded = load_server.loaded_memory
    now = load_server.memory_kib()
    connections = LOAD_CLIENTS + 8
    bound = memory_bound_kib(loaded["VmRSS"], connections)
    print(f"shared server memory: after loading RSS {loaded['VmRSS']} KiB, peak "
          f"{loaded['VmHWM']} KiB; now RSS {now['VmRSS']} KiB, peak {now['VmHWM']} KiB; "
          f"bound {bound} KiB for {connections} connections")
    # Still serving.
    assert status_words(load_server)[:3] == ["OK", "4000", "MIXED"]
    if SANITIZED:
        return
    assert now["VmHWM"] <= bound
