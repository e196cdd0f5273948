"""The port: bound before the start-up load, listened on only after it."""

import os
import signal
import socket
import time

import pytest

from server_harness import (KNOWN, REPLY_TIMEOUT, SANITIZED, UNKNOWN, Server, SlowFeed, free_port, md5, query,
                            run_server, time_wait_sockets, write_hash_file)

EXIT_LISTEN = 4
M1 = KNOWN["md5"][0]
SLOW = 3 if SANITIZED else 1
# A start whose port is in use ends this soon, whatever its set.
AT_ONCE = 1.0


def slow_source(folder, name, seconds):
    """A named pipe, and a feed that gives its 60,000 lines over `seconds`
    once the server opens it: a set that takes that long to load."""
    fifo = folder / name
    os.mkfifo(fifo)
    lines = [md5(f"{name} {i}".encode()) for i in range(60_000)]
    return fifo, lines, SlowFeed(fifo, lines, seconds)


def refused(port):
    """Whether a connection to 127.0.0.1:port is refused."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=REPLY_TIMEOUT).close()
    except ConnectionRefusedError:
        return True
    return False


def listener_inode(port):
    """The socket inode of the listener on 127.0.0.1:port (state 0A of /proc/net/tcp)."""
    with open("/proc/net/tcp") as table:
        next(table)
        for row in table:
            fields = row.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                return fields[9]
    return None


# A second server on a port: beside one that serves, and beside one started
# a moment before that is still loading (its port bound, not listened on).
@pytest.mark.parametrize("holder", ["serving", "loading"])
def test_a_port_in_use_ends_the_start_at_once_whatever_its_set(tmp_path, holder):
    port = free_port()
    if holder == "serving":
        first = Server([write_hash_file(tmp_path / "small.sums", [M1])], ["-p", str(port)])
    else:
        first_source = tmp_path / "first.fifo"
        os.mkfifo(first_source)
        first = Server([first_source], ["-p", str(port)], listening=False)
        first.wait_for_log(r"^waiting for a writer on ")
    with first:
        source, _, feed = slow_source(tmp_path, "large.fifo", 10)
        started = time.monotonic()
        second = Server([source], ["-p", str(port)], listening=False)
        code = second.finish()
        elapsed = time.monotonic() - started
        feed.stop()
        assert code == EXIT_LISTEN, second.log_text()
        assert elapsed < AT_ONCE
        assert second.log == [f"hashsift-server: cannot listen on 127.0.0.1:{port}: Address already in use"]
        assert not feed.opened.is_set()  # its source was never opened
        # The first one serves on, or goes on to serve once loaded.
        if holder == "loading":
            SlowFeed(first_source, [M1], 0)
            first.wait_until_listening()
        assert first.port == port
        assert query(first, [M1]) == b"OK 1\r\n"


def test_clients_are_refused_until_the_set_is_loaded_and_a_reload_keeps_the_listener(tmp_path):
    port = free_port()
    source, lines, feed = slow_source(tmp_path, "known.fifo", 3 * SLOW)
    started = time.monotonic()
    with Server([source], ["-p", str(port)], listening=False) as server:
        assert feed.opened.wait(REPLY_TIMEOUT)
        during_the_load = []
        while not feed.done.wait(0.2):
            during_the_load.append(refused(port))
        server.wait_until_listening()
        loaded_in = time.monotonic() - started
        assert len(during_the_load) >= 5 and all(during_the_load), during_the_load
        assert loaded_in >= 2
        assert server.port == port
        assert query(server, [lines[0], lines[-1], UNKNOWN["md5"]]) == b"OK 110\r\n"

        # A reload reads the set again; the listener stays the one it was.
        listener = listener_inode(port)
        assert listener is not None
        with server.connect() as before:
            mark = len(server.log)
            server.send_signal(signal.SIGHUP)
            SlowFeed(source, lines[:10], 0)
            assert server.wait_for_log(r"^reload (done|failed) ", since=mark).startswith("reload done")
            assert before.request(f"query {lines[0]} {lines[-1]}\r\n") == b"OK 10\r\n"
        assert listener_inode(port) == listener
        assert query(server, [lines[9]]) == b"OK 1\r\n"


# A restart right after a stop: the connections the server closed first (a
# BYE, the stop itself) hold its port in TIME_WAIT for a minute, and must
# not keep the next server out.
def test_a_restart_gets_past_the_connections_of_the_server_before(tmp_path):
    known = write_hash_file(tmp_path / "known.sums", [M1])
    port = free_port()
    with Server([known], ["-p", str(port)]) as before:
        with before.connect() as client:
            assert client.request(f"query {M1}\r\nBYE\r\n") == b"OK 1\r\n"
            assert client.is_closed()
        held = before.connect()
        assert held.request("Version: 2.0\r\n") == b"OK\r\n"
        assert before.stop() == 0
        assert held.is_closed()
        held.close()
    deadline = time.monotonic() + REPLY_TIMEOUT
    while time_wait_sockets(port) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert time_wait_sockets(port) >= 2
    with Server([known], ["-p", str(port)]) as after:
        assert after.port == port
        assert query(after, [M1]) == b"OK 1\r\n"


def test_writing_an_index_binds_no_port(tmp_path):
    known = write_hash_file(tmp_path / "known.sums", [M1])
    with Server([known]) as holder:
        code, _, err = run_server(["-o", str(tmp_path / "known.idx"), "-a", holder.host, "-p", str(holder.port),
                                   str(known)])
        assert code == 0, err
        assert (tmp_path / "known.idx").stat().st_size > 0
