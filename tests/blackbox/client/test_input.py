"""Which input lines are looked up, how they travel, and how the input phase ends."""

import os
import subprocess
import tempfile
import time

import pytest

from client_harness import (
    COMMAND, MD5, NO_HASH, NUL_INPUT, SEND, SHA1, SHA256, TIMEOUT, input_of, numbered, queries_on,
    run_against, server_args, start_against, status_of, text_output)
from fake_server import ThenClose, answer_by


ALL_UNKNOWN = answer_by(lambda h: False)

# (input line, hash expected in the query or None when the line is rejected,
#  the line as written to the output)
LINE_CASES = {
    "md5 with name": (MD5 + b"  /bin/ls", MD5, MD5 + b"  /bin/ls"),
    "sha1 with name": (SHA1 + b" file", SHA1, SHA1 + b" file"),
    "sha256 with name": (SHA256 + b" file", SHA256, SHA256 + b" file"),
    "capitals kept": (MD5.upper() + b" X", MD5.upper(), MD5.upper() + b" X"),
    "mixed case kept": (b"D41d8Cd98f00B204e9800998ecf8427E x", b"D41d8Cd98f00B204e9800998ecf8427E", None),
    "hash alone": (MD5, MD5, MD5),
    "trailing spaces": (MD5 + b"   ", MD5, MD5 + b"   "),
    "crlf line end": (MD5 + b" f\r", MD5, MD5 + b" f"),
    "cr inside removed": (MD5[:10] + b"\r" + MD5[10:] + b" a\rb", MD5, MD5 + b" ab"),
    "escaped name": (b"\\" + MD5 + b"  back\\\\slash", MD5, b"\\" + MD5 + b"  back\\\\slash"),
    "escaped sha256": (b"\\" + SHA256 + b"  new\\nline", SHA256, None),
    "backslash before bad hash": (b"\\" + MD5[:31] + b"  x", None, None),
    "two backslashes": (b"\\\\" + MD5 + b"  x", None, None),
    "31 digits": (MD5[:31] + b" x", None, None),
    "33 digits": (MD5 + b"0 x", None, None),
    "39 digits": (SHA1[:39] + b" x", None, None),
    "41 digits": (SHA1 + b"0 x", None, None),
    "63 digits": (SHA256[:63] + b" x", None, None),
    "65 digits": (SHA256 + b"0 x", None, None),
    "a g in the hash": (b"g" + MD5[1:] + b" x", None, None),
    "byte above 0x7f": (b"\xe9" + MD5[1:] + b" x", None, None),
    "leading space": (b" " + MD5 + b" x", None, None),
    "tab after hash": (MD5 + b"\tx", None, None),
    "empty line": (b"", None, None),
    "text line": (b"total 42", None, None),
}


@pytest.mark.parametrize("case", LINE_CASES, ids=list(LINE_CASES))
def test_line_judged_by_its_first_word(fake_server, case):
    line, hash_, written = LINE_CASES[case]
    server = fake_server([b"OK\r\n", ALL_UNKNOWN])
    r = run_against(server, stdin=line + b"\n")
    if hash_ is None:
        # Alone in the input, a rejected line of text is input in the wrong form.
        blank = line.strip(b" \t") == b""
        assert (status_of(r.code), r.stderr) == ((0, b"") if blank else
                                                 (status_of(-10), text_output(NO_HASH)))
        assert r.connections == 0 and r.wire == b""
        assert r.stdout == b""
    else:
        assert (r.code, r.stderr) == (0, b"")
        assert r.wire == b"Version: 2.0\r\nquery " + hash_ + b"\r\nBYE\r\n"
        assert r.stdout == text_output((written or line) + b"\n")


def test_mixed_kinds_share_one_query_in_input_order(fake_server):
    lines = [MD5 + b" a", b"junk", SHA256 + b" b", SHA1 + b" c", b"", MD5.upper() + b" d"]
    server = fake_server([b"OK\r\n", ALL_UNKNOWN])
    r = run_against(server, stdin=b"\n".join(lines) + b"\n")
    assert r.code == 0
    assert r.wire == (b"Version: 2.0\r\nquery " + b" ".join([MD5, SHA256, SHA1, MD5.upper()])
                      + b"\r\nBYE\r\n")
    accepted = [lines[0], lines[2], lines[3], lines[5]]
    assert r.stdout == text_output(input_of(accepted))


def test_last_line_without_line_feed(fake_server):
    server = fake_server([b"OK\r\n", ALL_UNKNOWN])
    r = run_against(server, stdin=MD5 + b" one\n" + SHA1 + b" two")
    assert r.code == 0
    assert r.stdout == text_output(MD5 + b" one\n" + SHA1 + b" two\n")


def test_ctrl_z_byte_does_not_end_the_input(fake_server):
    """Windows reads a text-mode stream only up to a 0x1A byte; standard input is
    read in binary mode there, so every later line still counts, as on POSIX."""
    lines = [MD5 + b" before\x1a after", b"\x1a", SHA1 + b" later"]
    server = fake_server([b"OK\r\n", ALL_UNKNOWN])
    r = run_against(server, stdin=b"\n".join(lines) + b"\n")
    assert (r.code, r.stderr) == (0, b"")
    assert r.wire == b"Version: 2.0\r\nquery " + MD5 + b" " + SHA1 + b"\r\nBYE\r\n"
    assert r.stdout == text_output(lines[0] + b"\n" + lines[2] + b"\n")


# Empty or blank input ends quietly; text without a single hash line is input
# in the wrong form, told apart from "every file is known". None of them
# contacts the server. (standard input, exit code)
NOTHING_LOOKED_UP = {
    "empty": (b"", 0),
    "empty lines": (b"\n\n", 0),
    "blank lines": (b" \t\n\t\r\n   \n", 0),
    "a UTF-8 byte-order mark alone": (b"\xef\xbb\xbf\n", 0),
    "plain text": (b"no hashes here\n" * 100, -10),
    "sha256sum --tag": (b"SHA256 (a) = " + SHA256 + b"\n", -10),
    "tab-separated": (MD5 + b"\ta\n" + SHA1 + b"\tb\n", -10),
    "CSV export": (b'"md5","name"\n"' + MD5 + b'","a"\n', -10),
    "a hash behind blank lines of spaces": (b" \n " + MD5 + b"\n", -10),
}


@pytest.mark.parametrize("case", NOTHING_LOOKED_UP, ids=list(NOTHING_LOOKED_UP))
def test_nothing_looked_up_never_contacts_the_server(fake_server, case):
    stdin, code = NOTHING_LOOKED_UP[case]
    server = fake_server()
    r = run_against(server, stdin=stdin)
    assert status_of(r.code) == status_of(code)
    assert r.stderr == (text_output(NO_HASH) if code else b"")
    assert r.stdout == b"" and r.connections == 0


# Input that holds a NUL byte is no text: the line that holds it and every
# later line are not looked up. When no line before it was looked up, nothing
# is sent at all.
NUL_BEFORE_ANY_HASH = {
    "md5sum -z output": MD5 + b"  a\x00" + SHA1 + b"  b c\x00" + SHA256 + b"  \\x\x00",
    "UTF-16LE without a byte-order mark": (MD5 + b"  a\n" + SHA1 + b"  b\n").decode().encode(
        "utf-16-le"),
    "UTF-16BE without a byte-order mark": (MD5 + b"  a\n" + SHA1 + b"  b\n").decode().encode(
        "utf-16-be"),
    "a NUL inside the hash": MD5[:5] + b"\x00" + MD5[5:] + b"  a\n" + SHA1 + b"  b\n",
    "a NUL before the hash": b"\x00" + MD5 + b"  a\n",
    "a NUL after the hash": MD5 + b" name\x00rest\n" + SHA1 + b"  b\n",
    "a NUL after a UTF-8 byte-order mark": b"\xef\xbb\xbf\x00" + MD5 + b"  a\n",
    # A NUL comes before the judgement of the input's form.
    "blank lines and a NUL": b" \n\t\r\n \x00\n",
    "text lines and a NUL": b"total 42\n\x00\n" + MD5 + b"  a\n",
}


@pytest.mark.parametrize("case", NUL_BEFORE_ANY_HASH, ids=list(NUL_BEFORE_ANY_HASH))
def test_nul_byte_before_any_hash_line_is_refused_before_anything_is_sent(fake_server, case):
    server = fake_server([b"OK\r\n", ALL_UNKNOWN])
    r = run_against(server, stdin=NUL_BEFORE_ANY_HASH[case])
    assert status_of(r.code) == status_of(-10)
    assert r.stderr == text_output(NUL_INPUT)
    assert r.stdout == b"" and r.connections == 0


@pytest.mark.parametrize("stdin_kind", ["pipe", "file"])
def test_nul_byte_after_two_batches_of_hash_lines(fake_server, tmp_path, stdin_kind):
    # From a file, the NUL is met while reading ahead during the first
    # answer: it waits for its turn after the second batch.
    lines = numbered(4096 + 3)
    data = input_of(lines) + MD5 + b"  name\x00\n" + SHA1 + b"  later\n"
    server = fake_server([b"OK\r\n", ALL_UNKNOWN, ALL_UNKNOWN])
    if stdin_kind == "pipe":
        r = run_against(server, stdin=data)
        code, out, err = r.code, r.stdout, r.stderr
    else:
        (tmp_path / "input").write_bytes(data)
        with open(tmp_path / "input", "rb") as stdin:
            proc = subprocess.run(COMMAND + server_args(server.port), stdin=stdin,
                                  capture_output=True, timeout=TIMEOUT)
        server.close()
        code, out, err = proc.returncode, proc.stdout, proc.stderr
    assert status_of(code) == status_of(-10)
    assert err == text_output(NUL_INPUT)
    assert out == text_output(input_of(lines))
    hashes = [l.split(b" ")[0] for l in lines]
    assert bytes(server.received) == (b"Version: 2.0\r\nquery " + b" ".join(hashes[:4096])
                                      + b"\r\nquery " + b" ".join(hashes[4096:]) + b"\r\nBYE\r\n")


def test_nul_byte_is_reported_before_a_failed_goodbye(fake_server):
    # The server answers the batch in a reply cut off by a reset, so the goodbye cannot be sent.
    server = fake_server([b"OK\r\n", ThenClose(b"OK 00\r", pause=0.1, reset=True)])
    lines = numbered(2)
    r = run_against(server, stdin=input_of(lines) + b"\x00\n")
    assert status_of(r.code) == status_of(-10)
    assert r.stderr == text_output(NUL_INPUT + SEND)
    assert r.stdout == text_output(input_of(lines))


def test_one_hash_line_among_text_is_a_normal_run(fake_server):
    server = fake_server([b"OK\r\n", ALL_UNKNOWN])
    r = run_against(server, stdin=b"header\n" + MD5 + b"  a\nfooter\n")
    assert (r.code, r.stderr) == (0, b"")
    assert r.stdout == text_output(MD5 + b"  a\n")


def test_lines_of_any_length_are_read_whole(fake_server):
    long_name = b"n" * 300000
    lines = [MD5 + b" " + long_name, b"x" * 100000, SHA1 + b" after"]
    server = fake_server([b"OK\r\n", ALL_UNKNOWN])
    r = run_against(server, stdin=b"\n".join(lines) + b"\n")
    assert r.code == 0
    assert r.wire == b"Version: 2.0\r\nquery " + MD5 + b" " + SHA1 + b"\r\nBYE\r\n"
    assert r.stdout == text_output(lines[0] + b"\n" + lines[2] + b"\n")


def test_utf8_byte_order_mark_is_skipped(fake_server):
    server = fake_server([b"OK\r\n", ALL_UNKNOWN])
    r = run_against(server, stdin=b"\xef\xbb\xbf" + MD5 + b" a\n\xef\xbb\xbf" + SHA1 + b" b\n")
    assert r.code == 0
    # Only the very first bytes are a byte-order mark; later lines keep theirs.
    assert r.wire == b"Version: 2.0\r\nquery " + MD5 + b"\r\nBYE\r\n"
    assert r.stdout == text_output(MD5 + b" a\n")


@pytest.mark.parametrize("bom", [b"\xff\xfe", b"\xfe\xff"])
def test_utf16_input_is_refused_before_anything_is_sent(fake_server, bom):
    text = (MD5.decode() + " a\n").encode("utf-16-le" if bom == b"\xff\xfe" else "utf-16-be")
    server = fake_server([b"OK\r\n", ALL_UNKNOWN])
    r = run_against(server, stdin=bom + text)
    assert status_of(r.code) == status_of(-10)
    assert r.stderr == text_output(
        b"Error: standard input is UTF-16 text; convert it to UTF-8 first.\n")
    assert r.connections == 0 and r.stdout == b""


@pytest.mark.parametrize("count,sizes", [(4095, [4095]), (4096, [4096]), (4097, [4096, 1]),
                                         (8192 + 5, [4096, 4096, 5])])
def test_batches_of_4096(fake_server, count, sizes):
    lines = numbered(count)
    stdin = b"".join(l + b"\nrejected line\n" for l in lines)
    server = fake_server([b"OK\r\n"] + [ALL_UNKNOWN] * len(sizes))
    r = run_against(server, stdin=stdin)
    assert r.code == 0
    assert [len(q.split(b" ")) - 1 for q in queries_on(r.wire)] == sizes
    assert r.wire.endswith(b"\r\nBYE\r\n") and r.wire.count(b"BYE") == 1
    assert r.stdout == text_output(input_of(lines))


def test_full_batch_is_queried_before_more_input_is_read(fake_server):
    """With 4096 lines given and the input still open, the query is already out."""
    server = fake_server([b"OK\r\n", ALL_UNKNOWN, ALL_UNKNOWN])
    proc = start_against(server)
    proc.stdin.write(input_of(numbered(4096)))
    proc.stdin.flush()
    deadline = time.monotonic() + TIMEOUT
    while len(queries_on(bytes(server.received))) < 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    first = queries_on(bytes(server.received))
    proc.stdin.write(numbered(1, 4096)[0] + b"\n")
    out, err = proc.communicate(timeout=TIMEOUT)
    server.close()
    assert len(first) == 1 and len(first[0].split(b" ")) == 4097
    assert proc.returncode == 0, err
    assert [len(q.split(b" ")) - 1 for q in queries_on(bytes(server.received))] == [4096, 1]


@pytest.mark.skipif(os.name == "nt", reason="a directory cannot be standard input")
def test_read_error_on_standard_input(fake_server):
    server = fake_server()
    with tempfile.TemporaryDirectory() as folder:
        fd = os.open(folder, os.O_RDONLY)
        try:
            proc = subprocess.run(COMMAND + server_args(server.port),
                                  stdin=fd, capture_output=True, timeout=TIMEOUT)
        finally:
            os.close(fd)
    server.close()
    assert status_of(proc.returncode) == status_of(-10)
    assert proc.stderr == text_output(b"Error: couldn't read standard input.\n")
    assert server.connections == 0
