"""The command line: its texts byte for byte, its exit codes, its files."""

import os

import pytest

from client_harness import (
    HOMEPAGE, MD5, OS_NAME, SHA1, VERSION, name_for_program, needs_terminal, run_against,
    run_hashsift, run_on_terminal, status_of, text_output)
from fake_server import answer_by, unused_port

HEADER = "hashsift for %s version %s\n\n" % (OS_NAME, VERSION)
FOOTER = "The latest version can be found at:\n        %s\n\n" % HOMEPAGE
HELP = (HEADER
        + "hashsift [-hvukxS] [-U FILE] [-K FILE] [-s SERVER] [-p PORT]\n\n"
        "        -h: display this help message\n"
        "        -v: display version information\n"
        "        -u: show only unknown hashes (default)\n"
        "        -k: show only known hashes\n"
        "        -S: display server status (if possible)\n"
        "        -U FILE: write unknown hashes to FILE\n"
        "        -K FILE: write known hashes to FILE\n"
        "        -s SERVER: connect to a specified siftwire server\n"
        "        -p PORT: connect on a specified port\n\n"
        + FOOTER)
VERSION = HEADER + FOOTER
CONFLICT = ("Error: the -k and -u flags cannot be used simultaneously (it would be\n"
            "the same as printing the input file to standard output).  If you need\n"
            "both known and unknown hashes parsed out in a single pass, use the\n"
            "-K and -U flags together to print them into separate files.\n\n"
            "Run this program again with the '-h' flag to see usage options.\n")
PORT = "invalid port: must be in range 1 - 65535\n"

# (arguments, text on standard error, exit code). Standard input holds a hash
# line, so a run that went on would try to connect to an unused port (-1).
CASES = [
    (["-h"], HELP, 0),
    (["-v"], VERSION, 0),
    (["-k", "-u", "-h"], HELP, 0),
    (["-k", "-u", "-v"], VERSION, 0),
    ([""], HELP, 2),
    (["-"], HELP, 2),
    (["k"], HELP, 2),
    (["file.txt"], HELP, 2),
    (["-x"], HELP, 2),
    (["-ku"], HELP, 2),
    (["-Sk"], HELP, 2),
    (["-help"], HELP, 2),
    (["-H"], HELP, 2),
    (["-x", "-h"], HELP, 2),
    (["-h", "-x"], HELP, 0),
    (["-s"], HELP, 2),
    (["-p"], HELP, 2),
    (["-K"], HELP, 2),
    (["-U"], HELP, 2),
    (["-u", "-k"], CONFLICT, 2),
    (["-k", "-S", "-u"], CONFLICT, 2),
    (["-k", "-u", "-p", "abc"], CONFLICT, 2),
    (["-p", "abc"], PORT, 2),
    (["-p", "0"], PORT, 2),
    (["-p", "65536"], PORT, 2),
    (["-p", "+80"], PORT, 2),
    (["-p", "-80"], PORT, 2),
    (["-p", " 80"], PORT, 2),
    (["-p", ""], PORT, 2),
    (["-p", "100000"], PORT, 2),
    (["-p", "99999999999999999999"], PORT, 2),
    (["-p", "9120", "-p", "x"], PORT, 2),
]


@pytest.mark.parametrize("args,text,code", CASES, ids=[" ".join(c[0]) or "empty" for c in CASES])
def test_option_texts_and_exit_codes(args, text, code):
    rc, out, err = run_hashsift(["-s", "127.0.0.1", "-p", str(unused_port())] + args,
                                stdin=MD5 + b" x\n")
    assert err == text_output(text)
    assert out == b""
    assert status_of(rc) == status_of(code)


@pytest.mark.parametrize("port_words", [["-p", "1", "-p", "PORT"], ["-p", "0PORT"]])
def test_last_port_wins_and_leading_zeros(fake_server, port_words):
    server = fake_server([b"OK\r\n", answer_by(lambda h: False)])
    words = [w.replace("PORT", str(server.port)) for w in port_words]
    rc, out, err = run_hashsift(["-s", "127.0.0.1"] + words, stdin=MD5 + b" x\n")
    server.close()
    assert (rc, err) == (0, b"")
    assert out == text_output(MD5 + b" x\n")


def test_value_is_taken_whatever_it_holds(fake_server):
    """-s -p takes "-p" as the server; with no input it is never looked up."""
    rc, out, err = run_hashsift(["-s", "-p", "-k"], stdin=b"")
    assert (rc, out, err) == (0, b"", b"")


def test_output_file_created_before_later_words(tmp_path):
    known = tmp_path / "known.txt"
    known.write_bytes(b"old content\n")
    rc, _, err = run_hashsift(["-K", str(known), "-h"])
    assert (rc, err) == (0, text_output(HELP))
    assert known.read_bytes() == b""


def test_repeated_file_option_uses_the_last_file(fake_server, tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_bytes(b"stale\n")
    server = fake_server([b"OK\r\n", b"OK 10\r\n"])
    r = run_against(server, ["-K", str(a), "-K", str(b)], stdin=MD5 + b" k\n" + SHA1 + b" u\n")
    assert (r.code, r.stdout, r.stderr) == (0, b"", b"")
    assert a.read_bytes() == b""
    assert b.read_bytes() == text_output(MD5 + b" k\n")


@pytest.mark.parametrize("folder", ["no such folder", "Папка ő 日本語 😀"])
@pytest.mark.parametrize("option", ["-K", "-U"])
def test_output_file_that_cannot_be_opened(tmp_path, option, folder):
    missing = str(tmp_path / folder / "out.txt")
    rc, out, err = run_hashsift([option, missing, "-p", str(unused_port())], stdin=MD5 + b" x\n")
    assert status_of(rc) == status_of(-10)
    assert err == text_output("Error: couldn't open %s for writing.\n" % missing)
    assert out == b""


@needs_terminal
def test_refusal_on_a_terminal_shows_the_name_as_given(tmp_path):
    """On Windows the terminal is a console, which shows the name's characters.
    (Wine's console shows a character beyond U+FFFF, an emoji, as two U+FFFD, so
    the name keeps to the others.)"""
    missing = name_for_program(tmp_path / "Папка ő" / "日本語 Ελληνικά.txt")
    code, shown = run_on_terminal(["-U", missing, "-p", str(unused_port())], MD5 + b" x\n")
    assert status_of(code) == status_of(-10)
    assert shown == ("Error: couldn't open %s for writing.\n" % missing).encode()


# Names outside every ANSI code page, and names whose best-fit spelling in one
# (o for ő, u for ű, a folder separator for the fullwidth backslash) is a file
# that is already there: each name reaches its own file, and no other file is
# created or changed. (known name, unknown name, files already there)
UNICODE_NAMES = {
    "Greek and Cyrillic": ("Ελληνικά.txt", "Привет.txt", {}),
    "Japanese and an emoji": ("日本語.txt", "😀 emoji.txt", {}),
    "beside the best-fit spelling": ("Szőlő.txt", "Műsor.txt",
                                     {"Szolo.txt": b"other data\n", "Musor.txt": b"more data\n"}),
    "fullwidth backslash": ("sub＼known.txt", "sub＼unknown.txt", {}),
}


@pytest.mark.parametrize("case", UNICODE_NAMES, ids=list(UNICODE_NAMES))
def test_file_names_are_taken_as_given(fake_server, tmp_path, case):
    known, unknown, existing = UNICODE_NAMES[case]
    (tmp_path / "sub").mkdir()
    for name, content in existing.items():
        (tmp_path / name).write_bytes(content)
    server = fake_server([b"OK\r\n", b"OK 10\r\n"])
    r = run_against(server, ["-K", name_for_program(tmp_path / known),
                             "-U", name_for_program(tmp_path / unknown)],
                    stdin=MD5 + b" k\n" + SHA1 + b" u\n")
    assert (r.code, r.stdout, r.stderr) == (0, b"", b"")
    assert sorted(os.listdir(tmp_path)) == sorted([known, unknown, "sub", *existing])
    assert os.listdir(tmp_path / "sub") == []
    assert (tmp_path / known).read_bytes() == text_output(MD5 + b" k\n")
    assert (tmp_path / unknown).read_bytes() == text_output(SHA1 + b" u\n")
    for name, content in existing.items():
        assert (tmp_path / name).read_bytes() == content


def test_earlier_file_kept_when_a_later_one_fails(tmp_path):
    good = tmp_path / "good"
    missing = str(tmp_path / "none" / "bad")
    rc, _, err = run_hashsift(["-U", str(good), "-K", missing])
    assert status_of(rc) == status_of(-10)
    assert os.path.exists(good) and good.read_bytes() == b""
