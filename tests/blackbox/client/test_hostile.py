"""A server that misbehaves, input that is not md5sum output, outputs that refuse
to take lines: the client must end the way the README says, lose no line it
should write, and keep its memory small."""

import hashlib
import os
import random
import re
import signal
import subprocess
import threading
import time
from dataclasses import dataclass

import pytest

from client_harness import (
    BAD_QUERY, COMMAND, HANDSHAKE, MD5, MISMATCH, NETWORK, NUL_INPUT, SEND, SHA1, SHA256, TIMEOUT,
    UNKNOWN, WINDOWS_TARGET, input_of, no_full_device, numbered, queries_on, run_against,
    server_args, start_against, status_of, text_output)
from fake_server import Delay, Endless, FakeServer, Forever, Pieces, Silent, ThenClose, answer_by

# The sanitizers' shadow memory and quarantine make every figure meaningless.
SANITIZED = os.environ.get("HASHSIFT_SANITIZED") == "1"
# The peak is read from /proc while the client runs. Under Wine that is the
# Wine process hosting the program, so figures are only compared with a small
# run of the same program, never taken as absolute.
MEASURABLE = os.path.exists("/proc/self/status") and not SANITIZED
memory_measured = pytest.mark.skipif(not MEASURABLE,
                                     reason="needs /proc and a build without sanitizers")
MIB = 1024 * 1024
PIPE_PIECE = 64 * 1024


class PeakMemory:
    """Follows the peak resident set (VmHWM) of a running process.

    Not ru_maxrss from wait4: a child started by vfork inherits the peak of the
    test process itself, which would hide the client's own figure."""

    def __init__(self, pid):
        self._path = "/proc/%d/status" % pid
        self.kib = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._follow, daemon=True)
        if MEASURABLE:
            self._thread.start()

    def _sample(self):
        try:
            with open(self._path, "rb") as f:
                found = re.search(rb"^VmHWM:\s+(\d+) kB", f.read(), re.M)
        except OSError:
            return
        if found:
            self.kib = max(self.kib, int(found.group(1)))

    def _follow(self):
        while not self._stop.wait(0.005):
            self._sample()

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()
        return self.kib


@dataclass
class Streamed:
    code: int
    stderr: bytes
    peak_kib: int


def run_streaming(server, args, chunks, consume=lambda chunk: None, timeout=TIMEOUT):
    """Runs the client with chunks as standard input, written while it runs, and
    hands its standard output to consume piece by piece: neither side is ever
    held whole in this process."""
    proc = start_against(server, args)
    peak = PeakMemory(proc.pid)
    errors = []

    def write():
        try:
            for chunk in chunks:
                proc.stdin.write(chunk)
        except (BrokenPipeError, OSError):
            pass  # a client that fails stops reading; its exit code tells why
        finally:
            try:
                proc.stdin.close()
            except OSError:
                pass

    def read():
        # Pipe-sized pieces: asking for more costs a large allocation per read.
        while chunk := proc.stdout.read1(PIPE_PIECE):
            consume(chunk)

    def read_errors():
        errors.append(proc.stderr.read())

    threads = [threading.Thread(target=f, daemon=True) for f in (write, read, read_errors)]
    for thread in threads:
        thread.start()
    try:
        code = proc.wait(timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for thread in threads:
            thread.join(timeout)
        peak_kib = peak.stop()
        server.close()
    return Streamed(code, errors[0] if errors else b"", peak_kib)


@pytest.fixture(scope="module")
def baseline_kib():
    """The peak of a two-line run, the measure of "small" for this program."""
    if not MEASURABLE:
        return None
    server = FakeServer([b"OK\r\n", Delay(0.5, b"OK 01\r\n")])
    r = run_streaming(server, [], [MD5 + b" a\n" + SHA1 + b" b\n"])
    assert (r.code, r.stderr) == (0, b"")
    assert r.peak_kib > 0
    return r.peak_kib


# --- a hostile server --------------------------------------------------------

# 200 lines, answered in a pattern that sends some lines each way.
LINES = numbered(200)
INPUT = input_of(LINES)
ANSWER = bytes(b"01"[(i * 7 // 3) % 2] for i in range(len(LINES)))
REPLY = b"OK " + ANSWER + b"\r\n"
UNKNOWN_OUT = b"".join(l + b"\n" for l, a in zip(LINES, ANSWER) if a == ord("0"))
WIRE = b"Version: 2.0\r\nquery " + b" ".join(l.split()[0] for l in LINES) + b"\r\nBYE\r\n"


def dripped(reply, pause=0.003):
    """The reply one byte per packet."""
    return Pieces(*(reply[i:i + 1] for i in range(len(reply))), pause=pause)


# Splits the line reader must put together. The client waits for data in
# steps of 0.5 s; two pauses last longer than a step.
AWKWARD_ARRIVALS = {
    "every byte dripped": [dripped(b"OK\r\n"), dripped(REPLY)],
    "handshake reply in pieces": [Pieces(b"O", b"K", b"\r", b"\n", pause=0.05), REPLY],
    "handshake CR and LF apart past a wait step": [Pieces(b"OK\r", b"\n", pause=0.8), REPLY],
    "query reply begun in the handshake packet": [b"OK\r\nO", b"K " + ANSWER + b"\r\n"],
    "query reply begun with its CR": [b"OK\r\nOK " + ANSWER + b"\r", b"\n"],
    "split after OK": [b"OK\r\n", Pieces(b"OK", b" " + ANSWER[:77], ANSWER[77:] + b"\r\n")],
    "split after the space": [b"OK\r\n", Pieces(b"OK ", ANSWER + b"\r\n")],
    "answer split past a wait step": [b"OK\r\n", Pieces(REPLY[:50], REPLY[50:], pause=0.8)],
}


@pytest.mark.parametrize("case", AWKWARD_ARRIVALS, ids=list(AWKWARD_ARRIVALS))
def test_reply_arriving_in_awkward_pieces(fake_server, case):
    r = run_against(fake_server(AWKWARD_ARRIVALS[case]), stdin=INPUT)
    assert (r.code, r.stderr) == (0, b"")
    assert r.stdout == text_output(UNKNOWN_OUT)
    assert r.wire == WIRE and r.connections == 1


A_LINE = MD5 + b" first file"
B_LINE = SHA1 + b" second"
TWO = A_LINE + b"\n" + B_LINE + b"\n"
TWO_QUERY = b"Version: 2.0\r\nquery " + MD5 + b" " + SHA1 + b"\r\n"


def cut(text, reset):
    """text, then the connection ended by FIN or RST."""
    return ThenClose(text, pause=0.1, reset=reset)


# The reply is what arrived before the connection ended, whichever way it
# ended, judged like any other. After a close the goodbye line still leaves
# (unread); after a reset it cannot be sent.
# (script, exit code, message, what the server received, -K file, -U file)
LOST_CONNECTIONS = {}
for how, reset in (("closed", False), ("reset", True)):
    LOST_CONNECTIONS.update({
        f"{how} before the handshake reply": (
            [cut(b"", reset)], -2, HANDSHAKE, b"Version: 2.0\r\n", b"", b""),
        f"{how} in the handshake reply": (
            [cut(b"O", reset)], -2, HANDSHAKE, b"Version: 2.0\r\n", b"", b""),
        # The query is sent to a closed connection: the server never reads it.
        f"{how} right after the handshake reply": (
            [cut(b"OK\r\n", reset)], -4, NETWORK, b"Version: 2.0\r\n", b"", b""),
        f"{how} in OK": ([b"OK\r\n", cut(b"O", reset)], -3, BAD_QUERY, TWO_QUERY, b"", b""),
        f"{how} after OK": ([b"OK\r\n", cut(b"OK ", reset)], -6, UNKNOWN, TWO_QUERY, b"", b""),
        f"{how} in the answer": (
            [b"OK\r\n", cut(b"OK 1", reset)], -5, MISMATCH, TWO_QUERY, b"", b""),
    })
LOST_CONNECTIONS.update({
    "closed between CR and LF": ([b"OK\r\n", cut(b"OK 10\r", False)], 0, b"",
                                 TWO_QUERY, A_LINE + b"\n", B_LINE + b"\n"),
    "reset between CR and LF": ([b"OK\r\n", cut(b"OK 10\r", True)], -9, SEND,
                                TWO_QUERY, A_LINE + b"\n", B_LINE + b"\n"),
})


@pytest.mark.parametrize("case", LOST_CONNECTIONS, ids=list(LOST_CONNECTIONS))
def test_connection_lost_before_a_reply_ends(fake_server, tmp_path, case):
    script, code, message, wire, known, unknown = LOST_CONNECTIONS[case]
    known_file, unknown_file = tmp_path / "K", tmp_path / "U"
    r = run_against(fake_server(script), ["-K", str(known_file), "-U", str(unknown_file)],
                    stdin=TWO)
    assert status_of(r.code) == status_of(code)
    assert r.stderr == text_output(message)
    assert r.wire == wire
    assert known_file.read_bytes() == text_output(known)
    assert unknown_file.read_bytes() == text_output(unknown)


@pytest.mark.parametrize("length", [4, 4096, 4096 * 65, 1000 * 1000])
def test_answer_far_longer_than_the_batch(fake_server, tmp_path, length):
    """The second batch (3 lines) gets an answer of length characters: the first
    batch's lines are delivered, none of the second's."""
    lines = numbered(4096 + 3)
    first = ANSWER * 20 + ANSWER[:4096 - 20 * len(ANSWER)]
    assert len(first) == 4096
    server = fake_server([b"OK\r\n", b"OK " + first + b"\r\n", b"OK " + b"1" * length + b"\r\n"])
    known_file, unknown_file = tmp_path / "K", tmp_path / "U"
    r = run_against(server, ["-K", str(known_file), "-U", str(unknown_file)],
                    stdin=input_of(lines))
    assert status_of(r.code) == status_of(-5)
    assert r.stderr == text_output(MISMATCH)
    assert len(queries_on(r.wire)) == 2
    for path, answer in ((known_file, ord("1")), (unknown_file, ord("0"))):
        assert path.read_bytes() == text_output(
            b"".join(l + b"\n" for l, a in zip(lines, first) if a == answer))


ENDLESS_REPLIES = {
    "answer digits after OK": [b"OK\r\n", Endless(b"0" * 65536, start=b"OK ")],
    "text without OK": [b"OK\r\n", Endless(b"9" * 65536)],
    "carriage returns only": [b"OK\r\n", Endless(b"\r" * 65536, start=b"OK 10")],
    "NUL bytes": [b"OK\r\n", Endless(b"\x00" * 65536, start=b"OK 10")],
    "handshake reply": [Endless(b"OK " + b"x" * 65533)],
}


@pytest.mark.parametrize("case", ENDLESS_REPLIES, ids=list(ENDLESS_REPLIES))
def test_endless_reply_line(fake_server, tmp_path, case, baseline_kib):
    """A reply line that never ends is given up after 1 MiB without a line feed."""
    server = fake_server(ENDLESS_REPLIES[case])
    known_file = tmp_path / "K"
    r = run_streaming(server, ["-K", str(known_file)], [TWO])
    assert status_of(r.code) == status_of(-4)
    assert r.stderr == text_output(NETWORK)
    assert known_file.read_bytes() == b""
    # The client stopped reading long before the server's limit.
    assert server.sent_count < 64 * MIB
    if MEASURABLE:
        # 1 MiB of pending text and its string's growth, not what was sent.
        assert r.peak_kib - baseline_kib < 16 * 1024, (r.peak_kib, baseline_kib)


def test_server_that_never_answers(fake_server):
    """The client waits for a reply as long as it takes. Its outputs are
    buffered (64 KiB, then the C library's own), so while it waits only the
    first batch's lines can have come out, and all but the last buffers' worth
    of them have; the lines of the unanswered batch never do."""
    lines = [l + b" " + b"p" * 60 for l in numbered(4096 + 10)]
    first_out = text_output(input_of(lines[:4096]))
    server = fake_server([b"OK\r\n", answer_by(lambda h: False), Silent])
    proc = start_against(server)
    out = bytearray()

    def read():
        while chunk := proc.stdout.read1(PIPE_PIECE):
            out.extend(chunk)

    def write():
        with proc.stdin:
            proc.stdin.write(input_of(lines))

    threads = [threading.Thread(target=f, daemon=True) for f in (read, write)]
    for thread in threads:
        thread.start()
    try:
        deadline = time.monotonic() + TIMEOUT
        while len(queries_on(bytes(server.received))) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(queries_on(bytes(server.received))) == 2
        time.sleep(3)
        assert proc.poll() is None, "the client gave up waiting"
        seen = bytes(out)
        wire = bytes(server.received)
    finally:
        proc.kill()
        proc.wait()
        for thread in threads:
            thread.join(TIMEOUT)
        err = proc.stderr.read()
        proc.stderr.close()
        server.close()
    assert [len(q.split(b" ")) - 1 for q in queries_on(wire)] == [4096, 10]
    assert not wire.endswith(b"BYE\r\n")
    assert first_out.startswith(seen)
    assert len(seen) >= len(first_out) - 128 * 1024, (len(seen), len(first_out))
    assert err == b""


# --- hostile input -----------------------------------------------------------

HEX = frozenset(b"0123456789abcdefABCDEF")


def accepted_lines(data):
    """The README's input rules, for input without a byte-order mark: (line as
    written, hash) for every line that is looked up, in input order. A NUL
    byte ends the input before the line that holds it (and the run fails)."""
    if b"\x00" in data:
        data = data[:data.rfind(b"\n", 0, data.index(b"\x00")) + 1]
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()  # the last line feed ends a line and starts none
    accepted = []
    for line in lines:
        text = line.replace(b"\r", b"")
        word = (text[1:] if text.startswith(b"\\") else text).split(b" ", 1)[0]
        if len(word) in (32, 40, 64) and HEX.issuperset(word):
            accepted.append((text, word))
    return accepted


def hostile_bytes(seed, count=20000, nul_at=None):
    """Lines that are mostly almost md5sum output, with noise of every byte
    value but NUL (which ends the input); with nul_at, one NUL in the name of
    the line of that number."""
    rng = random.Random(seed)
    parts = [b"input of seed %d\n" % seed]  # no byte-order mark can start it
    for number in range(count):
        if number == nul_at:
            parts.append(MD5 + b"  na\x00me\n")
            continue
        if rng.random() < 0.2:
            parts.append(rng.randbytes(rng.randrange(120)).replace(b"\x00", b"\x01"))
            continue
        digits = rng.randbytes(32).hex().encode()[:rng.choice((31, 32, 33, 39, 40, 41, 63, 64, 65))]
        if rng.random() < 0.3:
            digits = digits.upper()
        if rng.random() < 0.2:
            spot = rng.randrange(len(digits))
            digits = digits[:spot] + rng.randbytes(1) + digits[spot + 1:]
        prefix = rng.choice((b"", b"", b"", b"\\", b"\\\\", b" ", b"\r", b"\x01", b"\r\\"))
        gap = rng.choice((b" ", b"  ", b"", b"\t", b"x", b" \x01", b"\r ", b"\x01"))
        name = rng.randbytes(rng.randrange(30)) if rng.random() < 0.3 else b"name"
        end = rng.choice((b"\n", b"\r\n", b"\r\r\n", b"\x01\n", b"\n\r", b"\r", b""))
        parts.append((prefix + digits + gap + name + end).replace(b"\x00", b"\x01"))
    return b"".join(parts)


def is_known(hash_):
    return hash_[-1:] in b"02468aceACE"


# (seed, the number of the line that holds a NUL, or None). About one line in
# twenty is looked up: the NUL comes after two batches.
@pytest.mark.parametrize("seed,nul_at", [(1, None), (2, None), (3, None), (4, 100000)])
def test_random_binary_input(fake_server, tmp_path, seed, nul_at):
    data = hostile_bytes(seed, 20000 if nul_at is None else nul_at + 1000, nul_at)
    expected = accepted_lines(data)
    assert len(expected) > (1000 if nul_at is None else 4096)  # the generator is checked here
    known_file, unknown_file = tmp_path / "K", tmp_path / "U"
    batches = [expected[i:i + 4096] for i in range(0, len(expected), 4096)]
    server = fake_server([b"OK\r\n"] + [answer_by(is_known)] * len(batches))
    r = run_against(server, ["-K", str(known_file), "-U", str(unknown_file)], stdin=data)
    if nul_at is None:
        assert (r.code, r.stderr, r.stdout) == (0, b"", b"")
    else:
        assert (status_of(r.code), r.stderr, r.stdout) == (status_of(-10), text_output(NUL_INPUT), b"")
    assert queries_on(r.wire) == [b"query " + b" ".join(h for _, h in b) for b in batches]
    assert known_file.read_bytes() == text_output(
        b"".join(t + b"\n" for t, h in expected if is_known(h)))
    assert unknown_file.read_bytes() == text_output(
        b"".join(t + b"\n" for t, h in expected if not is_known(h)))


# (input, hashes looked up, lines written)
LINE_ENDS = {
    "CR LF, then LF": (MD5 + b" a\r\n" + SHA1 + b" b\n", [MD5, SHA1], [MD5 + b" a", SHA1 + b" b"]),
    "a lone CR ends no line": (MD5 + b" a\r" + SHA1 + b" b\n", [MD5], [MD5 + b" a" + SHA1 + b" b"]),
    "CR before the next hash": (MD5 + b" a\n\r" + SHA1 + b" b\n", [MD5, SHA1],
                                [MD5 + b" a", SHA1 + b" b"]),
    "CRs around the line feed": (MD5 + b" a\r\r\n\r\r" + SHA1 + b" b\r", [MD5, SHA1],
                                 [MD5 + b" a", SHA1 + b" b"]),
    # A NUL ends the input before its line, and the run fails.
    "NUL before the line feed": (MD5 + b" a\x00\n" + SHA1 + b" b\x00\r\n", [], []),
    "CR NUL LF": (MD5 + b" a\r\x00\n" + SHA1 + b" b\x00\r", [], []),
    "NUL after the line feed": (MD5 + b" a\n\x00" + SHA1 + b" b\n" + SHA256 + b"\n", [MD5],
                                [MD5 + b" a"]),
    "NUL before a lone CR": (MD5 + b" a\x00\r" + SHA1 + b"\n", [], []),
    "empty lines of every kind": (b"\r\n\x00\n\r\r\n\n" + MD5 + b" a\n\r\n\x00", [], []),
    "empty lines of every kind, no NUL": (b"\r\n\n\r\r\n\n" + MD5 + b" a\n\r\n\r", [MD5],
                                          [MD5 + b" a"]),
    "last line ends in CR": (MD5 + b" a\n" + SHA256 + b" b\r", [MD5, SHA256],
                             [MD5 + b" a", SHA256 + b" b"]),
    "last line ends in NUL": (MD5 + b" a\n" + SHA256 + b" b\x00", [MD5], [MD5 + b" a"]),
}


@pytest.mark.parametrize("case", LINE_ENDS, ids=list(LINE_ENDS))
def test_mixed_line_ends(fake_server, case):
    data, hashes, written = LINE_ENDS[case]
    assert [h for _, h in accepted_lines(data)] == hashes  # the model agrees
    r = run_against(fake_server([b"OK\r\n", answer_by(lambda h: False)]), stdin=data)
    if b"\x00" in data:
        assert (status_of(r.code), r.stderr) == (status_of(-10), text_output(NUL_INPUT))
    else:
        assert (r.code, r.stderr) == (0, b"")
    # No connection at all when the NUL comes before any hash line.
    assert r.wire == (b"Version: 2.0\r\nquery " + b" ".join(hashes) + b"\r\nBYE\r\n"
                      if hashes else b"")
    assert r.stdout == text_output(input_of(written))


HUGE = 200 * 1000 * 1000
PIECE = 1000 * 1000
AFTER = SHA1 + b" after"


def huge_line_input(kind):
    """A 200 MB line (a hash line with a long name, or text that is none), then
    one short hash line, in 1 MB pieces."""
    first = MD5 + b" " if kind == "hash line" else b""
    fill = b"n" if kind == "hash line" else b"x"
    yield first + fill * (PIECE - len(first))
    block = fill * PIECE
    for _ in range(HUGE // PIECE - 1):
        yield block
    yield b"\n" + AFTER + b"\n"


def huge_line_output(kind):
    if kind == "hash line":
        for piece in huge_line_input(kind):
            yield text_output(piece)
    else:
        yield text_output(AFTER + b"\n")


@dataclass
class HugeRun:
    result: Streamed
    wire: bytes
    digest: str
    size: int


_huge_runs = {}


def huge_line_run(kind):
    """One run per kind, shared by the tests that look at it."""
    if kind not in _huge_runs:
        digest, size = hashlib.sha256(), [0]

        def consume(chunk):
            digest.update(chunk)
            size[0] += len(chunk)

        server = FakeServer([b"OK\r\n", answer_by(lambda h: False)])
        r = run_streaming(server, [], huge_line_input(kind), consume)
        _huge_runs[kind] = HugeRun(r, bytes(server.received), digest.hexdigest(), size[0])
    return _huge_runs[kind]


@pytest.mark.parametrize("kind", ["hash line", "other line"])
def test_one_huge_line_is_read_whole(kind):
    run = huge_line_run(kind)
    assert (run.result.code, run.result.stderr) == (0, b"")
    hashes = [MD5, SHA1] if kind == "hash line" else [SHA1]
    assert run.wire == b"Version: 2.0\r\nquery " + b" ".join(hashes) + b"\r\nBYE\r\n"
    expected, size = hashlib.sha256(), 0
    for piece in huge_line_output(kind):
        expected.update(piece)
        size += len(piece)
    assert (run.size, run.digest) == (size, expected.hexdigest())


@memory_measured
@pytest.mark.parametrize("kind", [
    "hash line",
    "other line",
])
def test_one_huge_line_memory(kind, baseline_kib):
    """The line is held once while it is read, and a hash line once more in its
    batch; growing the read buffer may cost half a line more, no more."""
    peak_kib = huge_line_run(kind).result.peak_kib
    copies = 2 if kind == "hash line" else 1
    assert (peak_kib - baseline_kib) * 1024 < (copies + 0.5) * HUGE, (peak_kib, baseline_kib)


def many_lines_block():
    """1000 input lines of every accepted kind, and the same lines as written."""
    lines = []
    for i in range(1000):
        n = i * 2654435761
        if i % 10 < 7:
            lines.append(b"%032x  /evidence/dir/file_%d" % (n % 2 ** 128, i))
        elif i % 10 == 7:
            lines.append(b"%040x *f%d" % (n, i))
        elif i % 10 == 8:
            lines.append(b"\\%064X  back\\\\slash%d" % (n, i))
        else:
            lines.append(b"%032x\r" % n)
    return (input_of(lines),
            text_output(b"".join(l.replace(b"\r", b"") + b"\n" for l in lines)), len(lines))


class RepeatsOf:
    """Checks a stream, piece by piece, against one block repeated."""

    def __init__(self, block):
        self.block = block
        self.tiled = block * (PIPE_PIECE // len(block) + 2)
        self.size = 0
        self.first_difference = None

    def __call__(self, chunk):
        if self.first_difference is None:
            start = self.size % len(self.block)
            expected = self.tiled[start:start + len(chunk)]
            if chunk != expected:
                self.first_difference = self.size + next(
                    i for i in range(len(chunk)) if chunk[i:i + 1] != expected[i:i + 1])
        self.size += len(chunk)


class CountingAnswer:
    """Answers every query with all hashes unknown, keeping only the batch sizes."""

    def __init__(self):
        self.sizes = []

    def __call__(self, line):
        if not line.startswith(b"query "):
            return b"NOT SUPPORTED\r\n"
        self.sizes.append(line.count(b" "))
        return b"OK " + b"0" * self.sizes[-1] + b"\r\n"


def run_many_lines(blocks):
    block_in, block_out, per_block = many_lines_block()
    answer = CountingAnswer()
    server = FakeServer([b"OK\r\n", Forever(answer)], record=False)
    check = RepeatsOf(block_out)
    r = run_streaming(server, [], (block_in for _ in range(blocks)), check, timeout=300)
    assert (r.code, r.stderr) == (0, b"")
    lines = blocks * per_block
    assert answer.sizes == [4096] * (lines // 4096) + ([lines % 4096] if lines % 4096 else [])
    assert check.first_difference is None
    assert check.size == blocks * len(block_out)
    return r.peak_kib


def test_ten_million_lines_in_constant_memory():
    small_peak = run_many_lines(100)
    peak = run_many_lines(10000)
    if MEASURABLE:
        # The same buffers serve every batch: 100 times the lines, no more memory.
        assert peak - small_peak < 4 * 1024, (peak, small_peak)


# --- outputs that fail -------------------------------------------------------

WRITE_STDOUT = b"Error: couldn't write to standard output.\n"
ALL_UNKNOWN = b"0" * 4096
MOSTLY_KNOWN = bytes(b"01"[i % 500 != 0] for i in range(4096))
MOSTLY_UNKNOWN = bytes(b"10"[i % 500 != 0] for i in range(4096))

ALL_KNOWN = b"1" * 4096

# Each batch is written out as soon as it is answered, so a write that fails
# stops the run right after its batch (-10); the next query may have gone out
# while it was being written, but nothing of that batch is written.
# A failure in the last batch is reported even when the goodbye then fails
# too, which keeps its own code, and after a NUL that ended the input. The
# other output still gets its lines.
# (outputs on the full device, answer to the first batch of 4096, reply to
#  the second batch of 2, exit code, message before the lost outputs', queries
#  sent up to the batch that failed, what follows the 4096 + 2 lines in the input)
FULL_OUTPUTS = {
    "-U, every line of the first batch": (["U"], ALL_UNKNOWN, b"OK 00\r\n", -10, b"", 1, b""),
    "-U, a few lines of the first batch": (["U"], MOSTLY_KNOWN, b"OK 00\r\n", -10, b"", 1, b""),
    # Both names lead to the one device: one stream, one message, under -K's name.
    "-K and -U, one device for both": (["K", "U"], MOSTLY_KNOWN, b"OK 01\r\n", -10, b"", 1,
                                       b""),
    "-U, only the last batch": (["U"], ALL_KNOWN, b"OK 00\r\n", -10, b"", 2, b""),
    "-K, the last batch, then a failed goodbye": (["K"], ALL_UNKNOWN, cut(b"OK 11\r", True),
                                                  -9, SEND, 2, b""),
    "standard output, a few lines of the first batch": (["stdout"], MOSTLY_KNOWN,
                                                        b"OK 101\r\n", -10, b"", 1, b""),
    # The lost write of an earlier batch ends the run before the NUL is met.
    "-U, the first batch, then a NUL": (["U"], MOSTLY_KNOWN, b"OK 00\r\n", -10, b"", 1,
                                        b"\x00\n"),
    "-U, only the last batch, then a NUL": (["U"], ALL_KNOWN, b"OK 00\r\n", -10, NUL_INPUT, 2,
                                            b"\x00\n"),
}


@no_full_device
@pytest.mark.parametrize("case", FULL_OUTPUTS, ids=list(FULL_OUTPUTS))
def test_outputs_on_a_full_device(fake_server, tmp_path, case):
    full, first, second, code, message, queries, after = FULL_OUTPUTS[case]
    lines = numbered(4096 + 2)
    args, kept = [], {}
    if full != ["stdout"]:
        for option in "KU":
            path = tmp_path / option
            if option in full:
                path.symlink_to("/dev/full")  # a name of its own in the message
            else:
                kept[option] = path
            args += ["-" + option, str(path)]
    server = fake_server([b"OK\r\n", b"OK " + first + b"\r\n", second])
    with open("/dev/full" if full == ["stdout"] else os.devnull, "wb") as stdout:
        proc = subprocess.run(COMMAND + server_args(server.port) + args,
                              input=input_of(lines) + after, stdout=stdout,
                              stderr=subprocess.PIPE, timeout=TIMEOUT)
    server.close()
    if full == ["stdout"]:
        lost = WRITE_STDOUT
    else:
        lost = b"Error: couldn't write to %s.\n" % os.fsencode(tmp_path / full[0])
    assert status_of(proc.returncode) == status_of(code)
    assert proc.stderr == text_output(message + lost)
    # The one query after the failed batch that may have been sent meanwhile.
    assert queries <= len(queries_on(bytes(server.received))) <= min(queries + 1, 2)
    for option, path in kept.items():
        # The second batch adds nothing to a kept file in any of the cases.
        answer = b"1" if option == "K" else b"0"
        assert path.read_bytes() == text_output(
            b"".join(l + b"\n" for l, a in zip(lines, first) if bytes([a]) == answer))


# The next batch is sent while a batch is written out. When that write
# fails, the run ends right after the failed batch all the same: the next
# batch's slow answer is not awaited, its refusal not reported, and nothing
# of it is written. -K fails in the first batch (every sixteenth line is
# known), while -U gets that batch whole.
NEXT_BATCH_ANSWERS = {
    "a slow answer": Delay(30, answer_by(lambda h: h.endswith(b"7"))),
    "a refused query": b"NOT OK\r\n",
}


@no_full_device
@pytest.mark.parametrize("case", NEXT_BATCH_ANSWERS, ids=list(NEXT_BATCH_ANSWERS))
def test_write_failure_while_the_next_batch_is_sent(fake_server, tmp_path, case):
    lines = numbered(3 * 4096)
    known, unknown = tmp_path / "K", tmp_path / "U"
    known.symlink_to("/dev/full")
    server = fake_server([b"OK\r\n", answer_by(lambda h: h.endswith(b"7")), NEXT_BATCH_ANSWERS[case],
                          answer_by(lambda h: False)])
    started = time.monotonic()
    proc = subprocess.run(COMMAND + server_args(server.port) + ["-K", str(known), "-U", str(unknown)],
                          input=input_of(lines), capture_output=True, timeout=TIMEOUT)
    took = time.monotonic() - started
    server.close()
    assert status_of(proc.returncode) == status_of(-10)
    assert proc.stderr == text_output(b"Error: couldn't write to %s.\n" % os.fsencode(known))
    assert unknown.read_bytes() == text_output(
        b"".join(l + b"\n" for l in lines[:4096] if not l.split(b" ")[0].endswith(b"7")))
    assert 1 <= len(queries_on(bytes(server.received))) <= 2
    assert not bytes(server.received).endswith(b"BYE\r\n")
    assert took < 20, "the run waited for the next batch's answer"


@pytest.mark.parametrize("reader", ["head -n 1", "closed at once"])
def test_downstream_pipe_closed(fake_server, reader):
    """A reader that goes away ends the run without a hang. A POSIX program is
    ended by SIGPIPE, quietly, the usual Unix way; on Windows the write fails
    and is reported like any lost output."""
    lines = numbered(3 * 4096)
    server = fake_server([b"OK\r\n"] + [answer_by(lambda h: False)] * 3)
    head = None
    if reader == "closed at once":
        read_end, write_end = os.pipe()
        os.close(read_end)
    else:
        head = subprocess.Popen(["head", "-n", "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        write_end = head.stdin.fileno()
    try:
        proc = subprocess.run(COMMAND + server_args(server.port),
                              input=input_of(lines), stdout=write_end,
                              stderr=subprocess.PIPE, timeout=TIMEOUT)
    finally:
        if head is None:
            os.close(write_end)
        else:
            head.stdin.close()
            first = head.stdout.read()
            head.stdout.close()
            head.wait(TIMEOUT)
        server.close()
    if head is not None:
        assert head.returncode == 0
        assert first == text_output(lines[0] + b"\n")
    if WINDOWS_TARGET:
        assert status_of(proc.returncode) == status_of(-10)
        assert proc.stderr == text_output(WRITE_STDOUT)
    else:
        assert proc.returncode == -signal.SIGPIPE
        assert proc.stderr == b""
