"""Archives as reference sets come: zips of a CSV or an SQLite database,
tarballs of several lists, compressed or not; every member a source of its
own, named ARCHIVE:MEMBER, passed over only by name or type; refused whole
when a member is encrypted, compressed by a method not read, or damaged,
at start-up and on reload; a member read at random places copied into a
private file of no name."""

import gzip
import io
import lzma
import os
import signal
import sqlite3
import struct
import subprocess
import tarfile
import time
import zipfile

import pytest

from server_harness import (SANITIZED, PipeWriter, Server, answers, change_while_read, md5, reload_now,
                            reloaded, run_server, sha1, sha256)

EXIT_SOURCE = 3
ZSTD = os.environ.get("HASHSIFT_ZSTD", "zstd")
ZIP = os.environ.get("HASHSIFT_ZIP", "zip")
REFERENCE_CSV_HEADER = '"SHA-1","MD5","CRC32","FileName","FileSize","ProductCode","OpSystemCode","SpecialCode"'


def digests(tag, count):
    return {"md5": [md5(b"%s %d" % (tag, i)) for i in range(count)],
            "sha1": [sha1(b"%s %d" % (tag, i)) for i in range(count)],
            "sha256": [sha256(b"%s %d" % (tag, i)) for i in range(count)]}


def reference_csv(sets):
    """As a reference set's publisher writes it: quoted, upper-case hex, CR LF."""
    rows = [REFERENCE_CSV_HEADER]
    rows += [f'"{s1.upper()}","{m.upper()}","{i:08X}","file {i}.dll",{i * 7},{i % 50},"{i % 9}",""'
             for i, (m, s1) in enumerate(zip(sets["md5"], sets["sha1"]))]
    return ("\r\n".join(rows) + "\r\n").encode()


def hash_list(hashes):
    return "".join(f"{h}  /usr/share/doc/{i}\n" for i, h in enumerate(hashes)).encode()


def zip_bytes(members, method=zipfile.ZIP_DEFLATED):
    """members: (name, bytes) pairs; a name ending in '/' is a directory."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return out.getvalue()


def tar_bytes(members):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as archive:
        for name, data in members:
            info = tarfile.TarInfo(name.rstrip("/"))
            if name.endswith("/"):
                info.type = tarfile.DIRTYPE
                archive.addfile(info)
                continue
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


def zstd(data):
    return subprocess.run([ZSTD, "-q", "-c"], input=data, capture_output=True, check=True).stdout


def sqlite_bytes(path, sets):
    """A database with a FILE table beside other tables and a view, as reference sets ship them."""
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE PKG (package_id INTEGER PRIMARY KEY, name TEXT)")
    db.execute("CREATE TABLE FILE (sha256 TEXT, sha1 TEXT, md5 TEXT, crc32 TEXT, file_name TEXT, file_size INTEGER,"
               " package_id INTEGER)")
    db.execute("CREATE VIEW named AS SELECT file_name, md5 FROM FILE")
    db.executemany("INSERT INTO FILE VALUES (?, ?, ?, ?, ?, ?, ?)",
                   [(s2.upper(), s1.upper(), m.upper(), "00000000", f"f{i}", i, 1)
                    for i, (m, s1, s2) in enumerate(zip(sets["md5"], sets["sha1"], sets["sha256"]))])
    db.commit()
    db.close()
    data = path.read_bytes()
    path.unlink()
    return data


def every(sets, kinds=("md5", "sha1", "sha256")):
    return [h for kind in kinds for h in sets[kind]]


OTHERS = digests(b"nobody", 40)


def check_answers(server, sets, kinds=("md5", "sha1", "sha256")):
    known = every(sets, kinds)
    assert answers(server, known + every(OTHERS)) == "1" * len(known) + "0" * len(every(OTHERS))


def replace(path, data):
    """As a set is replaced: a new file renamed over the old."""
    path.with_name(path.name + ".new").write_bytes(data)
    os.replace(path.with_name(path.name + ".new"), path)


def test_a_zip_of_the_quoted_csv_at_start_and_on_reload(tmp_path):
    first, second = digests(b"first csv", 500), digests(b"second csv", 700)
    path = tmp_path / "reference_modern.zip"
    path.write_bytes(zip_bytes([("reference_modern/hashes.csv", reference_csv(first))]))
    with Server([path]) as server:
        summary = server.wait_for_log(r"^loaded ")
        assert summary.startswith("loaded 1000 hashes (MD5 500, SHA-1 500, SHA-256 0) from 1 sources"), summary
        assert "0 rejected" in summary, summary
        check_answers(server, first, ("md5", "sha1"))
        replace(path, zip_bytes([("reference_modern/hashes.csv", reference_csv(second))]))
        assert reloaded(server, reload_now(server)).startswith("reload done in ")
        check_answers(server, second, ("md5", "sha1"))
        assert answers(server, every(first, ("md5", "sha1"))) == "0" * 1000


def test_a_zip_of_an_sqlite_database_is_read_from_a_private_file_of_no_name(tmp_path):
    first, second = digests(b"first db", 300), digests(b"second db", 200)
    private = tmp_path / "private"
    private.mkdir()
    path = tmp_path / "reference_android.zip"
    db = sqlite_bytes(tmp_path / "made.db", first)
    path.write_bytes(zip_bytes([("reference_android.db", db)]))
    with Server([path], env={"TMPDIR": str(private)}) as server:
        line = server.wait_for_log(r"^extracting ")
        assert line == (f"extracting {path}:reference_android.db into a private file in {private} ({len(db)} bytes), "
                        "as it is read at random places"), line
        assert server.wait_for_log(r"^loaded ").startswith("loaded 900 hashes (MD5 300, SHA-1 300, SHA-256 300)")
        check_answers(server, first)
        assert os.listdir(private) == []
        replace(path, zip_bytes([("reference_android.db", sqlite_bytes(tmp_path / "made.db", second))]))
        assert reloaded(server, reload_now(server)).startswith("reload done in ")
        check_answers(server, second)
        assert os.listdir(private) == []


@pytest.mark.parametrize("compress,name", [(gzip.compress, "lists.tar.gz"), (zstd, "lists.tar.zst"),
                                           (lambda data: data, "lists.tar")])
def test_a_tarball_of_several_lists_at_start_and_on_reload(tmp_path, compress, name):
    a, b, c = (digests(tag, 400)["md5"] for tag in (b"list a", b"list b", b"list c"))
    sha = digests(b"list d", 300)["sha256"]
    members = [("set/", b""), ("set/a.md5sums", hash_list(a)), ("set/b.md5sums", hash_list(b)),
               # Compressed once more inside: read as a compressed source.
               ("set/c.md5sums.gz", gzip.compress(hash_list(c))), ("set/d.sha256", hash_list(sha))]
    path = tmp_path / name
    path.write_bytes(compress(tar_bytes(members)))
    with Server([path]) as server:
        assert server.wait_for_log(r"^loaded ").startswith("loaded 1500 hashes (MD5 1200, SHA-1 0, SHA-256 300) "
                                                          "from 4 sources"), server.log_text()
        assert f"skipped {path}:set/: a directory" in server.log
        assert answers(server, a + b + c + sha + every(OTHERS)) == "1" * 1500 + "0" * 120
        replace(path, compress(tar_bytes(members[:2])))
        assert reloaded(server, reload_now(server)).startswith("reload done in ")
        assert answers(server, a + b) == "1" * 400 + "0" * 400


def test_members_are_passed_over_by_name_or_type_each_with_one_line(tmp_path):
    sets = digests(b"with docs", 100)
    path = tmp_path / "set.zip"
    members = [("README.txt", b"Read me first"), ("LICENSE", b"All rights"), ("docs/", b""),
               ("docs/manual.pdf", b"%PDF-1.4 \x00\x01"), ("__MACOSX/._hashes.md5", b"\x00\x05\x16\x07"),
               ("hashes.md5", hash_list(sets["md5"])), ("empty.md5", b"")]
    path.write_bytes(zip_bytes(members))
    with Server([path]) as server:
        assert server.wait_for_log(r"^loaded ").startswith("loaded 100 hashes (MD5 100, SHA-1 0, SHA-256 0) from 1 "
                                                          "sources")
        assert [line for line in server.log if line.startswith("skipped ")] == [
            f"skipped {path}:README.txt: its name is of a document, not a source (readme*)",
            f"skipped {path}:LICENSE: its name is of a document, not a source (license*)",
            f"skipped {path}:docs/: a directory",
            f"skipped {path}:docs/manual.pdf: its name is of a document, not a source (*.pdf)",
            f"skipped {path}:__MACOSX/._hashes.md5: what an archiver or desktop adds, not a source",
            f"skipped {path}:empty.md5: empty",
        ]
        check_answers(server, sets, ("md5",))


def test_rejected_lines_and_an_index_name_the_member(tmp_path):
    sets = digests(b"named", 30)
    path = tmp_path / "set.tar.gz"
    # A name beyond ASCII, as a pax header holds it, shown as it is.
    path.write_bytes(gzip.compress(tar_bytes([("x/Szőlő ΔΣ.md5", hash_list(sets["md5"]) + b"not a hash\n"),
                                              ("x/export.csv", reference_csv(sets))])))
    index = tmp_path / "set.idx"
    code, out, err = run_server(["-o", str(index), str(path)])
    assert code == 0, err
    assert f'{path}:x/Szőlő ΔΣ.md5:31: not a hash line, skipped: "not a hash"' in err, err
    with Server([index]) as server:
        # The index's list shows what is not ASCII as '?', for files too.
        assert server.wait_for_log(r"^  hash list ") == f"  hash list {path}:x/Sz??l?? ????.md5: 30 hashes"
        assert server.wait_for_log(r"^  CSV ") == f"  CSV {path}:x/export.csv: 60 hashes"
        check_answers(server, sets, ("md5", "sha1"))
    # And a zip's, marked UTF-8.
    zipped = tmp_path / "set.zip"
    zipped.write_bytes(zip_bytes([("日本/list.md5", b"not a hash\n" + hash_list(sets["md5"]))]))
    code, out, err = run_server(["-o", str(index), str(zipped)])
    assert code == 0, err
    assert f'{zipped}:日本/list.md5:1: not a hash line, skipped: "not a hash"' in err, err


def encrypted_zip(tmp_path, data):
    plain = tmp_path / "secret.md5"
    plain.write_bytes(data)
    path = tmp_path / "encrypted.zip"
    subprocess.run([ZIP, "-q", "-j", "-P", "password", str(path), str(plain)], check=True)
    plain.unlink()
    return path


def deflate64_zip(data):
    """A zip whose member says Deflate64 (method 9), as Windows Explorer writes
    those over 2 GiB; the zip tools cannot write one."""
    made = bytearray(zip_bytes([("big.csv", data), ("other.md5", hash_list([md5(b"other")]))]))
    struct.pack_into("<H", made, 8, 9)
    struct.pack_into("<H", made, made.find(b"PK\x01\x02") + 10, 9)
    return bytes(made)


def damaged_zip(data):
    made = bytearray(zip_bytes([("README", b"x"), ("a.md5", data)], zipfile.ZIP_STORED))
    made[made.find(b"  /usr/share/doc/600\n")] ^= 0x55
    return bytes(made)


def refusals(tmp_path):
    """(archive bytes, the reason after "cannot read hash file PATH").
    Every one also holds a member that would load."""
    data = hash_list(digests(b"refused", 2000)["md5"])
    return {
        "encrypted": (encrypted_zip(tmp_path, data).read_bytes(),
                      ":secret.md5: it is encrypted, and this server reads no encrypted member: extract it with its "
                      "password (for example unzip -p {path} secret.md5 > FILE) and name the file"),
        "deflate64": (deflate64_zip(data),
                      ":big.csv: compressed with Deflate64 (zip method 9), which libarchive does not read; extract it "
                      "and load it through a pipe: unzip -p {path} big.csv | hashsift-server -o INDEX /dev/stdin (an "
                      "SQLite database: unzip -p {path} big.csv > FILE, then name FILE)"),
        "damaged": (damaged_zip(data), ":a.md5: damaged zip archive at byte "),
        "cut short": (zip_bytes([("a.md5", data)])[:-30],
                      ": damaged zip archive: the record at its end that says where its directory lies is missing "
                      "(cut short, or damaged at its end)"),
        "no member gives a hash": (zip_bytes([("README", b"x"), ("doc/", b""), ("empty.md5", b"")]),
                                   ": no member of this zip archive gave a hash (0 read, 3 skipped by their names "
                                   "or types)"),
        "an archive inside": (zip_bytes([("inner.tar", tar_bytes([("a.md5", data)]))]),
                              ":inner.tar: a tar archive inside an archive, which this server does not read: extract "
                              "it first and name it"),
        "a member of no kind": (zip_bytes([("a.md5", data), ("setup.exe", b"MZ\x90\x00\x03\x00")]),
                                ":setup.exe: binary data of no kind this server reads"),
    }


@pytest.mark.parametrize("case", ["encrypted", "deflate64", "damaged", "cut short", "no member gives a hash",
                                  "an archive inside", "a member of no kind"])
def test_a_refused_archive_stops_the_start_and_a_reload_keeps_the_old_set(tmp_path, case):
    data, reason = refusals(tmp_path)[case]
    path = tmp_path / "set.zip"
    path.write_bytes(data)
    expected = f"cannot read hash file {path}" + reason.format(path=path)
    code, out, err = run_server(["-p", "0", str(path)])
    assert code == EXIT_SOURCE, err
    assert f"hashsift-server: {expected}" in err, err
    assert "listening" not in err

    good = digests(b"good", 50)
    path.write_bytes(zip_bytes([("good.md5", hash_list(good["md5"]))]))
    with Server([path]) as server:
        check_answers(server, good, ("md5",))
        replace(path, data)
        line = reloaded(server, reload_now(server))
        assert line.startswith("reload failed after ") and "still serving the old set of 50 hashes" in line, line
        assert expected in line, line
        check_answers(server, good, ("md5",))


def test_a_damaged_tarball_names_the_member_and_the_byte(tmp_path):
    lists = [(f"l{i}.md5", hash_list(digests(b"tar %d" % i, 300)["md5"])) for i in range(3)]
    tar = tar_bytes(lists)
    second = 512 + (len(lists[0][1]) + 511) // 512 * 512
    cases = {
        # A member's header damaged: its checksum fails.
        "header": (tar[:second + 100] + b"X" + tar[second + 101:],
                   f": damaged tar archive at byte {second + 512}, after its member l0.md5: Damaged tar archive"),
        "cut at a member's end": (tar[:second], ": truncated tar archive: it ends after its member l0.md5 without the "
                                                "zero blocks that end a tar archive"),
        "cut within a member": (tar[:second + 2000], ":l1.md5: damaged tar archive at byte "),
    }
    for name, (data, reason) in cases.items():
        path = tmp_path / "set.tar"
        path.write_bytes(data)
        code, out, err = run_server(["-p", "0", str(path)])
        assert code == EXIT_SOURCE, (name, err)
        assert f"hashsift-server: cannot read hash file {path}{reason}" in err, (name, err)


def test_archives_through_a_pipe(tmp_path):
    sets = digests(b"piped", 2000)
    fifo = tmp_path / "set.fifo"
    os.mkfifo(fifo)
    PipeWriter(fifo, gzip.compress(tar_bytes([("a.md5", hash_list(sets["md5"])), ("b.sha1", hash_list(sets["sha1"]))])))
    with Server([fifo]) as server:
        assert server.wait_for_log(r"^loaded ").startswith("loaded 4000 hashes"), server.log_text()
        check_answers(server, sets, ("md5", "sha1"))
    # A zip says what it holds at its end: not from a pipe.
    PipeWriter(fifo, zip_bytes([("a.md5", hash_list(sets["md5"]))]))
    code, out, err = run_server(["-p", "0", str(fifo)])
    assert code == EXIT_SOURCE, err
    assert (f"cannot read hash file {fifo}: a zip archive in a pipe, which must be read where it lies (its directory "
            "is at its end): save it to a file and name that") in err, err


def test_an_index_and_a_database_inside_a_tar(tmp_path):
    listed, in_db = digests(b"indexed", 100), digests(b"in a db", 100)
    (tmp_path / "listed.md5").write_bytes(hash_list(listed["md5"]))
    index = tmp_path / "made.idx"
    code, out, err = run_server(["-o", str(index), str(tmp_path / "listed.md5")])
    assert code == 0, err
    path = tmp_path / "both.tar.xz"
    path.write_bytes(lzma.compress(tar_bytes([("set.idx", index.read_bytes()),
                                              ("set.db", sqlite_bytes(tmp_path / "made.db", in_db))])))
    with Server([path]) as server:
        assert server.wait_for_log(r"^loaded ").startswith("loaded 400 hashes (MD5 200, SHA-1 100, SHA-256 100)")
        assert answers(server, listed["md5"] + every(in_db)) == "1" * 400


def test_an_archive_changed_while_it_is_read_is_not_trusted(tmp_path):
    path = tmp_path / "big.tar.gz"
    rows = "".join(f"file {i},{md5(b'csv %d' % i)}\n" for i in range(600_000))
    path.write_bytes(gzip.compress(tar_bytes([("big.csv", ("name,md5\n" + rows).encode())]), 1))
    server = Server([path], listening=False)
    with server:
        change_while_read(server.proc.pid, path)
        assert server.finish() == EXIT_SOURCE, server.log_text()
    assert f"hashsift-server: cannot read hash file {path}: it changed while it was read" in server.log_text()


def test_a_stop_during_extraction_leaves_nothing_behind(tmp_path):
    """The member is copied into a file of no name: none in the folder while
    it is copied, and the server that is stopped then leaves none."""
    private = tmp_path / "private"
    private.mkdir()
    db = sqlite_bytes(tmp_path / "made.db", digests(b"stopped", 3000))
    tar = tar_bytes([("set.db", db)])
    fifo = tmp_path / "set.fifo"
    os.mkfifo(fifo)
    # Half the database now, the rest never: the copy waits part way.
    writer = PipeWriter(fifo, tar[:512 + len(db) // 2], keep_open=True)
    server = Server([fifo], listening=False, env={"TMPDIR": str(private)})
    with server:
        server.wait_for_log(r"^extracting ")
        assert writer.written.wait(10)  # the copy now waits for the rest
        fds = f"/proc/{server.proc.pid}/fd"
        deadline = time.monotonic() + 10
        copies = []
        while not copies and time.monotonic() < deadline:
            copies = [os.readlink(f"{fds}/{fd}") for fd in os.listdir(fds)
                      if os.readlink(f"{fds}/{fd}").startswith(str(private))]
        assert copies and all(copy.endswith(" (deleted)") for copy in copies), copies
        assert os.listdir(private) == []
        started = time.monotonic()
        assert server.stop(signal.SIGTERM) == 0
        assert time.monotonic() - started < 1
    writer.close()
    assert os.listdir(private) == []


def test_a_member_of_one_long_line_costs_a_few_chunks(tmp_path):
    first, second = md5(b"long line in a zip"), sha1(b"after it")
    line = f"{first}  ".encode() + b"n" * (256 << 20) + f"\n{second}  b\n".encode()
    path = tmp_path / "one-line.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        archive.writestr("one-line.md5", line)
    del line
    gate = tmp_path / "gate.fifo"
    os.mkfifo(gate)
    server = Server([gate, path], listening=False)
    with server:
        server.wait_for_log(r"^waiting for a writer on ")
        before = server.memory_kib()["VmRSS"]
        PipeWriter(gate, f"{md5(b'gate')}\n".encode())
        server.wait_until_listening()
        peak = server.memory_kib()["VmHWM"]
        assert answers(server, [first, second, md5(b"gate"), md5(b"other")]) == "1110"
    print(f"256 MiB line in a zip: RSS {before} KiB before the load, peak {peak} KiB")
    if SANITIZED:
        return  # the sanitizer's allocator decides these figures
    assert peak <= before + 64 * 1024
