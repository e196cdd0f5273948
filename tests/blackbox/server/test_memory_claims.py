"""Memory claimed only once it is known to fit: a start, a reload and -o work
out what they need and what the process may have, and refuse with both
figures instead of being ended by the kernel's OOM killer; -o builds within
-M, spilling sorted runs beside the index, the same bytes as without.

What the process may have is read from a tree of fake /proc and /sys files
(--memory-root, a test seam) or, for RLIMIT_AS, set for real. A memory
cgroup, which CI does not give, is measured by hand (bench/results.md)."""

import os
import re
import resource
import signal
import subprocess
import threading
import time

import pytest

from server_harness import (REPLY_TIMEOUT, SANITIZED, SERVER, MemInfoFeed, PipeWriter, Server, answers, fake_root,
                            meminfo, reload_now, reloaded, run_server)

KIB = 1 << 10
MIB = 1 << 20
# Each kind's distinct hashes: more than the 6 MiB of digests that -M 8M
# lets the build hold.
PER_KIND = 200_000
NEEDS_INDEX = ("; serve it from disk (--from-disk, with an index built by -o), free memory on this machine, "
               "or lower -c")
MACHINE = "the memory this machine has available (MemAvailable in /proc/meminfo)"


def byte_size(n):
    """As the server writes a size."""
    units = ["KiB", "MiB", "GiB", "TiB"]
    value, unit = n / 1024, 0
    while value >= 1023.95 and unit + 1 < len(units):
        value /= 1024
        unit += 1
    return f"{value:.1f} {units[unit]}"


def long_ago(*paths):
    """Written an hour ago: a reload reads them at once."""
    past = time.time() - 3600
    for path in paths:
        os.utime(path, (past, past))


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    """A list of PER_KIND hashes of each kind, a tenth of them twice, shuffled
    by kind; its index built without a bound; and the hashes."""
    folder = tmp_path_factory.mktemp("mixed")
    hashes = [os.urandom(n).hex() for n in (16, 20, 32) for _ in range(PER_KIND)]
    lines = [h + "  some/file" for h in hashes] + [h.upper() for h in hashes[::10]]
    lines = lines[0::3] + lines[1::3] + lines[2::3]
    source = folder / "mixed.txt"
    source.write_text("".join(line + "\n" for line in lines))
    index = folder / "mixed.idx"
    code, _, err = run_server(["-o", str(index), str(source)], timeout=120)
    assert code == 0, err
    long_ago(source, index)
    unknown = [os.urandom(n).hex() for n in (16, 20, 32) for _ in range(300)]
    return {"source": source, "index": index, "hashes": hashes, "unknown": unknown}


def all_answered_from(server, mixed):
    """Every hash of the set known, and others not: each answer checked."""
    assert answers(server, mixed["hashes"]) == "1" * len(mixed["hashes"])
    assert answers(server, mixed["unknown"]) == "0" * len(mixed["unknown"])


def refusal_pattern(prefix, what, claimed, connections, room, where, remedies, more_than=False):
    """The whole refusal line, its figures as the server writes them."""
    each = "1 connection" if connections == 1 else f"{connections} connections"
    return re.compile(
        "^" + re.escape(prefix + "not enough memory: it needs " + ("more than " if more_than else "")) +
        r"[0-9.]+ [KMG]iB \(" + (re.escape(byte_size(claimed)) if claimed else r"[0-9.]+ (?:[KMG]iB|bytes?)") +
        re.escape(f" for {what}, {each} at up to 400.0 KiB each, 64.0 MiB to spare) and may claim "
                  f"{byte_size(room)}, as {where} allows{remedies}") + "$")


def test_a_start_whose_index_does_not_fit_exits_3_at_once_with_both_figures(tmp_path, mixed):
    root = fake_root(tmp_path / "fake", 100 * 1024)
    started = time.monotonic()
    code, _, err = run_server(["-p", "0", "--memory-root", str(root), str(mixed["index"])])
    took = time.monotonic() - started
    assert code == 3, err
    assert took < 1, took
    lines = [line.split(" ", 1)[1] for line in err.splitlines()]
    size = os.path.getsize(mixed["index"])
    expected = refusal_pattern(f"hashsift-server: cannot use index {mixed['index']}: ", "the set", size, 1024,
                               100 * MIB, MACHINE, NEEDS_INDEX)
    assert len(lines) == 1 and expected.match(lines[0]), err
    # Fewer connections leave room for it.
    with Server([mixed["index"]], ["-c", "1", "--memory-root", str(root)]) as server:
        all_answered_from(server, mixed)
        assert not any("warning" in line for line in server.log), server.log_text()


def test_a_set_served_from_disk_claims_its_checksum_table_and_buffers_alone(tmp_path, mixed):
    # What refuses the set in memory serves it from disk; what cannot hold
    # even its table and read buffers refuses that too, with both figures.
    root = fake_root(tmp_path / "fake", 100 * 1024)
    with Server([mixed["index"]], ["-c", "1", "-L", "1", "-j", "1", "--from-disk", "--memory-root", str(root)]) as server:
        all_answered_from(server, mixed)
    tight = fake_root(tmp_path / "tight", 60 * 1024)
    code, _, err = run_server(["-p", "0", "-c", "1", "-L", "1", "-j", "1", "--from-disk", "--memory-root",
                               str(tight), str(mixed["index"])])
    assert code == 3, err
    lines = [line.split(" ", 1)[1] for line in err.splitlines()]
    expected = refusal_pattern(f"hashsift-server: cannot use index {mixed['index']}: ",
                               "its checksum table and read buffers", 0, 1, 60 * MIB, MACHINE,
                               "; free memory on this machine, or lower -c")
    assert len(lines) == 1 and expected.match(lines[0]), err


def test_a_cgroup_that_binds_is_named_with_its_figures(tmp_path, mixed):
    root = tmp_path / "fake"
    fake_root(root, 20 * 1024 * 1024)
    (root / "proc" / "self").mkdir()
    (root / "proc" / "self" / "cgroup").write_text("9:name=systemd:/\n4:memory:/lab/hashsift\n0::/\n")
    (root / "proc" / "self" / "mountinfo").write_text(
        "32 2 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
        "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n")
    group = root / "sys" / "fs" / "cgroup" / "memory" / "lab" / "hashsift"
    group.mkdir(parents=True)
    (group / "memory.limit_in_bytes").write_text(f"{256 * MIB}\n")
    (group / "memory.usage_in_bytes").write_text(f"{200 * MIB}\n")
    # Of its usage, 80 MiB are file cache on either list: reclaimable.
    (group / "memory.stat").write_text(f"total_active_file {30 * MIB}\ntotal_inactive_file {50 * MIB}\n")
    code, _, err = run_server(["-p", "0", "--memory-root", str(root), str(mixed["index"])])
    assert code == 3, err
    expected = refusal_pattern(
        f"cannot use index {mixed['index']}: ", "the set", os.path.getsize(mixed["index"]), 1024, 136 * MIB,
        "the memory cgroup /lab/hashsift (memory.limit_in_bytes 256.0 MiB, 120.0 MiB in use)",
        "; serve it from disk (--from-disk, with an index built by -o), raise that cgroup's limit "
        "(MemoryMax= of a service), or lower -c")
    assert expected.match(err.splitlines()[0].split(" ", 1)[1].removeprefix("hashsift-server: ")), err


@pytest.mark.skipif(SANITIZED, reason="a sanitizer maps terabytes of shadow memory: RLIMIT_AS cannot be set")
def test_rlimit_as_is_a_limit_the_claim_is_checked_against(mixed):
    limit = 560 * MIB

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    proc = subprocess.run([SERVER, "-p", "0", str(mixed["index"])], preexec_fn=limited, capture_output=True,
                          timeout=REPLY_TIMEOUT, stdin=subprocess.DEVNULL)
    err = proc.stderr.decode()
    assert proc.returncode == 3, err
    assert f"as RLIMIT_AS (ulimit -v {byte_size(limit)}, " in err, err
    assert err.rstrip().endswith("raise that limit (ulimit -v, LimitAS= of a service), or lower -c"), err
    # One connection, one loop and no lookup helpers fit.
    with Server([mixed["index"]], ["-c", "1", "-L", "1", "-j", "1"], preexec_fn=limited) as server:
        assert answers(server, mixed["hashes"][:5000]) == "1" * 5000


def test_a_list_that_does_not_fit_is_refused_while_it_is_read(tmp_path, mixed):
    # 70 MiB leave 5.6 MiB beside one connection and the margin: less than
    # the list's 13.6 MB of digests.
    root = fake_root(tmp_path / "fake", 70 * 1024)
    started = time.monotonic()
    code, _, err = run_server(["-p", "0", "-c", "1", "--memory-root", str(root), str(mixed["source"])])
    assert code == 3, err
    assert time.monotonic() - started < 5
    line = err.splitlines()[-1].split(" ", 1)[1]
    expected = refusal_pattern(
        f"hashsift-server: cannot read hash file {mixed['source']}: ", "the hashes read so far", None, 1, 70 * MIB,
        MACHINE,
        "; build an index of the sources with -o, which works in bounded memory, and serve it from disk "
        "(--from-disk), free memory on this machine, or lower -c", more_than=True)
    assert expected.match(line), err


def test_a_set_whose_layout_does_not_fit_is_refused_before_it_is_laid_out(tmp_path, mixed):
    # Room to read the list, then none for the table.
    with MemInfoFeed(tmp_path / "fake", [1024 * 1024, 70 * 1024]) as feed:
        with feed.start([mixed["source"]], ["-c", "1"]) as server:
            code = server.finish()
        reads = feed.reads
    assert code == 3, server.log_text()
    assert reads == 2
    line = server.log[-1]
    expected = refusal_pattern(
        f"hashsift-server: cannot lay out the set of {3 * PER_KIND} hashes: ", "the set", None, 1, 70 * MIB, MACHINE,
        "; build an index of the sources with -o, which works in bounded memory, and serve it from disk "
        "(--from-disk), free memory on this machine, or lower -c")
    assert expected.match(line), err
    figure = re.search(r"\(([0-9.]+) MiB for the set", line).group(1)
    # What the set takes: what its index holds (the spill aside).
    assert abs(float(figure) - os.path.getsize(mixed["index"]) / MIB) < 0.2, line


def test_a_set_that_leaves_no_room_for_a_reload_is_served_with_a_warning(tmp_path, mixed):
    # The index fits, but what is left once it is held would not take a second.
    with MemInfoFeed(tmp_path / "fake", [1024 * 1024, 70 * 1024]) as feed:
        with feed.start([mixed["index"]], ["-c", "1"]) as server:
            server.wait_until_listening()
            warnings = [line for line in server.log if line.startswith("warning:")]
            all_answered_from(server, mixed)
            server.stop()
    expected = refusal_pattern("warning: a reload beside this set would be refused: ", "a second copy of the set",
                               os.path.getsize(mixed["index"]), 1, 70 * MIB, MACHINE, NEEDS_INDEX)
    assert len(warnings) == 1 and expected.match(warnings[0]), warnings
    loaded = next(i for i, line in enumerate(server.log) if line.startswith("loaded "))
    assert server.log[loaded + 1] == warnings[0]


@pytest.mark.parametrize("which", ["index", "source"])
def test_a_reload_that_does_not_fit_fails_at_once_and_the_old_set_answers(tmp_path, mixed, which):
    root = fake_root(tmp_path / "fake", 4 * 1024 * 1024)
    path = mixed[which]
    with Server([path], ["--memory-root", str(root)], timeout=120) as server:
        pid = server.proc.pid
        all_answered_from(server, mixed)
        (root / "proc" / "meminfo").write_text(meminfo(200 * 1024))
        started = time.monotonic()
        failed = reloaded(server, reload_now(server))
        took = time.monotonic() - started
        assert took < 1, took
        counts = f"{3 * PER_KIND} hashes (MD5 {PER_KIND}, SHA-1 {PER_KIND}, SHA-256 {PER_KIND})"
        prefix = re.escape(f"reload failed after ") + r"[0-9.]+ s" + re.escape(f", still serving the old set of "
                                                                               f"{counts}: ")
        if which == "index":
            reason = refusal_pattern(f"cannot use index {path}: ", "the set", os.path.getsize(path), 1024,
                                     200 * MIB, MACHINE, NEEDS_INDEX)
        else:
            reason = refusal_pattern(f"cannot read hash file {path}: ", "the hashes read so far", None, 1024,
                                     200 * MIB, MACHINE,
                                     "; build an index of the sources with -o, which works in bounded memory, and "
                                     "serve it from disk (--from-disk), free memory on this machine, or lower -c",
                                     more_than=True)
        assert re.match(prefix + reason.pattern[1:], failed), failed
        all_answered_from(server, mixed)
        # Room again: the next reload is done.
        (root / "proc" / "meminfo").write_text(meminfo(4 * 1024 * 1024))
        assert reloaded(server, reload_now(server)).startswith("reload done in ")
        all_answered_from(server, mixed)
        assert server.proc.pid == pid and server.proc.poll() is None
        assert server.stop() == 0


def test_a_memory_bound_for_o_that_does_not_fit_is_refused_before_any_source_is_read(tmp_path, mixed):
    root = fake_root(tmp_path / "fake", 100 * 1024)
    index = tmp_path / "out.idx"
    code, _, err = run_server(["-o", str(index), "-M", "1G", "--memory-root", str(root), str(tmp_path / "missing")])
    assert code == 5, err
    assert err.splitlines()[0].split(" ", 1)[1] == (
        f"hashsift-server: cannot write index {index}: not enough memory: it needs 1.1 GiB (1.0 GiB for building "
        f"the index (-M), 64.0 MiB to spare) and may claim 100.0 MiB, as {MACHINE} allows; give -M a smaller "
        "size, or free memory on this machine")
    # Without -M: half of what is left, at least 8 MiB.
    root = fake_root(tmp_path / "small", 70 * 1024)
    code, _, err = run_server(["-o", str(index), "--memory-root", str(root), str(mixed["source"])])
    assert code == 5, err
    assert err.splitlines()[0].split(" ", 1)[1] == (
        f"hashsift-server: cannot write index {index}: not enough memory: it needs 72.0 MiB (8.0 MiB for building "
        f"the index, 64.0 MiB to spare) and may claim 70.0 MiB, as {MACHINE} allows; free memory on this machine")
    assert sorted(os.listdir(tmp_path)) == ["fake", "small"]


def test_an_index_built_within_a_few_mebibytes_is_the_same_bytes(tmp_path, mixed):
    index = tmp_path / "bounded.idx"
    code, _, err = run_server(["-o", str(index), "-M", "8M", str(mixed["source"])], timeout=120)
    assert code == 0, err
    lines = [line.split(" ", 1)[1] for line in err.splitlines()]
    merging = [line for line in lines if line.startswith("merging ")]
    assert len(merging) == 1, err
    found = re.match(rf"^merging (\d+) sorted runs \([0-9.]+ MiB\) spilled beside {re.escape(str(index))} "
                     r"within -M 8\.0 MiB$", merging[0])
    assert found and int(found.group(1)) >= 3, merging
    assert index.read_bytes() == mixed["index"].read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["bounded.idx"]
    with Server([index]) as server:
        all_answered_from(server, mixed)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stopped_build_within_its_bound_leaves_no_file(tmp_path, mixed, sig):
    # Fed through a pipe that stays open: the build spills, then waits.
    fifo = tmp_path / "list.fifo"
    os.mkfifo(fifo)
    writer = PipeWriter(fifo, mixed["source"].read_bytes(), keep_open=True)
    index = tmp_path / "known.idx"
    build = subprocess.Popen([SERVER, "-o", str(index), "-M", "8M", str(fifo)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert writer.written.wait(60)
        deadline = time.monotonic() + 60
        unnamed = []
        while not unnamed and time.monotonic() < deadline and build.poll() is None:
            fds = f"/proc/{build.pid}/fd"
            for fd in os.listdir(fds):
                try:
                    target = os.readlink(f"{fds}/{fd}")
                except OSError:
                    continue
                if target.startswith(str(tmp_path) + "/") and target.endswith(" (deleted)"):
                    unnamed.append(target)
            time.sleep(0.01)
        assert unnamed, "the build never spilled a run"
        # Its runs have no name in the folder while they are written.
        assert sorted(os.listdir(tmp_path)) == ["list.fifo"]
        build.send_signal(sig)
        err = build.communicate(timeout=REPLY_TIMEOUT)[1].decode()
    finally:
        writer.close()
        if build.poll() is None:
            build.kill()
    assert build.returncode == -sig, err
    assert f"stopping on {signal.Signals(sig).name}; no index was written" in err
    assert sorted(os.listdir(tmp_path)) == ["list.fifo"]


def test_a_build_that_fails_after_spilling_leaves_no_file(tmp_path, mixed):
    index = tmp_path / "known.idx"
    code, _, err = run_server(["-o", str(index), "-M", "8M", str(mixed["source"]), str(tmp_path / "missing.txt")],
                              timeout=120)
    assert code == 3, err
    assert f"cannot read hash file {tmp_path / 'missing.txt'}: No such file or directory" in err
    assert os.listdir(tmp_path) == []
