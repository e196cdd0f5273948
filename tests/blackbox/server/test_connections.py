"""Many clients, slow and silent ones, timeouts, signals and the connection log."""

import os
import signal
import socket
import threading
import time

import pytest

from server_harness import KNOWN, SANITIZED, Server, UNKNOWN, ipv6_loopback_available

M1, M2 = KNOWN["md5"]
T1 = KNOWN["sha256"][0]
MU = UNKNOWN["md5"]
SLOW = 3 if SANITIZED else 1


def test_connection_log_line(server):
    with server.connect() as client:
        client.request("Version: 2.0\r\n")
        assert client.request(f"query {M1} {MU} {T1}\r\n") == b"OK 101\r\n"
        assert client.request(f"query {M2} nothash\r\n") == b"OK 10\r\n"
        assert client.request("query\r\n") == b"NOT OK\r\n"
        port = client.local_port()
        client.send("BYE\r\n")
        assert client.is_closed()
    server.wait_for_log(
        rf"^peer 127\.0\.0\.1:{port} closed \(bye\): 2 queries, 5 hashes, 3 known$")


def test_client_closing_without_bye_is_logged(server):
    with server.connect() as client:
        assert client.request(f"query {M1}\r\n") == b"OK 1\r\n"
        port = client.local_port()
    server.wait_for_log(
        rf"^peer 127\.0\.0\.1:{port} closed \(client closed\): 1 queries, 1 hashes, 1 known$")


def test_quiet_connections_do_not_slow_an_active_one(known_file):
    # A quiet connection (its version line said, then silence) may stay for
    # ever; a thousand of them must not hold up one client that works.
    quiet = 1000
    with Server([known_file], ["-c", "2000"]) as server:
        held = [server.connect() for _ in range(quiet)]
        for client in held:
            client.send("Version: 2.0\r\n")
        for client in held:
            assert client.line() == b"OK\r\n"
        slowest = 0.0
        with server.connect() as active:
            for i in range(100):
                words, expected = (f"{M1} {MU}", b"OK 10\r\n") if i % 2 else (f"{MU}", b"OK 0\r\n")
                sent = time.monotonic()
                assert active.request(f"query {words}\r\n") == expected
                slowest = max(slowest, time.monotonic() - sent)
            assert status_count_of(server) == quiet + 1
        for client in held:
            client.close()
    print(f"beside {quiet} quiet connections: the slowest of 100 round trips took "
          f"{slowest * 1000:.1f} ms")
    assert slowest < 0.1 * SLOW


def status_count_of(server):
    with server.connect() as client:
        return int(client.request("STATUS\r\n").split()[3]) - 1


def query_repeatedly(server, rounds, failures):
    try:
        with server.connect(timeout=10) as client:
            for i in range(rounds):
                expected = b"OK 10\r\n" if i % 2 else b"OK 01\r\n"
                words = f"{M1} {MU}" if i % 2 else f"{MU} {M2}"
                assert client.request(f"query {words}\r\n") == expected
            client.send("BYE\r\n")
    except Exception as error:  # reported by the main thread
        failures.append(repr(error))


def test_many_clients_while_others_stall(server):
    # One client never finishes its line, one sends without ever reading.
    with server.connect() as silent, server.connect() as hog:
        silent.send(f"query {M1}")
        hog.sock.setblocking(False)
        # Each byte asks for a 15-byte reply, far more than socket buffers
        # hold: the server must stop reading, and the sender stall.
        flood = memoryview(b"\n" * (64 << 20))
        sent = 0
        last_progress = time.monotonic()
        deadline = last_progress + 60
        while sent < len(flood) and time.monotonic() < deadline:
            try:
                sent += hog.sock.send(flood[sent:])
                last_progress = time.monotonic()
            except BlockingIOError:
                if time.monotonic() - last_progress > 1.0:
                    break
                time.sleep(0.01)
        assert sent < len(flood), "the server kept reading from a client that never reads"

        failures = []
        threads = [threading.Thread(target=query_repeatedly, args=(server, 50, failures))
                   for _ in range(20)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        assert not any(t.is_alive() for t in threads)
        assert failures == []

        # The stalled ones are still served once they move on.
        silent.send(" " + MU + "\r\n")
        assert silent.line() == b"OK 10\r\n"


# What a connection does under -t 1, and the reason it is closed for (None:
# it stays open). Only holding the server up is timed; quiet is not.
def stays_quiet_between_requests(client):
    assert client.request("Version: 2.0\r\n") == b"OK\r\n"
    assert client.request(f"query {M1}\r\n") == b"OK 1\r\n"
    time.sleep(2.5)


def sends_nothing(client):
    pass


def stops_in_a_line(client):
    assert client.request("Version: 2.0\r\n") == b"OK\r\n"
    client.send(f"query {M1}")


def trickles_a_line(client):
    # A byte every 0.3 s: the line's time runs from its first byte, so it
    # is cut off long before the 20 s it would take.
    assert client.request("Version: 2.0\r\n") == b"OK\r\n"
    for byte in f"query {M1} {M2}":
        try:
            client.send(byte)
        except (BrokenPipeError, ConnectionResetError):
            return
        time.sleep(0.3)
    raise AssertionError("the whole line went out, a byte at a time, without a close")


def leaves_replies_unread(client):
    # Small buffers, so that the replies back up on the server soon.
    client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.sock.setblocking(False)
    request = f"query {' '.join([MU] * 1000)}\r\n".encode()
    deadline = time.monotonic() + 10
    stalled_since = None
    while time.monotonic() < deadline:
        try:
            client.sock.send(request)
            stalled_since = None
        except BlockingIOError:
            stalled_since = stalled_since or time.monotonic()
            if time.monotonic() - stalled_since > 0.5:
                break
            time.sleep(0.01)
        except (BrokenPipeError, ConnectionResetError):
            break
    client.sock.setblocking(True)


TIMEOUT_CASES = [
    ("quiet between complete requests", stays_quiet_between_requests, None),
    ("no request at all", sends_nothing, "no request"),
    ("request line left unfinished", stops_in_a_line, "request line unfinished"),
    ("request line trickled past the timeout", trickles_a_line, "request line unfinished"),
    ("replies left unread", leaves_replies_unread, "replies unread"),
]


@pytest.mark.parametrize("behaviour,reason", [c[1:] for c in TIMEOUT_CASES],
                         ids=[c[0] for c in TIMEOUT_CASES])
def test_timeout_only_where_the_server_is_held_up(known_file, behaviour, reason):
    with Server([known_file], ["-t", "1"]) as server:
        with server.connect() as client, server.connect() as busy:
            port = client.local_port()
            assert busy.request("Version: 2.0\r\n") == b"OK\r\n"
            behaviour(client)
            if reason is None:
                # Still answered, long after the timeout.
                assert client.request(f"query {M2} {MU}\r\n") == b"OK 10\r\n"
                client.send("BYE\r\n")
                server.wait_for_log(rf"^peer 127\.0\.0\.1:{port} closed \(bye\): 2 queries")
                return
            server.wait_for_log(rf"^peer 127\.0\.0\.1:{port} closed \(timeout: {reason}\)",
                                timeout=15)
            assert client.is_closed()
            # The one that asked once and kept quiet since is still there.
            assert busy.request(f"query {M1}\r\n") == b"OK 1\r\n"
            assert not any(f":{busy.local_port()} closed" in line for line in server.log)


def accepted_socket_timer(server_port, client_port):
    """(timer kind, seconds left) of the server's side of a connection, from
    /proc/net/tcp*: kind 2 is the keepalive timer."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            for row in list(rows)[1:]:
                fields = row.split()
                local, remote = fields[1], fields[2]
                if (int(local.rsplit(":", 1)[1], 16) == server_port
                        and int(remote.rsplit(":", 1)[1], 16) == client_port):
                    kind, left = fields[5].split(":")
                    return int(kind, 16), int(left, 16) / os.sysconf("SC_CLK_TCK")
    raise AssertionError(f"no connection {server_port} <- {client_port} in /proc/net/tcp")


@pytest.mark.skipif(not os.path.exists("/proc/net/tcp"), reason="needs Linux /proc/net/tcp")
def test_accepted_connections_use_keepalive(server):
    with server.connect() as client:
        assert client.request("Version: 2.0\r\n") == b"OK\r\n"
        kind, left = accepted_socket_timer(server.port, client.local_port())
        # The first probe about a minute after the last traffic.
        assert kind == 2 and 50 <= left <= 60, (kind, left)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stop_signals_end_cleanly(known_file, sig):
    with Server([known_file]) as server:
        with server.connect() as client:
            assert client.request(f"query {M1}\r\n") == b"OK 1\r\n"
            port = client.local_port()
            assert server.stop(sig) == 0
            assert client.is_closed()
        assert f"stopping on {sig.name}" in server.log
        assert f"peer 127.0.0.1:{port} closed (server stopping): 1 queries, 1 hashes, 1 known" \
            in server.log


@pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback here")
def test_ipv6_address(known_file):
    with Server([known_file], ["-a", "::1"]) as server:
        assert server.host == "::1"
        assert any(line == f"listening on [::1]:{server.port}" for line in server.log)
        with server.connect() as client:
            assert client.request(f"query {M2}\r\n") == b"OK 1\r\n"
            port = client.local_port()
            client.send("BYE\r\n")
            assert client.is_closed()
        server.wait_for_log(rf"^peer \[::1\]:{port} closed \(bye\)")
