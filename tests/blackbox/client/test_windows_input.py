"""The input the README's "Making input on Windows" recipes make, byte for
byte as PowerShell, certutil and cmd write it (tests/support/windows_input;
Wine has none of them): each file holds what its recipe writes, the README
still gives that recipe, and the client reads it as the README says."""

import subprocess
from pathlib import Path

import pytest

from client_harness import (COMMAND, NO_HASH, TIMEOUT, name_for_program, server_args, status_of,
                            text_output)
from fake_server import answer_by

FIXTURES = Path(__file__).resolve().parents[2] / "support" / "windows_input"
README = (Path(__file__).resolve().parents[3] / "README.md").read_text(encoding="utf-8")

BOM = b"\xef\xbb\xbf"
# Get-FileHash's lines for four files ("", "a", "abc", "message digest"),
# SHA-256 in capitals, two spaces, the full path.
LINES = [
    "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855  C:\\evidence\\empty.txt",
    "CA978112CA1BBDCAFAC231B39A23DC4DA786EFF8147C4E72B9807785AFEE48BB  C:\\evidence\\Szőlő ΔΣ 日本.txt",
    "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD  C:\\evidence\\sub dir\\abc.txt",
    "F7846F55CF23E14EEBEAB5B4E1550CAD5B509E3348FBC4EFA3A1413D393CB650  C:\\evidence\\notes, final.txt",
]
# The server knows the empty file and abc.txt.
KNOWN = {LINES[0].split()[0].lower(), LINES[2].split()[0].lower()}


def crlf(lines, encoding="utf-8", errors="strict"):
    return "".join(line + "\r\n" for line in lines).encode(encoding, errors)


UTF8 = crlf(LINES)
ASCII = crlf(LINES, "ascii", "replace")  # every character beyond ASCII a "?"
LOWER = crlf([line[:64].lower() + line[64:] for line in LINES])
CERTUTIL = (b"SHA256 hash of C:\\evidence\\sub dir\\abc.txt:\r\n"
            b"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\r\n"
            b"CertUtil: -hashfile command completed successfully.\r\n")

# (fixture, its exact bytes, how it reaches standard input, the recipes of
#  the README that write it, the lines looked up as the client writes them)
READ = {
    "PowerShell 7 pipeline, or 5.1 with $OutputEncoding": (
        "get-filehash-lines.txt", UTF8, "pipe",
        ['Get-ChildItem C:\\evidence -Recurse -File -Force | Get-FileHash |\n'
         '        ForEach-Object { "$($_.Hash)  $($_.Path)" } |\n'
         '        hashsift -s lookup.example -U unknown.txt -K known.txt',
         "$OutputEncoding = [System.Text.UTF8Encoding]::new()"],
        UTF8.replace(b"\r", b"")),
    "Windows PowerShell 5.1 pipeline as it comes": (
        "get-filehash-lines-ascii.txt", ASCII, "pipe",
        ['        ForEach-Object { "$($_.Hash)  $($_.Path)" } |\n'
         '        hashsift -s lookup.example -U unknown.txt -K known.txt'],
        ASCII.replace(b"\r", b"")),
    "Set-Content -Encoding UTF8 in 5.1, and a UTF-16 file converted there": (
        "get-filehash-lines-bom.txt", BOM + UTF8, "file",
        ['| Set-Content -Encoding UTF8 hashes.txt',
         "Get-Content -Encoding Unicode hashes.txt | Set-Content -Encoding UTF8 hashes-utf8.txt",
         'cmd /c "hashsift -s lookup.example -U unknown.txt -K known.txt < hashes.txt"'],
        UTF8.replace(b"\r", b"")),
    "certutil in a for loop of cmd, code page 65001": (
        "certutil-loop.txt", LOWER, "file",
        ["chcp 65001",
         """(for /r C:\\evidence %f in (*) do @for /f %h in ('certutil -hashfile "%f" SHA256 ^| find /v ":"') """
         """do @echo %h  %f) > hashes.txt"""],
        LOWER.replace(b"\r", b"")),
    "certutil alone: the hash line without its name": (
        "certutil-hashfile.txt", CERTUTIL, "pipe",
        ['certutil -hashfile "C:\\evidence\\sub dir\\abc.txt" SHA256'],
        b"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"),
}


def says(words):
    """Whether the README says these words, however its lines are wrapped."""
    return " ".join(words.split()) in " ".join(README.split())


def run_on(fixture, how, args, server, tmp_path):
    """The client with the fixture as its standard input, from a pipe or, as
    cmd's < gives it, from the file itself."""
    data = (FIXTURES / fixture).read_bytes()
    if how == "pipe":
        proc = subprocess.run(COMMAND + server_args(server.port) + args, input=data, capture_output=True,
                              cwd=tmp_path, timeout=TIMEOUT)
    else:
        with open(FIXTURES / fixture, "rb") as stdin:
            proc = subprocess.run(COMMAND + server_args(server.port) + args, stdin=stdin, capture_output=True,
                                  cwd=tmp_path, timeout=TIMEOUT)
    server.close()
    return proc


@pytest.mark.parametrize("case", READ, ids=list(READ))
def test_each_recipes_bytes_are_read_as_the_readme_says(fake_server, tmp_path, case):
    fixture, exact, how, recipes, looked_up = READ[case]
    assert (FIXTURES / fixture).read_bytes() == exact
    for recipe in recipes:
        assert recipe in README, recipe
    known, unknown = tmp_path / "known.txt", tmp_path / "unknown.txt"
    server = fake_server([b"OK\r\n", answer_by(lambda h: h.lower().decode() in KNOWN)])
    proc = run_on(fixture, how, ["-K", name_for_program(known), "-U", name_for_program(unknown)], server,
                  tmp_path)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")
    lines = looked_up.splitlines(keepends=True)
    hashes = [line.split(b" ")[0].rstrip(b"\n") for line in lines]
    assert bytes(server.received) == b"Version: 2.0\r\nquery " + b" ".join(hashes) + b"\r\nBYE\r\n"
    assert known.read_bytes() == text_output(b"".join(l for l, h in zip(lines, hashes)
                                                      if h.lower().decode() in KNOWN))
    assert unknown.read_bytes() == text_output(b"".join(l for l, h in zip(lines, hashes)
                                                        if h.lower().decode() not in KNOWN))


UTF16 = b"\xff\xfe" + crlf(LINES, "utf-16-le")
# (fixture, its exact bytes, the README's words for it, the message)
REFUSED = {
    "> or Out-File in Windows PowerShell 5.1: UTF-16 LE": (
        "get-filehash-lines-utf16.txt", UTF16,
        "Do not write the lines with `>` or `Out-File` in Windows PowerShell 5.1: both write UTF-16 LE",
        b"Error: standard input is UTF-16 text; convert it to UTF-8 first.\n"),
    "Export-Csv of Windows PowerShell": (
        "get-filehash-ps51.csv", None, "Its own table, and its `Export-Csv` file, are not such lines", NO_HASH),
    "Export-Csv of PowerShell 7": (
        "get-filehash-ps7.csv", None, "Its own table, and its `Export-Csv` file, are not such lines", NO_HASH),
}


@pytest.mark.parametrize("case", REFUSED, ids=list(REFUSED))
def test_input_in_another_form_is_refused_before_anything_is_sent(fake_server, tmp_path, case):
    fixture, exact, words, message = REFUSED[case]
    if exact is not None:
        assert (FIXTURES / fixture).read_bytes() == exact
    assert says(words), words
    server = fake_server([b"OK\r\n", answer_by(lambda h: True)])
    proc = run_on(fixture, "file", ["-U", name_for_program(tmp_path / "unknown.txt")], server, tmp_path)
    assert status_of(proc.returncode) == status_of(-10)
    assert proc.stderr == text_output(message)
    assert server.connections == 0 and proc.stdout == b""
    assert (tmp_path / "unknown.txt").read_bytes() == b""
