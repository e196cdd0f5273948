"""The log lines server/README.md documents are the lines the server writes:
the table's lines, read as patterns, against the logs of runs that provoke
them; and no line of those logs goes undocumented."""

import os
import re
import resource
import signal
import socket
import sqlite3
import threading
import time
import zipfile
from pathlib import Path

import pytest

from server_harness import (KNOWN, MAX_LINE, REPLY_TIMEOUT, SANITIZED, DeafManager, MemInfoFeed, Server, fake_root,
                            run_server, sha256, write_hash_file)

README = Path(__file__).resolve().parents[3] / "server" / "README.md"
M1, M2 = KNOWN["md5"]
SLOW = 3 if SANITIZED else 1

# Words in a documented line that stand for what the server fills in; its
# numbers are examples, any number goes.
PLACEHOLDERS = {"FILE", "LINE", "REASON", "ADDRESS", "PORT", "ARCHIVE", "MEMBER", "FOLDER"}
# Lines no test can bring about on demand: running out of descriptors or
# memory under the server's own cap, a file or database so large that its
# load takes two seconds, a set large enough to be sorted with a line of its
# own, the cap reached again a minute after its first line, io_uring
# refused, and a failure inside a loop (the unit tests provoke those:
# serving_loop_test.cpp and server_test.cpp).
NOT_PROVOKED = {
    "error: cannot serve ADDRESS:PORT: REASON",
    "error: serving loop failed: REASON",
    "error: cannot accept a connection: REASON; pausing new connections",
    "error: cannot set up a connection: REASON",
    "hashsift-server: out of memory",
    "loading FILE: 12.5M rows, 40% of 539 MB, 3.10M rows/s",
    "loading FILE: 12.5M rows, about 40% of 31.0M rows, 3.10M rows/s",
    "sorting 12000000 hashes on all cores",
    "connection cap of 1024 reached; new connections wait until one closes (200 times since the last line)",
    "warning: cannot tell the service manager that the server is ready: REASON",
    # io_uring is refused only by a system-call filter or a sysctl of the
    # whole machine.
    "warning: io_uring cannot be used (REASON): blocks of FILE that are not in the page cache are read one at a time",
}


def documented_lines():
    """The first code span of each row of the README's log table."""
    text = README.read_text()
    table = text[text.index("What each log line means"):]
    table = table[:table.index("\n## ")]
    lines = []
    for row in table.splitlines():
        found = re.match(r"^\| `([^`]+)`", row)
        if found:
            lines.append(found.group(1))
    return lines


def pattern_of(line):
    """A documented line as a regular expression over a whole log line."""
    parts = []
    for token in re.split(r"(\.\.\.|\b[A-Z]+\b|[0-9]+(?:\.[0-9]+)?)", line):
        if token == "...":
            parts.append(".*")
        elif token in PLACEHOLDERS:
            parts.append(".+?")
        elif re.fullmatch(r"[0-9]+(?:\.[0-9]+)?", token):
            parts.append(r"[0-9]+(?:\.[0-9]+)?")
        else:
            parts.append(re.escape(token))
    return re.compile("^" + "".join(parts) + "$")


def feed_slowly(path, lines, seconds):
    """Writes lines into a named pipe over `seconds`, once a reader opens it."""
    def write():
        with open(path, "w") as fifo:
            for i, line in enumerate(lines):
                fifo.write(line + "\n")
                if i % 1000 == 0:
                    fifo.flush()
                    time.sleep(seconds * 1000 / len(lines))
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    return writer


def limit_open_files(count):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    """The log lines of runs that, together, provoke every line the table
    documents but those in NOT_PROVOKED."""
    folder = tmp_path_factory.mktemp("logs")
    collected = []

    # A load with rejected lines, then connections of every kind of ending.
    junk = [f"junk line {i}" for i in range(15)]
    known = write_hash_file(folder / "known.sums", [M1, M2] + junk)
    with Server([known], ["-A", "127.0.0.0/8", "-c", "1", "-q", "SELECT md5 FROM t"]) as server:
        with server.connect() as client:
            client.send("query " + "0" * MAX_LINE + "\r\n")
            assert client.is_closed()
        first = server.connect()
        assert first.request(f"query {M1}\r\n") == b"OK 1\r\n"
        waiting = server.connect(timeout=1)
        waiting.send("Version: 2.0\r\n")
        server.wait_for_log(r"^connection cap of 1 reached")
        first.send("BYE\r\n")
        first.close()
        waiting.sock.settimeout(REPLY_TIMEOUT)
        assert waiting.line() == b"OK\r\n"
        waiting.close()
        server.stop(signal.SIGINT)
    collected += server.log

    # Refused peers: more than ten in one second.
    with Server([known], ["-A", "10.0.0.0/8"]) as server:
        for _ in range(15):
            with server.connect() as client:
                assert client.is_closed()
        server.wait_for_log(r"more refused connections not logged$")
        server.stop()
    collected += server.log

    # Clients asking for a kind the set holds none of: more than ten in one second.
    with Server([known]) as server:
        for _ in range(15):
            with server.connect() as client:
                assert client.request(f"query {sha256(os.urandom(8))}\r\n") == b"OK 0\r\n"
        server.wait_for_log(r"more such lines not logged$")
        server.stop()
    collected += server.log

    # A load from a named pipe that comes slowly (the progress line), after
    # a wait for its writer; then reloads: one that waits while more are
    # asked for, one that fails, and one abandoned by the stop.
    fifo = folder / "known.fifo"
    os.mkfifo(fifo)
    lines = [os.urandom(16).hex() for _ in range(60_000)]
    with Server([fifo], listening=False) as server:
        server.wait_for_log(r"^waiting for a writer on ")
        feed_slowly(fifo, lines, 3 * SLOW)
        server.wait_until_listening(60 * SLOW)
        server.send_signal(signal.SIGHUP)
        server.wait_for_log(r"^reloading on SIGHUP$")
        for _ in range(3):
            server.send_signal(signal.SIGHUP)
            time.sleep(0.05)
        feed_slowly(fifo, lines[:10], 0)
        server.wait_for_log(r"more reload requests came while it ran$", timeout=60 * SLOW)
        feed_slowly(fifo, [], 0)  # the reload that follows reads nothing: refused
        server.wait_for_log(r"^reload failed", timeout=60 * SLOW)
        server.send_signal(signal.SIGHUP)
        server.wait_for_log(r"^reloading on SIGHUP$", since=len(server.log) - 1)
        time.sleep(0.3)
        server.stop()
    collected += server.log

    # An index of five sources, served as it lies, with -q and nothing to use it.
    parts = [os.urandom(16).hex() for _ in range(5)]
    sources = [write_hash_file(folder / f"part{i}.sums", [part]) for i, part in enumerate(parts)]
    index = folder / "parts.idx"
    code, _, err = run_server(["-o", str(index), *map(str, sources)])
    assert code == 0, err
    collected += [line.split(" ", 1)[1] for line in err.splitlines()]
    with Server([index], ["-q", "SELECT md5 FROM t"]) as server:
        server.stop()
    collected += server.log
    # The same index served from disk, its first block damaged meanwhile.
    with Server([index], ["--from-disk"]) as server:
        with open(index, "r+b") as f:
            f.seek(4096 + 10)
            byte = f.read(1)
            f.seek(4096 + 10)
            f.write(bytes([byte[0] ^ 1]))
        with server.connect() as client:
            assert client.request("query " + " ".join(parts) + "\r\n") == b"NOT OK\r\n"
        server.wait_for_log(r"^error: index .* does not match its checksum")
        server.stop()
    collected += server.log
    with open(index, "r+b") as f:  # mended, for the cases below
        f.seek(4096 + 10)
        f.write(byte)

    # Claims of memory, with what the process may claim read from fake
    # files: an index that does not fit, a set whose layout does not, one
    # that leaves no room for a reload; and -o within -M.
    root = fake_root(folder / "fake", 50 * 1024)
    _, _, err = run_server(["-p", "0", "--memory-root", str(root), str(index)])
    collected += [line.split(" ", 1)[1] for line in err.splitlines()]
    many = write_hash_file(folder / "many.sums", [os.urandom(16).hex() for _ in range(450_000)])
    with MemInfoFeed(folder / "feed", [1024 * 1024, 66 * 1024]) as feed:
        with feed.start([many], ["-c", "1"]) as server:
            server.finish()
    collected += server.log
    with MemInfoFeed(folder / "feed2", [1024 * 1024, 64 * 1024]) as feed:
        with feed.start([index], ["-c", "1"]) as server:
            server.wait_until_listening()
            server.stop()
    collected += server.log
    code, _, err = run_server(["-o", str(folder / "many.idx"), "-M", "8M", str(many)], timeout=120)
    assert code == 0, err
    collected += [line.split(" ", 1)[1] for line in err.splitlines()]

    # A database without a hash column, databases of one and of two virtual
    # tables, an empty set, and one too few descriptors for the loops asked
    # for and the cap.
    database = folder / "other.db"
    with sqlite3.connect(database) as connection:
        connection.execute("CREATE TABLE t (name TEXT)")
        connection.execute("CREATE VIRTUAL TABLE docs USING fts5(md5)")
    several = folder / "several.db"
    with sqlite3.connect(several) as connection:
        for name in ("a", "b"):
            connection.execute(f"CREATE VIRTUAL TABLE {name} USING fts5(md5)")
    empty = write_hash_file(folder / "empty.sums", [])
    with Server([database, several, empty], ["-L", "64", "-c", "1000"],
                preexec_fn=limit_open_files(64)) as server:
        server.stop()
    collected += server.log

    # Too few descriptors to serve at all.
    with Server([known], preexec_fn=limit_open_files(12), listening=False) as refused:
        assert refused.finish() == 1
    collected += refused.log
    # An archive: a member passed over, a database in it copied to be read.
    archive = folder / "set.zip"
    with zipfile.ZipFile(archive, "w") as members:
        members.writestr("docs/", "")
        members.write(known, "known.sums")
        members.write(database, "other.db")
    with Server([archive], env={"TMPDIR": str(folder)}) as server:
        server.stop()
    collected += server.log

    # A notification socket that cannot be used.
    with Server([known], env={"NOTIFY_SOCKET": "relative/socket"}) as server:
        server.stop()
    collected += server.log
    # A manager whose queue is full: it takes no more messages.
    with DeafManager(f"@hashsift-deaf-{os.getpid()}", full=True) as deaf:
        with Server([known], env=deaf.env) as server:
            server.stop()
    collected += server.log

    # Start-ups that fail, and -o stopped while it loads.
    for args in (["-p", "0", str(folder / "missing.sums")], ["-o", str(folder), str(known)]):
        _, _, err = run_server(args)
        collected += [line.split(" ", 1)[1] for line in err.splitlines()]
    with Server([known]) as taken:
        _, _, err = run_server(["-p", str(taken.port), "-a", taken.host, str(known)])
        collected += [line.split(" ", 1)[1] for line in err.splitlines()]
    slow = folder / "slow.fifo"
    os.mkfifo(slow)
    with Server([slow], ["-o", str(folder / "slow.idx")], listening=False) as compiling:
        compiling.wait_for_log(r"^waiting for a writer on ")
        compiling.stop()
    collected += compiling.log
    return collected


def test_every_documented_line_is_written_as_documented(logs):
    documented = documented_lines()
    assert len(documented) > 30
    missing = [line for line in documented
               if line not in NOT_PROVOKED and not any(pattern_of(line).match(got) for got in logs)]
    assert missing == [], "documented, but no run wrote them so:\n" + "\n".join(missing)


def test_every_line_written_is_documented(logs):
    patterns = [pattern_of(line) for line in documented_lines()]
    undocumented = sorted({got for got in logs if not any(p.match(got) for p in patterns)})
    assert undocumented == [], "written, but not in server/README.md:\n" + "\n".join(undocumented)


def test_an_index_of_many_sources_tells_how_many_it_leaves_out(tmp_path):
    # The index keeps the names of its first sources only (about 16 KiB of
    # them) and counts the rest; the log counts both.
    count = 980
    sources = []
    for i in range(count):
        path = tmp_path / f"a-source-with-a-rather-long-name-{i:04d}.sums"
        path.write_text(os.urandom(16).hex() + "\n")
        sources.append(str(path))
    index = tmp_path / "many.idx"
    code, _, err = run_server(["-o", str(index), *sources])
    assert code == 0, err
    with Server([index]) as server:
        shown = server.wait_for_log(r"^  \.\.\. and \d+ more sources$")
        listed = [line for line in server.log if line.startswith("  hash list ")]
        server.stop()
    assert len(listed) == 3
    assert shown == f"  ... and {count - 3} more sources"
