"""Routing, status and concurrency: real client, real server, real sockets."""

import hashlib
import os
import re
import threading
from types import SimpleNamespace

import pytest

from e2e_harness import DIGESTS, RUN_TIMEOUT, Corpus, run_client
from server_harness import Server, SlowFeed, free_port

ROUTING = [
    # (name, options, stdout holds, -K file holds, -U file holds)
    ("default", [], "unknown", None, None),
    ("-u", ["-u"], "unknown", None, None),
    ("-k", ["-k"], "known", None, None),
    ("-K", ["-K", "k.txt"], None, "known", None),
    ("-U", ["-U", "u.txt"], None, None, "unknown"),
    ("-K and -U", ["-K", "k.txt", "-U", "u.txt"], None, "known", "unknown"),
    ("-k with -U", ["-k", "-U", "u.txt"], None, None, "unknown"),
]


@pytest.mark.parametrize("options,stdout_holds,known_holds,unknown_holds",
                         [r[1:] for r in ROUTING], ids=[r[0] for r in ROUTING])
def test_routing(server, corpus, tmp_path, options, stdout_holds, known_holds, unknown_holds):
    lines = {"known": corpus.known_lines, "unknown": corpus.unknown_lines, None: []}
    code, out, err = run_client(server, options, corpus.stdin, cwd=tmp_path)
    assert code == 0, err
    assert err == b""
    assert out == Corpus.expected(lines[stdout_holds])
    for name, holds in (("k.txt", known_holds), ("u.txt", unknown_holds)):
        path = tmp_path / name
        if holds is None:
            assert not path.exists()
        else:
            assert path.read_bytes() == Corpus.expected(lines[holds])


def test_batches_and_goodbye_reach_the_server(server, corpus):
    code, out, err = run_client(server, ["-k"], corpus.stdin)
    assert code == 0, err
    # 10000 hashes travel as 4096 + 4096 + 1808, and the run says goodbye.
    server.wait_for_log(
        rf"closed \(bye\): 3 queries, {len(corpus.hash_lines)} hashes, "
        rf"{len(corpus.known_lines)} known$")


def test_known_and_unknown_split_the_input(server, corpus):
    # Checks the corpus itself: both sides are large and of every kind.
    assert len(corpus.known_lines) == 4000
    assert len(corpus.unknown_lines) == 6000
    for side in (corpus.known_lines, corpus.unknown_lines):
        lengths = {len(line.split(" ")[0]) for line in side}
        assert lengths == {32, 40, 64}


STATUS = [("MD5", 0, "128"), ("SHA-1", 1, "160"), ("SHA-256", 2, "256"), ("MIXED", None, "???")]
REPORT = re.compile(rb"^Server reports (\d+) (\S+)-bit hashes, load avgs (\S+) (\S+) (\S+)\n$")


@pytest.mark.parametrize("kind,digest_index,bits", STATUS, ids=[s[0] for s in STATUS])
def test_status_report(tmp_path, kind, digest_index, bits):
    digests = DIGESTS if digest_index is None else [DIGESTS[digest_index]]
    hashes = [digests[i % len(digests)](b"status %d" % i).hexdigest() for i in range(5)]
    known = tmp_path / "known"
    known.write_text("".join(h + "  f\n" for h in hashes))
    with Server([known]) as server:
        code, out, err = run_client(server, ["-S"])
    assert code == 0, err
    match = REPORT.match(out)
    assert match, out
    assert match.group(1) == b"5"
    assert match.group(2) == bits.encode()
    loads = [float(match.group(i)) for i in (3, 4, 5)]
    for reported, actual in zip(loads, os.getloadavg()):
        assert abs(reported - actual) <= 1.0 + actual * 0.5, (loads, os.getloadavg())


def test_several_clients_at_once(tmp_path):
    corpora = [Corpus(5000 + 700 * i, seed=10 + i) for i in range(6)]
    known = tmp_path / "known"
    known.write_text("".join(f"{h}  x\n" for c in corpora for h in c.known_hashes))
    results = [None] * len(corpora)

    with Server([known]) as server:
        def run(i):
            results[i] = run_client(server, ["-K", f"k{i}", "-U", f"u{i}"], corpora[i].stdin,
                                    cwd=tmp_path)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(corpora))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(180)
        assert not any(t.is_alive() for t in threads)

    for i, corpus in enumerate(corpora):
        code, out, err = results[i]
        assert code == 0, err
        assert out == b""
        assert (tmp_path / f"k{i}").read_bytes() == Corpus.expected(corpus.known_lines)
        assert (tmp_path / f"u{i}").read_bytes() == Corpus.expected(corpus.unknown_lines)


def test_a_set_served_from_disk(corpus, tmp_path):
    """--from-disk answers as the set in memory does; once its file is cut
    short, the run that needs what was cut ends with -3, nothing written."""
    from server_harness import run_server

    index = tmp_path / "known.idx"
    code, _, err = run_server(["-o", str(index), str(corpus.write_known_set(tmp_path / "known.sums"))])
    assert code == 0, err
    with Server([index], ["--from-disk"]) as server:
        code, out, err = run_client(server, ["-K", "k.txt", "-U", "u.txt"], corpus.stdin, cwd=tmp_path)
        assert (code, out, err) == (0, b"", b"")
        assert (tmp_path / "k.txt").read_bytes() == Corpus.expected(corpus.known_lines)
        assert (tmp_path / "u.txt").read_bytes() == Corpus.expected(corpus.unknown_lines)
        os.truncate(index, 4096)
        code, out, err = run_client(server, ["-K", "k.txt", "-U", "u.txt"], corpus.stdin, cwd=tmp_path)
        assert code == 256 - 3, err
        assert err == b"Error: server didn't like our query.\n"
        assert (tmp_path / "k.txt").read_bytes() == b"" and (tmp_path / "u.txt").read_bytes() == b""


def test_a_server_still_loading_refuses_the_run_then_answers(tmp_path):
    # Its port is bound from the start, listened on once the set is loaded.
    port = free_port()
    source = tmp_path / "known.fifo"
    os.mkfifo(source)
    known = [hashlib.md5(b"known %d" % i).hexdigest() for i in range(60_000)]
    line = f"{known[-1]}  evidence/file\n".encode()
    feed = SlowFeed(source, known, 3)
    with Server([source], ["-p", str(port)], listening=False) as server:
        assert feed.opened.wait(RUN_TIMEOUT)
        code, out, err = run_client(SimpleNamespace(port=port), ["-k"], line)
        assert (code, out, err) == (255, b"", b"Error: connection refused\n")
        assert not any(text.startswith("listening on") for text in server.log)
        server.wait_until_listening()
        assert run_client(server, ["-k"], line) == (0, line, b"")


def test_a_list_of_a_kind_the_set_holds_none_of(tmp_path):
    # sha256sum lines against an MD5 set: every line unknown, as the protocol
    # has it, and the server's log tells why, once for the run.
    lines = [f"{hashlib.sha256(b'file %d' % i).hexdigest()}  evidence/file {i}" for i in range(5000)]
    stdin = "".join(line + "\n" for line in lines).encode()
    known = tmp_path / "known.md5"
    known.write_text("".join(hashlib.md5(b"file %d" % i).hexdigest() + "  f\n" for i in range(5000)))
    with Server([known]) as server:
        assert run_client(server, [], stdin) == (0, stdin, b"")
        code, out, _ = run_client(server, ["-S"])
        assert code == 0 and out.startswith(b"Server reports 5000 128-bit hashes, ")
        server.stop()
    told = [text for text in server.log if " asked for " in text]
    assert len(told) == 1, server.log_text()
    assert re.fullmatch(r"client 127\.0\.0\.1:\d+ asked for SHA-256 hashes; this set holds none, "
                        r"so they are all answered unknown", told[0])
