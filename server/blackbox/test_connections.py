"""Many clients, slow and silent ones, timeouts, signals and the connection log."""

import signal
import socket
import threading
import time

import pytest

from server_harness import KNOWN, Server, UNKNOWN

M1, M2 = KNOWN["md5"]
T1 = KNOWN["sha256"][0]
MU = UNKNOWN["md5"]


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


def test_idle_connections_time_out(known_file):
    with Server([known_file], ["-t", "1"]) as server:
        with server.connect() as idle, server.connect() as busy:
            started = time.monotonic()
            for _ in range(6):  # 2.4 s, past the timeout, active all along
                assert busy.request(f"query {M1}\r\n") == b"OK 1\r\n"
                time.sleep(0.4)
            assert idle.is_closed()
            assert time.monotonic() - started < 10
            port = idle.local_port()
            server.wait_for_log(rf"^peer 127\.0\.0\.1:{port} closed \(idle timeout\)")
            assert busy.request("Version: 2.0\r\n") == b"OK\r\n"


def test_half_sent_line_times_out(known_file):
    with Server([known_file], ["-t", "1"]) as server:
        with server.connect() as client:
            client.send("query ")
            assert client.is_closed()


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


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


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
