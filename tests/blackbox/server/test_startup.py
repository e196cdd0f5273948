"""Hash files, the start-up summary, the command line and exit codes."""

import os
import re
import subprocess

import pytest

from server_harness import Server, md5, run_server, sha1, sha256, write_hash_file

EXIT_USAGE, EXIT_HASH_FILE, EXIT_LISTEN = 2, 3, 4


def query(server, hashes):
    with server.connect() as client:
        return client.request("query " + " ".join(hashes) + "\r\n")


def test_lists_made_by_the_real_tools(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    names = ["plain", "with space", "back\\slash", "new\nline"]
    contents = {}
    for i, name in enumerate(names):
        contents[name] = f"file number {i}\n".encode()
        (data / name).write_bytes(contents[name])
    lists = []
    for tool in ["md5sum", "sha1sum", "sha256sum"]:
        out = subprocess.run([tool, *names], cwd=data, capture_output=True, check=True).stdout
        lists.append(write_hash_file(tmp_path / f"list.{tool}", []))
        lists[-1].write_bytes(out)
    # The names with a backslash or a line feed come out in the escaped form.
    assert b"\n\\" in (tmp_path / "list.md5sum").read_bytes()

    with Server(lists) as server:
        summary = server.wait_for_log(r"^loaded ")
        assert "loaded 12 hashes (MD5 4, SHA-1 4, SHA-256 4) from 3 sources" in summary
        assert "0 rejected" in summary
        wanted = [f(c) for c in contents.values() for f in (md5, sha1, sha256)]
        assert query(server, wanted) == b"OK " + b"1" * 12 + b"\r\n"
        assert query(server, [md5(b"other"), sha1(b"other")]) == b"OK 00\r\n"


def test_dpkg_style_list_with_comments_and_blanks(tmp_path):
    lines = ["# made by hand", "", md5(b"a") + "  usr/bin/a", "   ",
             md5(b"b").upper() + "  usr/share/doc/b/copyright", md5(b"a") + "  usr/bin/a-again"]
    path = write_hash_file(tmp_path / "pkg.md5sums", lines)
    with Server([path]) as server:
        summary = server.wait_for_log(r"^loaded ")
        assert "loaded 2 hashes (MD5 2, SHA-1 0, SHA-256 0) from 1 sources" in summary
        assert "1 duplicates, 0 rejected" in summary
        assert query(server, [md5(b"a"), md5(b"b"), md5(b"c")]) == b"OK 110\r\n"
        with server.connect() as client:
            assert client.request("STATUS\r\n").startswith(b"OK 2 MD5 ")


@pytest.mark.parametrize("kind,digest", [
    ("MD5", md5), ("SHA-1", sha1), ("SHA-256", sha256)])
def test_status_names_a_single_kind(tmp_path, kind, digest):
    path = write_hash_file(tmp_path / "one-kind", [digest(b"x") + "  x", digest(b"y") + "  y"])
    with Server([path]) as server, server.connect() as client:
        assert client.request("STATUS\r\n").startswith(f"OK 2 {kind} 1 ".encode())


def test_rejected_lines_are_reported(tmp_path):
    good = md5(b"good")
    bad_at = [2, 4, 5]
    lines = [good, "not a hash", "", "x" * 32, good[:-1] + "  short"]
    path = write_hash_file(tmp_path / "mixed.txt", lines)
    with Server([path]) as server:
        for number in bad_at:
            server.wait_for_log(rf"^{re.escape(str(path))}:{number}: not a hash line")
        assert "3 rejected" in server.wait_for_log(r"^loaded ")
        assert query(server, [good]) == b"OK 1\r\n"


def test_only_the_first_rejected_lines_are_shown(tmp_path):
    # One good line: a file of junk alone is refused (test_sources.py).
    path = write_hash_file(tmp_path / "junk.txt", [f"junk {i}" for i in range(25)] + [md5(b"a")])
    with Server([path]) as server:
        server.wait_for_log(r"^loaded 1 hashes")
        shown = [line for line in server.log if ": not a hash line" in line]
        assert len(shown) == 10
        assert shown[0].startswith(f"{path}:1:") and shown[-1].startswith(f"{path}:10:")
        assert "... and 15 more rejected not shown" in server.log
        assert "25 rejected" in server.wait_for_log(r"^loaded ")
        with server.connect() as client:
            assert client.request("STATUS\r\n").startswith(b"OK 1 MD5 ")


def test_unreadable_hash_files_stop_the_start(tmp_path):
    good = write_hash_file(tmp_path / "good", [md5(b"a")])
    for bad in [tmp_path / "missing", tmp_path]:
        code, out, err = run_server(["-p", "0", str(good), str(bad)])
        assert code == EXIT_HASH_FILE, err
        assert f"hashsift-server: cannot read hash file {bad}: " in err
        assert "listening on" not in err


BAD_COMMAND_LINES = [
    ([], "no source given"),
    (["-x", "F"], "unknown option '-x'"),
    (["-p", "70000", "F"], "-p: the port must be a number from 0 to 65535, not '70000'"),
    (["-p", "abc", "F"], "-p: the port must be a number from 0 to 65535, not 'abc'"),
    (["-t", "-5", "F"], "-t: the timeout must be a whole number of seconds"),
    (["-a", "localhost", "F"], "-a: not a numeric IPv4 or IPv6 address: 'localhost'"),
    (["F", "-p"], "option -p needs a value"),
    (["-c", "0", "F"], "-c: the connection cap must be a number from 1 to 1000000, not '0'"),
    (["-A", "10.1.2.0/16", "F"], "-A: address bits set past the prefix length: '10.1.2.0/16'"),
]


@pytest.mark.parametrize("args,message", BAD_COMMAND_LINES, ids=[m for _, m in BAD_COMMAND_LINES])
def test_bad_command_lines(tmp_path, args, message):
    good = write_hash_file(tmp_path / "good", [md5(b"a")])
    args = [str(good) if a == "F" else a for a in args]
    code, out, err = run_server(args)
    assert code == EXIT_USAGE
    assert err.startswith("hashsift-server: " + message)
    assert "Try 'hashsift-server -h' for help." in err
    assert out == ""


def test_help():
    code, out, err = run_server(["-h"])
    assert code == 0
    assert out.startswith("Usage: hashsift-server [-a ADDRESS] [-p PORT] [-A NETWORK]... [-c MAX]\n"
                          "                       [-t SECONDS] [-L LOOPS] [-j THREADS] [-d KINDS]\n"
                          "                       [-q SQL] SOURCE...\n"
                          "       hashsift-server -o INDEX [-M SIZE] [-d KINDS] [-q SQL] SOURCE...\n")
    assert "\n  -v, --version    show the version and exit\n" in out
    assert err == ""


# The version of the build, without reading a source (one that is missing
# here), whatever comes beside it.
@pytest.mark.parametrize("args", [["-v"], ["--version"], ["-p", "0", "missing", "--version"]],
                         ids=["-v", "--version", "with a source"])
def test_version(args):
    code, out, err = run_server(args)
    assert (code, out, err) == (0, f"hashsift-server {os.environ['HASHSIFT_VERSION']}\n", "")


def test_port_in_use(tmp_path):
    good = write_hash_file(tmp_path / "good", [md5(b"a")])
    with Server([good]) as first:
        code, out, err = run_server(["-p", str(first.port), str(good)])
        assert code == EXIT_LISTEN
        assert f"hashsift-server: cannot listen on 127.0.0.1:{first.port}: " in err
        # The first one still serves.
        assert query(first, [md5(b"a")]) == b"OK 1\r\n"
