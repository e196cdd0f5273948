"""The conversation with the server: handshake, query replies, routing, failures."""

import time

import pytest

from client_harness import (
    BAD_QUERY, HANDSHAKE, MD5, MISMATCH, NETWORK, SEND, SHA1, TIMEOUT, UNKNOWN, input_of,
    numbered, queries_on, run_against, run_hashsift, server_args, start_against, status_of,
    text_output)
from fake_server import CLOSE, Delay, Pieces, Silent, ThenClose, answer_by, unused_port

A_LINE = MD5 + b" first file"
B_LINE = SHA1 + b" second"
INPUT = A_LINE + b"\n" + B_LINE + b"\n"
QUERY_WIRE = b"Version: 2.0\r\nquery " + MD5 + b" " + SHA1 + b"\r\n"



@pytest.mark.parametrize("reply", [b"OK\n", b"OK\r\n", b"OK 2.0\r\n", b"OK anything else\r\n"])
def test_version_replies_accepted(fake_server, reply):
    r = run_against(fake_server([reply, b"OK 00\r\n"]), stdin=INPUT)
    assert (r.code, r.stderr) == (0, b"")
    assert r.wire == QUERY_WIRE + b"BYE\r\n"


@pytest.mark.parametrize("reply", [b"ok\r\n", b"NOT OK\r\n", b" OK\r\n", b"\r\n", b"ERROR\r\n", CLOSE])
def test_version_replies_refused(fake_server, reply):
    r = run_against(fake_server([reply]), stdin=INPUT)
    assert status_of(r.code) == status_of(-2)
    assert r.stderr == text_output(HANDSHAKE)
    assert r.stdout == b""
    assert r.wire == b"Version: 2.0\r\n"


def test_server_closing_on_accept_fails_the_handshake(fake_server):
    r = run_against(fake_server(close_on_accept=True), stdin=INPUT)
    assert status_of(r.code) == status_of(-2)
    assert r.stderr == text_output(HANDSHAKE)


# (arguments, query reply, stdout, -K file, -U file); None: the file is not named.
ROUTING = {
    "default shows unknown": ([], b"OK 10\r\n", B_LINE + b"\n", None, None),
    "-u shows unknown": (["-u"], b"OK 10\r\n", B_LINE + b"\n", None, None),
    "-k shows known": (["-k"], b"OK 10\r\n", A_LINE + b"\n", None, None),
    "2 counts as unknown": ([], b"OK 12\r\n", B_LINE + b"\n", None, None),
    "any other byte is unknown": (["-k"], b"OK 1x\r\n", A_LINE + b"\n", None, None),
    "extra words ignored": ([], b"OK 10 extra\r\n", B_LINE + b"\n", None, None),
    "bare line feed": ([], b"OK 01\n", A_LINE + b"\n", None, None),
    "-K only": (["-K", "K"], b"OK 11\r\n", b"", INPUT, None),
    "-U only, all known": (["-U", "U"], b"OK 11\r\n", b"", None, b""),
    "-K and -U": (["-K", "K", "-U", "U"], b"OK 01\r\n", b"", B_LINE + b"\n", A_LINE + b"\n"),
    "-k changes nothing with files": (["-k", "-U", "U"], b"OK 01\r\n", b"", None, A_LINE + b"\n"),
}


@pytest.mark.parametrize("case", ROUTING, ids=list(ROUTING))
def test_routing(fake_server, tmp_path, case):
    args, reply, stdout, known, unknown = ROUTING[case]
    args = [str(tmp_path / a) if a in ("K", "U") else a for a in args]
    r = run_against(fake_server([b"OK\r\n", reply]), args, stdin=INPUT)
    assert (r.code, r.stderr) == (0, b"")
    assert r.stdout == text_output(stdout)
    for name, expected in (("K", known), ("U", unknown)):
        path = tmp_path / name
        assert path.exists() == (expected is not None)
        if expected is not None:
            assert path.read_bytes() == text_output(expected)
    assert r.wire == QUERY_WIRE + b"BYE\r\n"


# (query reply, message, exit code): nothing of the batch may be written.
FAILURES = {
    "one word": (b"OK\r\n", UNKNOWN, -6),
    "answer too long": (b"OK 101\r\n", MISMATCH, -5),
    "answer too short": (b"OK 1\r\n", MISMATCH, -5),
    "two spaces": (b"OK  10\r\n", MISMATCH, -5),
    "lower case ok": (b"ok 10\r\n", BAD_QUERY, -3),
    "NOT": (b"NOT 10\r\n", BAD_QUERY, -3),
    "NOT SUPPORTED": (b"NOT SUPPORTED\r\n", BAD_QUERY, -3),
    "leading space": (b" OK 10\r\n", BAD_QUERY, -3),
    "empty line": (b"\r\n", BAD_QUERY, -3),
    "closed instead of a reply": (CLOSE, NETWORK, -4),
    "reset instead of a reply": (ThenClose(b"", reset=True), NETWORK, -4),
    "endless line": (b"9" * (1024 * 1024 + 10), NETWORK, -4),
}


@pytest.mark.parametrize("case", FAILURES, ids=list(FAILURES))
def test_query_failures(fake_server, tmp_path, case):
    reply, message, code = FAILURES[case]
    known = tmp_path / "K"
    for args in ([], ["-K", str(known)]):
        r = run_against(fake_server([b"OK\r\n", reply]), args, stdin=INPUT)
        assert status_of(r.code) == status_of(code), args
        assert r.stderr == text_output(message)
        assert r.stdout == b""
        assert r.wire == QUERY_WIRE
    assert known.read_bytes() == b""


def test_lines_written_before_a_failure_are_delivered(fake_server):
    lines = numbered(4097)
    server = fake_server([b"OK\r\n", answer_by(lambda h: False), b"OK 11\r\n"])
    r = run_against(server, stdin=input_of(lines))
    assert status_of(r.code) == status_of(-5)
    assert r.stdout == text_output(input_of(lines[:4096]))


def test_refused_connection(tmp_path):
    known = tmp_path / "K"
    code, out, err = run_hashsift(server_args(unused_port()) + ["-K", str(known)], INPUT)
    assert status_of(code) == status_of(-1)
    assert err == text_output(b"Error: connection refused\n")
    assert out == b"" and known.read_bytes() == b""


def test_one_connection_for_every_batch(fake_server):
    lines = numbered(3 * 4096)
    server = fake_server([b"OK\r\n"] + [answer_by(lambda h: h.endswith(b"7"))] * 3)
    r = run_against(server, ["-k"], stdin=input_of(lines))
    assert r.code == 0
    assert r.connections == 1
    assert r.wire.startswith(b"Version: 2.0\r\nquery ") and r.wire.endswith(b"\r\nBYE\r\n")
    assert r.wire.count(b"Version") == 1 and len(queries_on(r.wire)) == 3
    assert r.stdout == text_output(input_of(l for l in lines if l.split()[0].endswith(b"7")))


# The reply arrives in ways the line reader must put together.
ARRIVALS = {
    "in pieces": [b"OK\r\n", Pieces(b"O", b"K 1", b"0\r", b"\n")],
    "with the handshake reply": [b"OK\r\nOK 10\r\n", Silent],
    "after several seconds": [b"OK\r\n", Delay(2.5, b"OK 10\r\n")],
    "without line feed, then closed": [b"OK\r\n", ThenClose(b"OK 10")],
}


@pytest.mark.parametrize("case", ARRIVALS, ids=list(ARRIVALS))
def test_reply_arrival(fake_server, case):
    r = run_against(fake_server(ARRIVALS[case]), stdin=INPUT)
    assert (r.code, r.stderr) == (0, b"")
    assert r.stdout == text_output(B_LINE + b"\n")


def test_nul_bytes_in_a_reply_are_kept(fake_server):
    three = INPUT + MD5.upper() + b" third\n"
    r = run_against(fake_server([b"OK\r\n", b"OK 1\x000\r\n"]), stdin=three)
    assert (r.code, r.stderr) == (0, b"")
    assert r.stdout == text_output(B_LINE + b"\n" + MD5.upper() + b" third\n")


def feed_two_batches_with_a_pause(server):
    """Gives one full batch, waits while the server acts, then gives the rest."""
    proc = start_against(server)
    proc.stdin.write(input_of(numbered(4096)))
    proc.stdin.flush()
    time.sleep(1.0)
    out, err = proc.communicate(input_of(numbered(2, 4096)), timeout=TIMEOUT)
    server.close()
    return proc.returncode, out, err


def test_failed_send_of_a_query(fake_server):
    server = fake_server([b"OK\r\n", ThenClose(b"OK " + b"0" * 4096 + b"\r\n", pause=0.2, reset=True)])
    code, out, err = feed_two_batches_with_a_pause(server)
    assert status_of(code) == status_of(-9)
    assert err == text_output(SEND)
    assert out == text_output(input_of(numbered(4096)))


def test_failed_send_of_the_goodbye_line(fake_server):
    server = fake_server([b"OK\r\n", ThenClose(b"OK " + b"0" * 4096 + b"\r\n", pause=0.2, reset=True)])
    proc = start_against(server)
    proc.stdin.write(input_of(numbered(4096)))
    proc.stdin.flush()
    time.sleep(1.0)
    out, err = proc.communicate(b"", timeout=TIMEOUT)
    server.close()
    assert status_of(proc.returncode) == status_of(-9)
    assert err == text_output(SEND)
    assert out == text_output(input_of(numbered(4096)))
