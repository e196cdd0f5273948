"""-S: the status report and every way it can fail."""

import pytest

from client_harness import MD5, run_against, status_of, text_output
from fake_server import CLOSE, ThenClose

UNSUPPORTED = b"Server does not support status queries.\n"
INCORRECT = b"Server returned an incorrect status string\n"
NETWORK = b"Error: network failure.\n"

# (status reply, report on standard output or None, message, exit code)
CASES = {
    "sha-1": (b"OK 900 SHA-1 a b 0.5 0.25 0.125\r\n",
              b"Server reports 900 160-bit hashes, load avgs 0.5 0.25 0.125\n", b"", 0),
    "%g with precision 3": (b"OK 42 SHA-256 a b 1.2345 12.345 1234.5\r\n",
                            b"Server reports 42 256-bit hashes, load avgs 1.23 12.3 1.23e+03\n", b"", 0),
    "small and integral loads": (b"OK 7 MD5 a b 0.00001 2 100\r\n",
                                 b"Server reports 7 128-bit hashes, load avgs 1e-05 2 100\n", b"", 0),
    "lower-case name": (b"OK 42 sha-1 a b 1 2 3\r\n",
                        b"Server reports 42 ???-bit hashes, load avgs 1 2 3\n", b"", 0),
    "any first word but NOT": (b"ERROR 42 MD5 a b 1 2 3\r\n",
                               b"Server reports 42 128-bit hashes, load avgs 1 2 3\n", b"", 0),
    "not numbers": (b"OK many MD5 a b x y z\r\n",
                    b"Server reports 0 128-bit hashes, load avgs 0 0 0\n", b"", 0),
    "leading digits only": (b"OK 12abc MIXED a b 1.5x -2 +3e1\r\n",
                            b"Server reports 12 ???-bit hashes, load avgs 1.5 -2 30\n", b"", 0),
    "beyond 32 bits": (b"OK 5000000000 SHA-256 a b 1 1 1\r\n",
                       b"Server reports 5000000000 256-bit hashes, load avgs 1 1 1\n", b"", 0),
    "negative count": (b"OK -3 MD5 a b 1 1 1\r\n",
                       b"Server reports -3 128-bit hashes, load avgs 1 1 1\n", b"", 0),
    "nine words": (b"OK 1 MD5 a b 1 2 3 extra\r\n",
                   b"Server reports 1 128-bit hashes, load avgs 1 2 3\n", b"", 0),
    "NOT": (b"NOT\r\n", None, UNSUPPORTED, -7),
    "NOT SUPPORTED": (b"NOT SUPPORTED\r\n", None, UNSUPPORTED, -7),
    "three words": (b"OK 42 MD5\r\n", None, INCORRECT, -8),
    "seven words": (b"OK 42 MD5 a b 1 2\r\n", None, INCORRECT, -8),
    "empty line": (b"\r\n", None, INCORRECT, -8),
    "closed instead of a reply": (CLOSE, None, INCORRECT, -8),
    "reset instead of a reply": (ThenClose(b"", reset=True), None, INCORRECT, -8),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_status_report(fake_server, case):
    reply, report, message, code = CASES[case]
    r = run_against(fake_server([b"OK\r\n", reply]), ["-S"], stdin=MD5 + b" x\n")
    assert status_of(r.code) == status_of(code)
    assert r.stdout == (text_output(report) if report else b"")
    assert r.stderr == text_output(message)
    # Standard input is never read and no goodbye line follows.
    assert r.wire == b"Version: 2.0\r\nSTATUS\r\n"


def test_status_after_a_failed_handshake(fake_server):
    r = run_against(fake_server([b"NO\r\n"]), ["-S"])
    assert status_of(r.code) == status_of(-2)
    assert r.stderr == text_output(b"Error: server handshake failed\n")
    assert r.wire == b"Version: 2.0\r\n"


def test_status_when_the_handshake_reply_ends_the_stream(fake_server):
    """The version reply arrives and the stream ends; the status read finds nothing."""
    r = run_against(fake_server([ThenClose(b"OK")]), ["-S"])
    assert status_of(r.code) == status_of(-4)
    assert r.stderr == text_output(NETWORK)
