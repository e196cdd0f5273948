#!/usr/bin/python3
"""The server with large known sets: loading, index building, start-up and lookups.

For each set (MD5 or SHA-256 digests, random, so uniformly distributed) it
writes an md5sum-style list and an SQLite database of the same hashes, then
measures:
  - loading each into an index file (hashsift-server -o): rows per second;
  - the index build time (from the list, end to end) and the index size;
  - start-up from the index, warm page cache and cold (the file's pages
    dropped first), up to the "listening on" line: the median of --runs
    alternating starts;
  - lookups per second, bench/lookup_load against the server on one
    thread (-j 1) and on the default threads, half the hashes known, and
    against bench/null_peer, which answers at once without looking up
    (medians of --runs alternating runs of 3 s);
  - the server's memory for the set: its resident memory serving the index
    less that of the same server serving an empty set (the page cache is
    not counted), its ratio to the raw digest bytes, and what a second
    server process on the same index adds.

    bench/known_sets.py [--sets md5:1000000,md5:10000000,md5:100000000,sha256:10000000]
                        [--build build] [--data /tmp/hashsift-bench] [--keep] [--runs 3]
                        [--no-sqlite]

Generated data goes to --data (default under /tmp), never into the tree, and
is removed at the end unless --keep; files already there are used again.
"""

import argparse
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZES = {"md5": 16, "sha256": 32}


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def digests(kind, count, seed, chunk=1_000_000):
    """Hex digests in chunks: random bytes stand in for real hashes."""
    import random
    rng = random.Random(seed)
    size = SIZES[kind]
    for at in range(0, count, chunk):
        n = min(chunk, count - at)
        raw = rng.randbytes(n * size).hex()
        yield [raw[i * 2 * size:(i + 1) * 2 * size] for i in range(n)]


def make_text(path, kind, count):
    if os.path.exists(path):
        return
    log("writing %s" % path)
    with open(path + ".tmp", "w") as out:
        number = 0
        for chunk in digests(kind, count, 1):
            out.write("".join("%s  /known/file_%d\n" % (h, number + i) for i, h in enumerate(chunk)))
            number += len(chunk)
    os.rename(path + ".tmp", path)


def make_database(path, kind, count):
    if os.path.exists(path):
        return
    log("writing %s" % path)
    db = sqlite3.connect(path + ".tmp")
    db.execute("PRAGMA journal_mode=OFF")
    db.execute("PRAGMA synchronous=OFF")
    db.execute("CREATE TABLE FILE (size INTEGER, %s TEXT)" % kind.upper())
    for chunk in digests(kind, count, 1):
        db.executemany("INSERT INTO FILE VALUES (?, ?)", ((len(h), h.upper()) for h in chunk))
    db.commit()
    db.close()
    os.rename(path + ".tmp", path)


def run_timed(argv):
    start = time.perf_counter()
    proc = subprocess.run(argv, capture_output=True, text=True)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError("%s: exit %d\n%s" % (" ".join(argv), proc.returncode, proc.stderr))
    return wall, proc.stderr


class Server:
    def __init__(self, binary, sources, options=()):
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([binary, "-p", "0", "-t", "3600", *options, *sources],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for line in self.proc.stderr:
            found = re.search(r"(?:^|Z )listening on 127\.0\.0\.1:(\d+)$", line.rstrip("\n"))
            if found:
                self.port = int(found.group(1))
                self.startup = time.perf_counter() - self.started
                return
        raise RuntimeError("server did not start")

    def rss_mib(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def stop(self):
        self.proc.terminate()
        self.proc.communicate(timeout=60)


def drop_from_page_cache(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def lookups(load_tool, port, text):
    out = subprocess.run([load_tool, str(port), text, "3"], capture_output=True, text=True, check=True).stdout
    return float(out.split()[0])


class NullPeer:
    def __init__(self, binary):
        # It says where it listens on standard error, as the server does.
        self.proc = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.port = int(self.proc.stderr.readline().rsplit(":", 1)[1])

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def empty_index(server_binary, folder):
    path = os.path.join(folder, "empty.idx")
    if not os.path.exists(path):
        source = os.path.join(folder, "empty.txt")
        open(source, "w").close()
        run_timed([server_binary, "-o", path, source])
    return path


def spread(values):
    return "%.3g-%.3g" % (min(values), max(values))


def bench_set(args, server_binary, tools, kind, count):
    folder = args.data
    text = os.path.join(folder, "%s-%d.txt" % (kind, count))
    database = os.path.join(folder, "%s-%d.db" % (kind, count))
    index = os.path.join(folder, "%s-%d.idx" % (kind, count))
    make_text(text, kind, count)
    row = {"set": "%s %s" % (kind.upper().replace("SHA256", "SHA-256"), human(count))}

    if os.path.exists(index) and args.keep:
        row["text M/s"] = row["build s"] = float("nan")
    else:
        wall, _ = run_timed([server_binary, "-o", index, text])
        row["text M/s"] = count / wall / 1e6
        row["build s"] = wall
    row["SQLite M/s"] = float("nan")
    if not args.no_sqlite:
        make_database(database, kind, count)
        wall, _ = run_timed([server_binary, "-o", index + ".db", database])
        row["SQLite M/s"] = count / wall / 1e6
        os.unlink(index + ".db")
    row["index MB"] = os.path.getsize(index) / 1e6

    # Start-up, cold and warm in turn.
    cold, warm = [], []
    for _ in range(args.runs):
        drop_from_page_cache(index)
        server = Server(server_binary, [index])
        cold.append(server.startup)
        server.stop()
        server = Server(server_binary, [index])
        warm.append(server.startup)
        server.stop()
    row["start warm s"] = statistics.median(warm)
    row["start cold s"] = statistics.median(cold)
    row["spread"] = "warm %s, cold %s" % (spread(warm), spread(cold))

    # Memory: the set's part of the resident memory, and a second process.
    empty = Server(server_binary, [empty_index(server_binary, folder)])
    first = Server(server_binary, [index])
    second = Server(server_binary, [index])
    try:
        base = empty.rss_mib()
        row["RSS MiB"] = first.rss_mib() - base
        row["second MiB"] = second.rss_mib() - base
    finally:
        for server in (empty, first, second):
            server.stop()
    row["RSS/raw"] = row["RSS MiB"] * 1024 * 1024 / (count * SIZES[kind])

    # Lookups, alternating: -j 1, the default threads, the peer that does nothing.
    rates = {"-j 1": [], "default": [], "null peer": []}
    peer = NullPeer(tools["null_peer"])
    one = Server(server_binary, [index], ["-j", "1"])
    default = Server(server_binary, [index])
    try:
        for _ in range(args.runs):
            rates["-j 1"].append(lookups(tools["lookup_load"], one.port, text))
            rates["default"].append(lookups(tools["lookup_load"], default.port, text))
            rates["null peer"].append(lookups(tools["lookup_load"], peer.port, text))
    finally:
        one.stop()
        default.stop()
        peer.stop()
    row["lookups/s -j 1"] = statistics.median(rates["-j 1"])
    row["lookups/s default"] = statistics.median(rates["default"])
    row["null peer/s"] = statistics.median(rates["null peer"])
    row["spread"] += "; lookups -j 1 %s, default %s, null peer %s" % tuple(
        spread([r / 1e6 for r in rates[k]]) for k in ("-j 1", "default", "null peer"))
    if not args.keep:
        for path in (text, database, index):
            if os.path.exists(path):
                os.unlink(path)
    return row


def human(count):
    return "%dM" % (count // 1_000_000) if count >= 1_000_000 else "%dk" % (count // 1000)


COLUMNS = [("set", "%-11s"), ("text M/s", "%8.1f"), ("SQLite M/s", "%10.2f"), ("build s", "%7.2f"),
           ("index MB", "%8.0f"), ("start warm s", "%12.3f"), ("start cold s", "%12.3f"),
           ("lookups/s -j 1", "%14.1fM"), ("lookups/s default", "%17.1fM"), ("null peer/s", "%11.1fM"),
           ("RSS MiB", "%8.0f"), ("RSS/raw", "%7.3f"), ("second MiB", "%10.0f")]


def print_row(row):
    cells = []
    for name, form in COLUMNS:
        value = row[name]
        if name.startswith("lookups") or name.startswith("null"):
            value /= 1e6
        width = int(re.search(r"\d+", form).group())
        cells.append((form % value).rjust(width))
    print("  ".join(cells), flush=True)
    print("    spread (min-max): " + row["spread"], flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sets", default="md5:1000000,md5:10000000,md5:100000000,sha256:10000000")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "hashsift-bench"))
    parser.add_argument("--keep", action="store_true", help="keep the generated data, and use what is there")
    parser.add_argument("--runs", type=int, default=3, help="alternating runs per figure")
    parser.add_argument("--no-sqlite", action="store_true", help="skip the SQLite load (slow to write at 100M)")
    args = parser.parse_args()
    server_binary = os.path.join(args.build, "server", "hashsift-server")
    tools = {name: os.path.join(args.build, name) for name in ("lookup_load", "null_peer")}
    for binary in (server_binary, *tools.values()):
        if not os.path.exists(binary):
            sys.exit("missing %s: build first (cmake -S . -B build && cmake --build build)" % binary)
    os.makedirs(args.data, exist_ok=True)
    print("hashsift-server known sets; %s; %d cores; default lookup threads %s; medians of %d alternating runs"
          % (time.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), "half the cores, at most 3", args.runs))
    print("  ".join(name.rjust(int(re.search(r"\d+", form).group())) for name, form in COLUMNS))
    for item in args.sets.split(","):
        kind, count = item.split(":")
        print_row(bench_set(args, server_binary, tools, kind, int(count)))
    if not args.keep:
        shutil.rmtree(args.data, ignore_errors=True)


if __name__ == "__main__":
    main()
