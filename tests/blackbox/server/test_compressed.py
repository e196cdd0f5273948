"""Compressed sources: gzip, xz, zstd and bzip2 around hash lists, CSV and
hashdeep files, told by their content, never their names; every member,
stream or frame read; damage, cuts, trailing garbage and compressed
databases or indexes refused, at start-up and on reload; through pipes; in
bounded memory."""

import bz2
import gzip
import lzma
import os
import sqlite3
import subprocess

import pytest

from server_harness import (SANITIZED, PipeWriter, Server, answers, change_while_read, md5, query,
                            reload_now, reloaded, run_server, sha1, sha256)

EXIT_SOURCE = 3
ZSTD = os.environ.get("HASHSIFT_ZSTD", "zstd")


def zstd(data):
    return subprocess.run([ZSTD, "-q", "-c"], input=data, capture_output=True, check=True).stdout


COMPRESS = {"gzip": gzip.compress, "xz": lzma.compress, "zstd": zstd, "bzip2": bz2.compress}
FORMATS = list(COMPRESS)
DECOMPRESS_COMMAND = {"gzip": "gzip -d", "xz": "xz -d", "zstd": "zstd -d", "bzip2": "bzip2 -d"}
UNIT = {"gzip": "member", "xz": "stream", "zstd": "frame", "bzip2": "stream"}


def in_pieces(fmt, data, pieces=2):
    """data compressed as several members, streams or frames one after another."""
    size = len(data) // pieces + 1
    return b"".join(COMPRESS[fmt](data[at:at + size]) for at in range(0, len(data), size))


def digests(tag, count=400):
    return {"md5": [md5(b"%s %d" % (tag, i)) for i in range(count)],
            "sha1": [sha1(b"%s %d" % (tag, i)) for i in range(count)],
            "sha256": [sha256(b"%s %d" % (tag, i)) for i in range(count)]}


def hash_list(sets):
    return "".join(f"{h}  /some/file {i}\n" for hashes in sets.values() for i, h in enumerate(hashes)).encode()


def csv_text(sets):
    rows = ["name,md5,sha1,SHA-256"]
    rows += [f'"file, {i}",{m},{s1},{s2}' for i, (m, s1, s2) in enumerate(zip(*sets.values()))]
    return ("\r\n".join(rows) + "\r\n").encode()


def hashdeep_text(sets):
    lines = ["%%%% HASHDEEP-1.0", "%%%% size,md5,sha1,sha256,filename", "## $ hashdeep -r /evidence", "##"]
    lines += [f"{i},{m},{s1},{s2},/evidence/f{i}" for i, (m, s1, s2) in enumerate(zip(*sets.values()))]
    return ("\n".join(lines) + "\n").encode()


KINDS = {"hash list": hash_list, "CSV": csv_text, "hashdeep": hashdeep_text}
OTHERS = digests(b"nobody", 50)


def every_hash(sets):
    return [h for hashes in sets.values() for h in hashes]


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("fmt", FORMATS)
def test_every_format_around_every_text_kind_is_read_whole(tmp_path, fmt, kind):
    sets = digests(f"{fmt} {kind}".encode())
    # A name that says nothing: the content tells.
    path = tmp_path / "known.txt"
    path.write_bytes(in_pieces(fmt, KINDS[kind](sets), 3))
    with Server([path]) as server:
        summary = server.wait_for_log(r"^loaded ")
        assert summary.startswith("loaded 1200 hashes (MD5 400, SHA-1 400, SHA-256 400)"), summary
        assert "0 rejected" in summary, summary
        assert answers(server, every_hash(sets) + every_hash(OTHERS)) == "1" * 1200 + "0" * 150


def sqlite_file(path):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE FILE (md5 TEXT)")
    db.execute("INSERT INTO FILE VALUES (?)", (md5(b"in a database"),))
    db.commit()
    db.close()
    return path.read_bytes()


def index_file(path):
    listed = path.with_suffix(".md5")
    listed.write_text(f"{md5(b'in an index')}  a\n")
    code, out, err = run_server(["-o", str(path), str(listed)])
    assert code == 0, err
    return path.read_bytes()


@pytest.mark.parametrize("fmt,make,what", [
    ("gzip", sqlite_file, "an SQLite database"), ("xz", index_file, "an index"),
    ("zstd", index_file, "an index"), ("bzip2", sqlite_file, "an SQLite database"),
])
def test_a_compressed_database_or_index_is_refused_with_what_to_do(tmp_path, fmt, make, what):
    path = tmp_path / "source"
    path.write_bytes(COMPRESS[fmt](make(tmp_path / "made")))
    code, out, err = run_server(["-p", "0", str(path)])
    assert code == EXIT_SOURCE, err
    assert (f"hashsift-server: cannot read hash file {path}: {what} compressed with {fmt}, which must be read "
            f"at random places: decompress it first ({DECOMPRESS_COMMAND[fmt]}) and name the decompressed file"
            in err), err


def damaged(fmt, how, data):
    """(compressed data so damaged, the refusal's reason after "PATH: ")."""
    good = in_pieces(fmt, data)
    if how == "cut":
        return good[:-7], f"truncated {fmt} data: it ends within a {UNIT[fmt]}"
    if how == "trailing garbage":
        return good + b"\n# a line added\n", f"trailing garbage after the {fmt} data, at byte {len(good)}"
    middle = bytearray(good)
    middle[len(good) * 3 // 4] ^= 0x55
    return bytes(middle), f"corrupt {fmt} data: "


@pytest.mark.parametrize("how", ["cut", "corrupt", "trailing garbage"])
@pytest.mark.parametrize("fmt", FORMATS)
def test_damaged_compressed_data_stops_the_start(tmp_path, fmt, how):
    good = tmp_path / "good.md5"
    good.write_text(f"{md5(b'fine')}  a\n")
    path = tmp_path / "damaged"
    data, reason = damaged(fmt, how, hash_list(digests(b"damaged", 3000)))
    path.write_bytes(data)
    code, out, err = run_server(["-p", "0", str(good), str(path)])
    assert code == EXIT_SOURCE, err
    assert f"hashsift-server: cannot read hash file {path}: {reason}" in err, err
    assert "listening" not in err


MAGIC_SIZE = {"gzip": 2, "xz": 6, "zstd": 4, "bzip2": 4}


# A last member cut within its first bytes is cut short, not garbage.
@pytest.mark.parametrize("within", ["first byte", "all but the last byte"])
@pytest.mark.parametrize("fmt", FORMATS)
def test_a_cut_within_the_magic_bytes_of_the_last_member_is_told_as_truncated(tmp_path, fmt, within):
    whole = COMPRESS[fmt](hash_list(digests(b"whole", 100)))
    last = COMPRESS[fmt](hash_list(digests(b"last", 100)))
    path = tmp_path / "cut"
    path.write_bytes(whole + last[:1 if within == "first byte" else MAGIC_SIZE[fmt] - 1])
    code, out, err = run_server(["-p", "0", str(path)])
    assert code == EXIT_SOURCE, err
    assert f"hashsift-server: cannot read hash file {path}: truncated {fmt} data: it ends within a {UNIT[fmt]}\n" in err
    assert "listening" not in err


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_reload_reads_compressed_sources_and_keeps_the_set_when_they_are_damaged(tmp_path, fmt):
    first, second = digests(b"first", 300), digests(b"second", 300)
    path = tmp_path / "known"
    path.write_bytes(COMPRESS[fmt](hash_list(first)))
    with Server([path]) as server:
        assert server.wait_for_log(r"^loaded ").startswith("loaded 900 hashes")
        for how in ("cut", "corrupt", "trailing garbage"):
            data, reason = damaged(fmt, how, hash_list(second))
            (tmp_path / "new").write_bytes(data)
            os.replace(tmp_path / "new", path)
            line = reloaded(server, reload_now(server))
            assert line.startswith("reload failed after ") and "still serving the old set of 900 hashes" in line
            assert f"cannot read hash file {path}: {reason}" in line, line
            assert answers(server, every_hash(first) + every_hash(second)) == "1" * 900 + "0" * 900
        (tmp_path / "new").write_bytes(in_pieces(fmt, hash_list(second), 4))
        os.replace(tmp_path / "new", path)
        assert reloaded(server, reload_now(server)).startswith("reload done in ")
        assert answers(server, every_hash(first) + every_hash(second)) == "0" * 900 + "1" * 900


@pytest.mark.parametrize("fmt", FORMATS)
def test_compressed_data_through_a_pipe(tmp_path, fmt):
    sets = digests(b"piped", 2000)
    path = tmp_path / "known.fifo"
    os.mkfifo(path)
    PipeWriter(path, in_pieces(fmt, hash_list(sets), 3))
    with Server([path]) as server:
        assert server.wait_for_log(r"^loaded ").startswith("loaded 6000 hashes"), server.log_text()
        assert answers(server, every_hash(sets) + every_hash(OTHERS)) == "1" * 6000 + "0" * 150


@pytest.mark.parametrize("fmt,trouble,reason", [
    ("zstd", "trailing garbage", "trailing garbage after the zstd data, at byte "),
    ("gzip", "database", "an SQLite database compressed with gzip, which must be read at random places"),
])
def test_a_pipe_of_damaged_or_random_access_data_is_refused(tmp_path, fmt, trouble, reason):
    path = tmp_path / "source.fifo"
    os.mkfifo(path)
    if trouble == "database":
        data = COMPRESS[fmt](sqlite_file(tmp_path / "made.db"))
    else:
        data = COMPRESS[fmt](hash_list(digests(b"x", 10))) + b"junk"
    PipeWriter(path, data)
    code, out, err = run_server(["-p", "0", str(path)])
    assert code == EXIT_SOURCE, err
    assert f"cannot read hash file {path}: {reason}" in err, err


def test_a_compressed_line_of_a_gibibyte_costs_a_few_chunks(tmp_path):
    first, second = md5(b"long compressed line"), sha1(b"after it")
    # Members of a MiB of name each: a file of a megabyte holding a line of a
    # gibibyte, which is never held whole.
    name = gzip.compress(b"n" * (1 << 20), 1)
    big = tmp_path / "one-line.gz"
    with open(big, "wb") as out:
        out.write(gzip.compress(f"{first}  ".encode()))
        for _ in range(1024):
            out.write(name)
        out.write(gzip.compress(f"\n{second}  b\n".encode()))
    # A pipe read first holds the load up, so that the RSS before it can be taken.
    gate = tmp_path / "gate.fifo"
    os.mkfifo(gate)
    server = Server([gate, big], listening=False)
    with server:
        server.wait_for_log(r"^waiting for a writer on ")
        before = server.memory_kib()["VmRSS"]
        PipeWriter(gate, f"{md5(b'gate')}\n".encode())
        server.wait_until_listening()
        started = server.memory_kib()
        assert query(server, [first, second, md5(b"gate"), md5(b"other")]) == b"OK 1110\r\n"
    print(f"1 GiB compressed line: RSS {before} KiB before the load, peak {started['VmHWM']} KiB")
    if SANITIZED:
        return  # the sanitizer's allocator decides these figures
    assert started["VmHWM"] <= before + 64 * 1024


def cut_behind(path, position):
    """Cuts the file short, at a place the reader has not reached."""
    os.truncate(path, position + (os.path.getsize(path) - position) // 2)


@pytest.mark.parametrize("change,instead", [(None, "trailing garbage"), (cut_behind, "truncated gzip data")],
                         ids=["a row appended", "cut short"])
def test_a_compressed_file_changed_while_it_is_read_stops_the_start(tmp_path, change, instead):
    # CSV, read on the thread that decompresses it: slow enough to be caught.
    path = tmp_path / "big.csv.gz"
    rows = "".join(f"file {i},{md5(b'csv %d' % i)}\n" for i in range(600_000))
    path.write_bytes(gzip.compress(("name,md5\n" + rows).encode(), 1))
    server = Server([path], listening=False)
    with server:
        change_while_read(server.proc.pid, path, *([change] if change else []))
        assert server.finish() == EXIT_SOURCE, server.log_text()
    # The change is the cause, not what it made of the data.
    assert f"hashsift-server: cannot read hash file {path}: it changed while it was read" in server.log_text()
    assert instead not in server.log_text()
