"""The server in service: the connection cap, who may connect, reloading on
SIGHUP (also under load) and the time stamps of its log."""

import os
import random
import re
import resource
import signal
import socket
import sqlite3
import statistics
import threading
import time
from datetime import datetime, timedelta, timezone

import pytest

from server_harness import (KNOWN, REPLY_TIMEOUT, SANITIZED, UNKNOWN, Server,
                            ipv6_loopback_available, reload_now, run_server, sha256,
                            write_hash_file)

M1, M2 = KNOWN["md5"]
MU = UNKNOWN["md5"]
SLOW = 3 if SANITIZED else 1


# --- The connection cap -------------------------------------------------------

def test_connection_beyond_the_cap_waits_then_is_served(known_file):
    with Server([known_file], ["-c", "2"]) as server:
        first, second = server.connect(), server.connect()
        for client in (first, second):
            assert client.request("Version: 2.0\r\n") == b"OK\r\n"
        waiting = server.connect(timeout=1)
        waiting.send(f"query {M1}\r\n")
        with pytest.raises(socket.timeout):
            waiting.line()
        server.wait_for_log(r"^connection cap of 2 reached; new connections wait until one closes$")
        assert second.request("STATUS\r\n").split()[3] == b"2"

        first.send("BYE\r\n")
        first.close()
        waiting.sock.settimeout(REPLY_TIMEOUT)
        assert waiting.line() == b"OK 1\r\n"
        assert waiting.request("STATUS\r\n").split()[3] == b"2"
        port = waiting.local_port()
        waiting.send("BYE\r\n")
        server.wait_for_log(rf"^peer 127\.0\.0\.1:{port} closed \(bye\): 1 queries")
        # Waiting is all it did: it was never accepted and dropped.
        assert sum(f":{port} closed" in line for line in server.log) == 1
        second.close()


def test_a_close_on_any_loop_admits_the_waiting_connection_at_once(known_file):
    # Four loops: the connections sit on different ones, and the close of
    # either admits the third, which is answered within a second of it.
    with Server([known_file], ["-c", "2", "-L", "4"]) as server:
        first, second = server.connect(), server.connect()
        for client in (first, second):
            assert client.request("Version: 2.0\r\n") == b"OK\r\n"
        waiting = server.connect(timeout=1)
        waiting.send(f"query {M1}\r\n")
        with pytest.raises(socket.timeout):
            waiting.line()
        second.close()
        closed = time.monotonic()
        waiting.sock.settimeout(REPLY_TIMEOUT)
        assert waiting.line() == b"OK 1\r\n"
        assert time.monotonic() - closed < 1 * SLOW
        waiting.close()
        first.close()


def test_the_cap_line_comes_once_a_minute_at_most(known_file):
    cycles = 200
    with Server([known_file], ["-c", "5"]) as server:
        held = [server.connect() for _ in range(5)]
        for client in held:
            assert client.request("Version: 2.0\r\n") == b"OK\r\n"
        # Each cycle: one more waits at the cap, one held closes, the waiting
        # one is served; the cap is reached again every time.
        for _ in range(cycles):
            waiting = server.connect()
            waiting.send("Version: 2.0\r\n")
            held.pop(0).close()
            assert waiting.line() == b"OK\r\n"
            held.append(waiting)
        for client in held:
            client.close()
        assert server.stop() == 0
    lines = [line for line in server.log if line.startswith("connection cap of 5 reached")]
    assert lines == ["connection cap of 5 reached; new connections wait until one closes"]
    assert sum(" closed (" in line for line in server.log) == 5 + cycles


def limit_open_files(count):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))


def test_cap_follows_the_open_file_limit(known_file):
    # 64 descriptors, 32 of them kept for the server's own use.
    with Server([known_file], ["-c", "1000"], preexec_fn=limit_open_files(64)) as server:
        server.wait_for_log(r"^connection cap lowered from 1000 to 32 by the limit of 64 open files$")
        clients = [server.connect() for _ in range(32)]
        for client in clients:
            assert client.request("Version: 2.0\r\n") == b"OK\r\n"
        waiting = server.connect(timeout=1)
        waiting.send("Version: 2.0\r\n")
        with pytest.raises(socket.timeout):
            waiting.line()
        clients.pop().close()
        waiting.sock.settimeout(REPLY_TIMEOUT)
        assert waiting.line() == b"OK\r\n"
        assert not any("cannot accept" in line for line in server.log)
        for client in clients + [waiting]:
            client.close()


LEAST_DESCRIPTORS = 19
TOO_FEW_DESCRIPTORS = (
    "hashsift-server: the open-file limit of {} is too low to serve: the server needs at least 19 "
    "(for itself, a reload, one serving loop and one client); raise it (ulimit -n, or LimitNOFILE= "
    "for the service)")


@pytest.mark.parametrize("limit", range(8, 31))
def test_a_low_open_file_limit_serves_a_client_and_a_reload_or_is_refused_at_start(tmp_path, limit):
    # Below what serving needs, the start is refused before the load, with
    # the figure; from there on one client is served, STATUS answered and a
    # reload done, whatever the loops and the cap were lowered to.
    path = write_hash_file(tmp_path / "known.md5", [M1])
    server = Server([path], ["-L", "15"], preexec_fn=limit_open_files(limit), listening=False)
    if limit < LEAST_DESCRIPTORS:
        assert server.finish() == 1
        assert server.log == [TOO_FEW_DESCRIPTORS.format(limit)]
        return
    with server:
        server.wait_until_listening()
        with server.connect() as client:
            assert client.request("Version: 2.0\r\n") == b"OK\r\n"
            assert client.request(f"query {M1} {M2}\r\n") == b"OK 10\r\n"
            assert client.request("STATUS\r\n").split()[:4] == [b"OK", b"1", b"MD5", b"1"]
            write_hash_file(path, [M2])
            line = reloaded(server, reload_now(server))
            assert line.startswith("reload done in "), server.log_text()
            assert client.request(f"query {M1} {M2}\r\n") == b"OK 01\r\n"
        assert server.stop() == 0
    assert not any(line.startswith("error:") for line in server.log), server.log_text()


def test_the_least_open_file_limit_reloads_a_database_with_its_write_ahead_log(tmp_path):
    # A database read while a writer holds it open: SQLite opens it, its
    # write-ahead log and their shared memory, the most descriptors a reload
    # takes, beside a client at the least limit.
    path = tmp_path / "known.db"
    writer = sqlite3.connect(path)
    writer.execute("PRAGMA journal_mode=WAL")
    writer.execute("CREATE TABLE files (md5 TEXT)")
    writer.execute("INSERT INTO files VALUES (?)", (M1,))
    writer.commit()
    try:
        with Server([path], preexec_fn=limit_open_files(LEAST_DESCRIPTORS)) as server, \
                server.connect() as client:
            assert client.request(f"query {M1} {M2}\r\n") == b"OK 10\r\n"
            writer.execute("INSERT INTO files VALUES (?)", (M2,))
            writer.commit()
            assert (tmp_path / "known.db-wal").stat().st_size > 0
            line = reloaded(server, reload_now(server))
            assert line.startswith("reload done in ") and ": 2 hashes (MD5 2," in line, server.log_text()
            assert client.request(f"query {M1} {M2}\r\n") == b"OK 11\r\n"
    finally:
        writer.close()


# --- Who may connect ---------------------------------------------------------

def test_refused_connections_are_logged_ten_a_second_at_most(known_file):
    attempts = 100
    with Server([known_file], ["-A", "10.0.0.0/8"]) as server:
        started = time.monotonic()
        for _ in range(attempts):
            with server.connect() as client:
                assert client.is_closed()
        elapsed = time.monotonic() - started
        summary = re.compile(r"^\.\.\. and (\d+) more refused connections not logged$")
        server.wait_for_log(summary.pattern)
        time.sleep(1.2)  # a later window's summary, if the attempts took longer
        assert server.stop() == 0
    refused = [line for line in server.log if line.startswith("refused 127.0.0.1:")]
    unlogged = sum(int(m.group(1)) for m in map(summary.match, server.log) if m)
    assert len(refused) + unlogged == attempts
    assert len(refused) <= 10 * (int(elapsed) + 2)

# (listening address, -A networks, the client's address, admitted)
ALLOW_CASES = [
    ("127.0.0.1", ["127.0.0.1/32"], "127.0.0.1", True),
    ("127.0.0.1", ["127.0.0.1/32"], "127.0.0.2", False),
    ("127.0.0.1", ["127.0.0.0/8"], "127.0.0.2", True),
    ("127.0.0.1", ["10.1.0.0/16", "127.0.0.1"], "127.0.0.1", True),
    ("127.0.0.1", ["10.1.0.0/16", "::1"], "127.0.0.1", False),
    ("127.0.0.1", [], "127.0.0.2", True),  # no -A: everyone who reaches it
    # A dual-stack listener: IPv4 peers are matched against the IPv4 networks.
    ("::", ["127.0.0.1"], "127.0.0.1", True),
    ("::", ["127.0.0.1"], "127.0.0.2", False),
    ("::", ["::/0"], "127.0.0.1", False),
    ("::", ["::1"], "::1", True),
    ("::", ["127.0.0.0/8"], "::1", False),
]


def allow_id(case):
    listen, networks, source, admitted = case
    return f"{source} to {listen} with {' '.join(networks) or 'no -A'}: " + (
        "admitted" if admitted else "refused")


@pytest.mark.parametrize("listen,networks,source,admitted", ALLOW_CASES,
                         ids=[allow_id(c) for c in ALLOW_CASES])
def test_allowed_networks(known_file, listen, networks, source, admitted):
    if ":" in listen and not ipv6_loopback_available():
        pytest.skip("no IPv6 loopback here")
    args = ["-a", listen]
    for network in networks:
        args += ["-A", network]
    with Server([known_file], args) as server:
        with server.connect(source=source, host="::1" if ":" in source else "127.0.0.1") as client:
            port = client.local_port()
            if admitted:
                assert client.request(f"query {M1} {MU}\r\n") == b"OK 10\r\n"
                return
            # Closed at once, without a byte of reply, whatever it sends.
            try:
                client.send(f"query {M1}\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
            assert client.is_closed()
            assert client.pending == b""
        # A dual-stack listener sees an IPv4 peer in the mapped form.
        shown = source
        if ":" in listen:
            shown = f"[{source}]" if ":" in source else f"[::ffff:{source}]"
        server.wait_for_log(rf"^refused {re.escape(shown)}:{port}: not in an allowed network$")


# --- Reloading ---------------------------------------------------------------

def reloaded(server, since):
    """Waits for the end of the reload that started after log line `since`."""
    return server.wait_for_log(r"^reload (done|failed)", timeout=60 * SLOW, since=since)


def status_count(server):
    with server.connect() as client:
        return int(client.request("STATUS\r\n").split()[1])


def replace_with_directory(path):
    path.unlink()
    path.mkdir()


def replace_with_missing(path):
    path.unlink()


# A known set that cannot be read any more: what happens to it, and the
# reason logged.
FAILED_RELOADS = [
    ("the file is gone", replace_with_missing, "No such file or directory"),
    ("the file is now a directory", replace_with_directory, "Is a directory"),
]


@pytest.mark.parametrize("break_it,reason", [c[1:] for c in FAILED_RELOADS],
                         ids=[c[0] for c in FAILED_RELOADS])
def test_failed_reload_keeps_the_old_set(tmp_path, break_it, reason):
    path = write_hash_file(tmp_path / "known.sums", [M1, M2])
    with Server([path]) as server, server.connect() as client:
        assert client.request(f"query {M1} {MU}\r\n") == b"OK 10\r\n"
        break_it(path)
        mark = len(server.log)
        server.send_signal(signal.SIGHUP)
        line = reloaded(server, mark)
        assert re.match(r"reload failed after [0-9.]+ s, still serving the old set of 2 hashes "
                        r"\(MD5 2, SHA-1 0, SHA-256 0\): cannot read hash file "
                        + re.escape(f"{path}: {reason}") + "$", line), line
        # The same connection, the old answers.
        assert client.request(f"query {M1} {MU}\r\n") == b"OK 10\r\n"
        assert status_count(server) == 2

        # Mended, the next reload takes the new set.
        if path.is_dir():
            path.rmdir()
        write_hash_file(path, [MU, sha256(b"new")])
        mark = len(server.log)
        server.send_signal(signal.SIGHUP)
        line = reloaded(server, mark)
        assert re.match(r"reload done in [0-9.]+ s: 2 hashes \(MD5 1, SHA-1 0, SHA-256 1\)", line)
        assert client.request(f"query {M1} {MU}\r\n") == b"OK 01\r\n"
        assert status_count(server) == 2


def feed_fifo(path, lines):
    """Writes one known set into the named pipe once a reader opens it."""
    def write():
        with open(path, "w") as fifo:
            fifo.write("".join(line + "\n" for line in lines))
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    return writer


def test_server_answers_during_a_reload_and_runs_reloads_one_at_a_time(tmp_path):
    # A named pipe as the known set: each load waits until the test writes it.
    path = tmp_path / "known.fifo"
    os.mkfifo(path)
    feed_fifo(path, [M1])
    with Server([path]) as server, server.connect() as client:
        server.send_signal(signal.SIGHUP)
        server.wait_for_log(r"^reloading on SIGHUP$")
        # The reload waits for its data; the server answers from the old set.
        assert client.request(f"query {M1} {M2}\r\n") == b"OK 10\r\n"
        for _ in range(3):
            server.send_signal(signal.SIGHUP)
            time.sleep(0.05)
        server.wait_for_log(r"^reload requested while one runs; another follows it$")
        assert client.request("STATUS\r\n").split()[1] == b"1"

        feed_fifo(path, [M1, M2]).join(REPLY_TIMEOUT)
        first = reloaded(server, 0)
        assert first.startswith("reload done in ") and ": 2 hashes (MD5 2," in first
        # The requests that came during it make one more reload, which again waits.
        second_start = server.log.index(first) + 1
        server.wait_for_log(r"^reloading on SIGHUP$", since=second_start)
        assert client.request(f"query {M1} {M2} {MU}\r\n") == b"OK 110\r\n"
        feed_fifo(path, [M2, MU, sha256(b"x")]).join(REPLY_TIMEOUT)
        second = reloaded(server, second_start)
        assert ": 3 hashes (MD5 2, SHA-1 0, SHA-256 1)" in second
        assert client.request(f"query {M1} {M2} {MU}\r\n") == b"OK 011\r\n"
        assert server.stop() == 0
    events = [line for line in server.log
              if line.startswith(("reloading on SIGHUP", "reload done", "reload failed"))]
    assert [line.split(" in ")[0] for line in events] == [
        "reloading on SIGHUP", "reload done", "reloading on SIGHUP", "reload done"]


def test_a_burst_of_reload_requests_logs_a_few_lines(tmp_path):
    # The first reload waits for its data while 3,000 more requests come:
    # they make one line, one count and one more reload, not a line each.
    burst = 3000
    path = tmp_path / "known.fifo"
    os.mkfifo(path)
    feed_fifo(path, [M1])
    with Server([path]) as server:
        server.send_signal(signal.SIGHUP)
        server.wait_for_log(r"^reloading on SIGHUP$")
        for _ in range(burst):
            server.send_signal(signal.SIGHUP)
        server.wait_for_log(r"^reload requested while one runs; another follows it$")
        time.sleep(0.5)  # the last signals reach the server
        mark = len(server.log)
        feed_fifo(path, [M1, M2]).join(REPLY_TIMEOUT)
        reloaded(server, mark)
        more = server.wait_for_log(r"^\d+ more reload requests came while it ran$", since=mark)
        server.wait_for_log(r"^reloading on SIGHUP$", since=mark)
        feed_fifo(path, [M2]).join(REPLY_TIMEOUT)
        reloaded(server, server.log.index(more) + 1)
        time.sleep(0.3)
        assert server.stop() == 0
    about_reloads = [line.split(" in ")[0] for line in server.log
                     if line.startswith("reload") or line.endswith("reload requests came while it ran")]
    assert about_reloads == [
        "reloading on SIGHUP", "reload requested while one runs; another follows it",
        "reload done", more, "reloading on SIGHUP", "reload done"]
    assert 1 <= int(more.split()[0]) < burst


def test_reload_memory_is_the_old_set_plus_one_load(tmp_path):
    """While a reload reads, the server holds the old set and what a load
    costs: no more than its peak at start-up on top of what it held then."""
    path = tmp_path / "two-million.md5"
    with open(path, "w") as out:
        for _ in range(20):
            digits = os.urandom(16 * 100_000).hex()
            out.write("".join(digits[at:at + 32] + "  f\n" for at in range(0, len(digits), 32)))
    with Server([path]) as server:
        started = server.memory_kib()
        for round_number in range(4):
            mark = len(server.log)
            server.send_signal(signal.SIGHUP)
            assert reloaded(server, mark).startswith("reload done")
        after = server.memory_kib()
    bound = started["VmRSS"] + started["VmHWM"] + 8 * 1024
    print(f"reload memory: 2000000 MD5 hashes; RSS {started['VmRSS']} KiB and peak "
          f"{started['VmHWM']} KiB after start-up; after 4 reloads RSS {after['VmRSS']} KiB, "
          f"peak {after['VmHWM']} KiB; bound {bound} KiB")
    if SANITIZED:
        return  # the sanitizer's allocator decides these figures
    assert after["VmHWM"] <= bound
    assert after["VmRSS"] <= started["VmRSS"] + 8 * 1024  # the old sets are given back


class TwoSets:
    """Two known sets that overlap, and queries whose answers tell them apart."""

    def __init__(self, seed, size):
        rng = random.Random(seed)
        shared = [rng.randbytes(16).hex() for _ in range(size // 2)]
        self.only = {name: [rng.randbytes(rng.choice([16, 32])).hex() for _ in range(size // 2)]
                     for name in "AB"}
        self.members = {name: set(shared) | set(self.only[name]) for name in "AB"}
        self.count = {name: len(self.members[name]) for name in "AB"}
        neither = [rng.randbytes(16).hex() for _ in range(1000)]
        pools = [shared, self.only["A"], self.only["B"], neither]
        self.queries = []
        for _ in range(400):
            size = 4096 if rng.random() < 0.03 else rng.randint(2, 64)
            words = [rng.choice(self.only["A"]), rng.choice(self.only["B"])]
            words += [rng.choice(rng.choice(pools)) for _ in range(size - 2)]
            rng.shuffle(words)
            line = ("query " + " ".join(words) + "\r\n").encode()
            answers = {name: ("OK " + "".join("1" if w in self.members[name] else "0"
                                              for w in words) + "\r\n").encode()
                       for name in "AB"}
            self.queries.append((line, answers))

    def write(self, path, name):
        write_hash_file(path, sorted(self.members[name]))
        return path


def query_until_stopped(server, sets, seed, stop, ready, record):
    """Lock-step queries, like hashsift; each answer is put down as the set
    it came from, with the time its query was sent."""
    rng = random.Random(seed)
    answers = []
    try:
        with server.connect(timeout=30 * SLOW) as client:
            assert client.request("Version: 2.0\r\n") == b"OK\r\n"
            ready.release()
            while not stop.is_set():
                line, expected = rng.choice(sets.queries)
                sent = time.monotonic()
                reply = client.request(line)
                got = next((name for name in "AB" if reply == expected[name]), None)
                if got is None:
                    raise AssertionError(f"an answer from neither set: {reply[:60]!r}")
                answers.append((sent, time.monotonic(), got))
            port = client.local_port()
            client.send("BYE\r\n")
            assert client.is_closed()
        record.append((port, answers))
    except Exception as error:  # reported by the test
        record.append((None, repr(error)))


# The default loops (one per core), and eight named: the clients spread
# over every loop, and each loop takes the new set on its own.
@pytest.mark.parametrize("loops", [[], ["-L", "8"]], ids=["default loops", "8 loops"])
def test_reload_under_load(tmp_path, loops):
    clients, reloads = 200, 20
    sets = TwoSets(seed=13, size=100_000)
    files = {name: sets.write(tmp_path / f"set-{name}.sums", name) for name in "AB"}
    known = tmp_path / "known.sums"
    known.symlink_to(files["A"])

    def serve_set(name):
        # A new link renamed over the old: a reload reads one set or the other.
        link = tmp_path / "known.new"
        link.symlink_to(files[name])
        os.replace(link, known)

    with Server([known], loops) as server:
        loaded_memory = server.memory_kib()
        stop, ready = threading.Event(), threading.Semaphore(0)
        record = []
        threads = [threading.Thread(target=query_until_stopped,
                                    args=(server, sets, i, stop, ready, record))
                   for i in range(clients)]
        for thread in threads:
            thread.start()
        try:
            for _ in threads:
                assert ready.acquire(timeout=60 * SLOW)
            time.sleep(0.3)
            windows = []  # (sighup, done, the set loaded)
            durations = []
            for round_number in range(reloads):
                name = "B" if round_number % 2 == 0 else "A"
                serve_set(name)
                mark = len(server.log)
                sighup = time.monotonic()
                server.send_signal(signal.SIGHUP)
                line = reloaded(server, mark)
                done = time.monotonic()  # after the server's done line
                found = re.match(r"reload done in ([0-9.]+) s: (\d+) hashes", line)
                assert found, line
                assert int(found.group(2)) == sets.count[name]
                durations.append(float(found.group(1)))
                windows.append((sighup, done, name))
                time.sleep(0.3)
            final_status = status_count(server)
        finally:
            stop.set()
            for thread in threads:
                thread.join(60 * SLOW)
        assert not any(thread.is_alive() for thread in threads)
        peak = server.memory_kib()
        # No connection was dropped: each one ended with its own BYE.
        for port, _ in record:
            if port is not None:
                server.wait_for_log(rf"^peer 127\.0\.0\.1:{port} closed \(bye\): ")

    failures = [answers for port, answers in record if port is None]
    assert failures == [], failures[:3]
    assert len(record) == clients
    assert final_status == sets.count[windows[-1][2]]

    # Every query sent after a reload's done line, and answered before the
    # next SIGHUP, was answered from the set that reload read. (A thread may
    # take its send time and go on only later, so the answer's arrival tells
    # that the query came before the next reload.)
    answers = [answer for _, client_answers in record for answer in client_answers]
    checked_per_window = []
    for at, (_, done, name) in enumerate(windows):
        until = windows[at + 1][0] if at + 1 < len(windows) else float("inf")
        inside = [got for sent, received, got in answers if done < sent and received < until]
        wrong = sum(got != name for got in inside)
        assert wrong == 0, f"reload {at + 1}: {wrong} of {len(inside)} answers from the old set"
        checked_per_window.append(len(inside))
    assert min(checked_per_window) > 0

    during = [(received - sent) for sent, received, _ in answers
              if any(sighup <= sent <= done for sighup, done, _ in windows)]
    outside = [(received - sent) for sent, received, _ in answers
               if not any(sighup <= sent <= done for sighup, done, _ in windows)]
    print(f"reload under load: {clients} clients, {reloads} reloads of "
          f"{sets.count['A']}/{sets.count['B']} hashes, each {min(durations):.3f} to "
          f"{max(durations):.3f} s (median {statistics.median(durations):.3f} s); "
          f"{len(answers)} answers checked, {sum(checked_per_window)} of them against the set "
          f"just loaded; {len(during)} answered while a reload ran, slowest "
          f"{max(during, default=0) * 1000:.0f} ms (otherwise {max(outside) * 1000:.0f} ms); "
          f"RSS after the first load {loaded_memory['VmRSS']} KiB, peak {peak['VmHWM']} KiB")


# --- The log -----------------------------------------------------------------

def parse_stamp(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)


def test_every_log_line_starts_with_its_utc_time(tmp_path):
    started = datetime.now(timezone.utc)
    path = write_hash_file(tmp_path / "known.sums", [M1, "not a hash", M2])
    with Server([path], ["-t", "1"]) as server:
        with server.connect() as client:
            assert client.request(f"query {M1}\r\n") == b"OK 1\r\n"
            client.send("BYE\r\n")
        with server.connect():
            server.wait_for_log(r"closed \(timeout: no request\)")
        server.send_signal(signal.SIGHUP)
        reloaded(server, 0)
        assert server.stop() == 0
    ended = datetime.now(timezone.utc)
    assert server.unstamped == []
    kinds = ["not a hash line", "loaded ", "listening on ", "closed (bye)", "closed (timeout",
             "reloading on SIGHUP", "reload done", "stopping on SIGTERM"]
    for kind in kinds:
        assert any(kind in line for line in server.log), kind
    times = [parse_stamp(stamp) for stamp in server.stamps]
    assert len(times) == len(server.log)
    assert times == sorted(times)
    slack = timedelta(seconds=1)
    assert started - slack <= times[0] and times[-1] <= ended + slack

    # A start that fails logs its reason with a time too.
    code, _, err = run_server(["-p", "0", str(tmp_path / "missing")])
    assert code == 3
    assert re.fullmatch(r"\S+Z hashsift-server: cannot read hash file .*missing: "
                        r"No such file or directory\n", err), err
