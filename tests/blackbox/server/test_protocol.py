"""Every reply form, over a real connection to the real server."""

import os
import time

import pytest

from server_harness import KNOWN, MAX_LINE, UNKNOWN

M1, M2 = KNOWN["md5"]
S1, S2 = KNOWN["sha1"]
T1, T2 = KNOWN["sha256"]
MU, SU, TU = UNKNOWN["md5"], UNKNOWN["sha1"], UNKNOWN["sha256"]

REPLIES = [
    ("version", "Version: 2.0\r\n", b"OK\r\n"),
    ("other version", "Version: 9.9 extra\r\n", b"OK\r\n"),
    ("one known md5", f"query {M1}\r\n", b"OK 1\r\n"),
    ("one unknown md5", f"query {MU}\r\n", b"OK 0\r\n"),
    ("each kind", f"query {M1} {S1} {T1} {MU} {SU} {TU} {T2}\r\n", b"OK 1110001\r\n"),
    ("upper case", f"query {M2.upper()} {S2.upper()}\r\n", b"OK 11\r\n"),
    ("malformed words", f"query xyz {M1[:-1]} {M1}0 {S1[:39]}g {T1}\r\n", b"OK 00001\r\n"),
    ("kind by length only", f"query {T1[:32]} {T1[:40]}\r\n", b"OK 00\r\n"),
    ("bare line feed", f"query {M1} {MU}\n", b"OK 10\r\n"),
    ("query without hash", "query\r\n", b"NOT OK\r\n"),
    ("query with a space only", "query \r\n", b"NOT OK\r\n"),
    ("unknown request", "HELLO\r\n", b"NOT SUPPORTED\r\n"),
    ("empty line", "\r\n", b"NOT SUPPORTED\r\n"),
    ("lower-case status", "status\r\n", b"NOT SUPPORTED\r\n"),
    ("capitalised query", f"Query {M1}\r\n", b"NOT SUPPORTED\r\n"),
    ("leading space", f" query {M1}\r\n", b"NOT SUPPORTED\r\n"),
]


@pytest.mark.parametrize("request_text,reply", [r[1:] for r in REPLIES], ids=[r[0] for r in REPLIES])
def test_reply_forms(server, request_text, reply):
    with server.connect() as client:
        assert client.request(request_text) == reply
        # Whatever the reply, the connection stays usable.
        assert client.request("Version: 2.0\r\n") == b"OK\r\n"


def test_status_reply(server):
    with server.connect() as client, server.connect() as other:
        # A reply proves the server has accepted the second connection; a
        # finished TCP handshake alone does not.
        assert other.request("Version: 2.0\r\n") == b"OK\r\n"
        line = client.request("STATUS\r\n")
    assert line.endswith(b"\r\n")
    words = line[:-2].decode().split(" ")
    assert len(words) == 8, line
    assert words[0] == "OK"
    assert words[1] == "6"
    assert words[2] == "MIXED"
    assert int(words[3]) >= 2  # both connections of this test are open
    assert int(words[4]) >= 0
    loads = [float(w) for w in words[5:]]
    for reported, actual in zip(loads, os.getloadavg()):
        assert abs(reported - actual) <= 1.0 + actual * 0.5, (loads, os.getloadavg())


def test_bye_closes_the_connection(server):
    with server.connect() as client:
        assert client.request("Version: 2.0\r\n") == b"OK\r\n"
        client.send("BYE\r\n")
        assert client.is_closed()
        assert client.pending == b""


def test_pipelined_requests_in_one_packet(server):
    conversation = (
        f"Version: 2.0\r\nquery {M1} {MU}\r\nSTATUS\r\nnope\r\nquery\r\n"
        f"query {T1} {S1} {SU}\nBYE\r\nquery {M1}\r\n"
    )
    with server.connect() as client:
        client.send(conversation)
        assert client.line() == b"OK\r\n"
        assert client.line() == b"OK 10\r\n"
        assert client.line().startswith(b"OK 6 MIXED ")
        assert client.line() == b"NOT SUPPORTED\r\n"
        assert client.line() == b"NOT OK\r\n"
        assert client.line() == b"OK 110\r\n"
        # Nothing after BYE is answered.
        assert client.is_closed()
        assert client.pending == b""


def test_many_pipelined_queries(server):
    count = 3000
    with server.connect() as client:
        client.send("".join(f"query {M1} {MU} {T2}\r\n" for _ in range(count)))
        for _ in range(count):
            assert client.line() == b"OK 101\r\n"


@pytest.mark.parametrize("cuts", [
    [1], [5], [6], [6 + 16], [6 + 32], [6 + 32 + 1], [-2], [-1], [3, 10, 20, 30, -1],
], ids=str)
def test_request_split_into_pieces(server, cuts):
    request = f"query {M1} {TU}\r\n".encode()
    points = sorted(c % len(request) for c in cuts)
    pieces = [request[a:b] for a, b in zip([0] + points, points + [len(request)])]
    with server.connect() as client:
        for piece in pieces:
            client.send(piece)
            time.sleep(0.05)
        assert client.line() == b"OK 10\r\n"


def test_request_sent_byte_by_byte(server):
    with server.connect() as client:
        for byte in f"query {S1} {S2} {SU}\r\n".encode():
            client.send(bytes([byte]))
        assert client.line() == b"OK 110\r\n"


def test_longest_legal_query(server):
    hashes = [T1, TU, T2, T1.upper()] * 1024
    line = ("query " + " ".join(hashes) + "\r\n").encode()
    assert len(line) == MAX_LINE
    with server.connect() as client:
        client.send(line)
        assert client.line() == b"OK " + b"1011" * 1024 + b"\r\n"
        assert client.request("Version: 2.0\r\n") == b"OK\r\n"


@pytest.mark.parametrize("line_end", [b"", b"\r\n"], ids=["unfinished", "finished"])
def test_overlong_line_closes_the_connection(server, line_end):
    with server.connect() as bystander, server.connect() as client:
        client.send(b"Version: 2.0\r\n")
        assert client.line() == b"OK\r\n"
        try:
            client.send(b"query " + b"0" * MAX_LINE + line_end)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may close before all of it is sent
        assert client.is_closed()
        port = client.local_port()
        server.wait_for_log(rf":{port} sent a request line longer than {MAX_LINE} bytes")
        server.wait_for_log(rf"^peer 127\.0\.0\.1:{port} closed \(request line too long\)")
        # Other clients are not affected.
        assert bystander.request(f"query {M2}\r\n") == b"OK 1\r\n"
