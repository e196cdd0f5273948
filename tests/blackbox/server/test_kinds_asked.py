"""A client asking for a kind of hash the set holds none of is told of in the
log: once a connection, at most ten lines a second over all loops."""

import re
import signal
import time

from server_harness import KNOWN, UNKNOWN, Server, sha256, write_hash_file

M1, M2 = KNOWN["md5"]
S1 = KNOWN["sha1"][0]
T1, T2 = KNOWN["sha256"]
TOLD = re.compile(r"^client 127\.0\.0\.1:(\d+) asked for (.+) hashes; this set holds none, "
                  r"so they are all answered unknown$")
COUNT = re.compile(r"^\.\.\. and (\d+) more such lines not logged$")


def told(server):
    """(peer port, kinds named) of each kind line logged so far."""
    return [(int(m.group(1)), m.group(2)) for m in map(TOLD.match, server.log) if m]


def settle(server, client):
    """Waits for the connection's own close line, so every line it caused is in."""
    port = client.local_port()
    client.send("BYE\r\n")
    assert client.is_closed()
    server.wait_for_log(rf"^peer 127\.0\.0\.1:{port} closed ")


def test_told_once_a_connection_against_the_set_in_place(tmp_path):
    source = write_hash_file(tmp_path / "known.md5", [M1, M2])
    with Server([source]) as server:
        with server.connect() as client:
            assert client.request(f"query {M1}\r\n") == b"OK 1\r\n"  # no line: a kind it holds
            assert client.request(f"query {T1} {M1} {T2}\r\n") == b"OK 010\r\n"
            assert client.request(f"query {T1}\r\nquery {S1}\r\n") == b"OK 0\r\n"
            assert client.line() == b"OK 0\r\n"
            # STATUS is as it was.
            assert client.request("STATUS\r\n").startswith(b"OK 2 MD5 1 ")
            first = client.local_port()
            settle(server, client)
        with server.connect() as client:
            assert client.request(f"query {S1} {M2} {T1}\r\n") == b"OK 010\r\n"
            second = client.local_port()
            settle(server, client)
        with server.connect() as client:
            # A word of a kind's length that is no hash asks for nothing.
            assert client.request("query " + "z" * 64 + f" {M2}\r\n") == b"OK 01\r\n"
            settle(server, client)
        assert told(server) == [(first, "SHA-256"), (second, "SHA-1 and SHA-256")]

        # Once the set holds SHA-256 hashes, asking for them is told of no more.
        source.write_text(f"{M1}\n{T1}\n")
        mark = len(server.log)
        server.send_signal(signal.SIGHUP)
        assert server.wait_for_log(r"^reload (done|failed) ", since=mark).startswith("reload done")
        with server.connect() as client:
            assert client.request(f"query {T1} {T2} {M1}\r\n") == b"OK 101\r\n"
            settle(server, client)
        assert len(told(server)) == 2


def test_no_line_for_kinds_the_set_holds(server):
    # The shared server holds every kind.
    with server.connect() as client:
        assert client.request(f"query {M1} {S1} {T1} {UNKNOWN['sha256']}\r\n") == b"OK 1110\r\n"
        settle(server, client)
    assert told(server) == []


# Fifty clients within a second, spread over the loops: ten lines, and the
# others counted in one line once the second has passed.
def test_ten_lines_a_second_over_all_loops_then_a_count(tmp_path):
    source = write_hash_file(tmp_path / "known.md5", [M1])
    clients = 50
    with Server([source], ["-L", "8"]) as server:
        connections = [server.connect() for _ in range(clients)]
        started = time.monotonic()
        for i, client in enumerate(connections):
            client.send(f"query {sha256(str(i).encode())} {M1}\r\n")
        for client in connections:
            assert client.line() == b"OK 01\r\n"
        within = time.monotonic() - started
        server.wait_for_log(COUNT.pattern)
        for client in connections:
            client.close()
        lines = [line for line in server.log if TOLD.match(line) or COUNT.match(line)]
    logged = [line for line in lines if TOLD.match(line)]
    counted = [int(COUNT.match(line).group(1)) for line in lines if COUNT.match(line)]
    assert len(logged) + sum(counted) == clients
    assert len({TOLD.match(line).group(1) for line in logged}) == len(logged)
    if within < 0.9:
        assert len(logged) == 10 and counted == [40], lines
        assert lines[-1] == "... and 40 more such lines not logged"
    else:  # a slow machine: the second may have passed meanwhile
        runs = "".join("l" if TOLD.match(line) else "c" for line in lines)
        assert all(len(run) <= 10 for run in runs.split("c")), runs
