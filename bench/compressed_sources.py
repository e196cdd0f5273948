#!/usr/bin/python3
"""Loading compressed hash lists against decompressing them alone.

Writes an md5sum-style list of random MD5 digests (10 million lines unless
--lines) and compresses it with each tool at its default level:
  gzip         gzip -6
  xz           xz -T0: a stream of many blocks, as a threaded xz writes it
  xz-1block    xz -T1 -1: one block, as xz before 5.6 writes it by default
               (-1 to keep the writing short; -6 takes ten times as long)
  zstd         zstd -3: one frame
  bzip2        bzip2 -9
and, for reference, the list itself ("none") and the list through a named
pipe that cat writes ("pipe"). For each, alternating runs of
  the tool's cat (zcat, xzcat, zstdcat, bzcat; cat for none and pipe) into /dev/null;
  the server's start on that file, from its start to "listening on" (the
  whole load: reading, decompressing, parsing, sorting, the set built),
  and to its "sorting N hashes" line (the source read and parsed; logged
  for sets of 10 million hashes or more);
and prints the medians, their spread (min-max), the ratios of the medians,
and the server's peak resident memory (VmHWM, the set included). With
--against OTHER (another hashsift-server, say one built before a change),
each run of the server is followed by one of OTHER, in turns, and a row
for OTHER follows each format's row.

    bench/compressed_sources.py [--lines 10000000] [--runs 5] [--formats gzip,xz,...]
                                [--build build] [--against SERVER]
                                [--data /tmp/hashsift-bench-compressed] [--keep]

Generated data goes to --data (default under /tmp), never into the tree, and
is removed at the end unless --keep.
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name: (suffix, compress command (writes to stdout), cat command)
FORMATS = {
    "none": ("", None, ["cat"]),
    "pipe": ("", None, ["cat"]),
    "gzip": (".gz", ["gzip", "-6", "-c"], ["zcat"]),
    "xz": (".xz", ["xz", "-T0", "-6", "-c"], ["xzcat"]),
    "xz-1block": (".1block.xz", ["xz", "-T1", "-1", "-c"], ["xzcat"]),
    "zstd": (".zst", ["zstd", "-3", "-q", "-c"], ["zstdcat"]),
    "bzip2": (".bz2", ["bzip2", "-9", "-c"], ["bzcat"]),
}


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def make_list(path, lines):
    if os.path.exists(path):
        return
    log("writing %s" % path)
    rng = random.Random(1)
    with open(path + ".tmp", "w") as out:
        for at in range(0, lines, 1_000_000):
            n = min(1_000_000, lines - at)
            raw = rng.randbytes(n * 16).hex()
            out.write("".join("%s  /known/file_%d\n" % (raw[i * 32:(i + 1) * 32], at + i) for i in range(n)))
    os.rename(path + ".tmp", path)


def make_compressed(text, name):
    suffix, command, _ = FORMATS[name]
    if command is None:
        return text
    path = text + suffix
    if not os.path.exists(path):
        log("writing %s (%s)" % (path, " ".join(command)))
        with open(text, "rb") as source, open(path + ".tmp", "wb") as out:
            subprocess.run(command, stdin=source, stdout=out, check=True)
        os.rename(path + ".tmp", path)
    return path


def time_cat(command, path):
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        subprocess.run(command + [path], stdout=null, check=True)
    return time.perf_counter() - start


def peak_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def time_load(server, path, piped=False):
    """From the server's start to its "listening on" line, to its "sorting"
    line (None without one), and its peak memory then. piped: the server
    reads a named pipe that cat writes path into."""
    source = path + ".fifo" if piped else path
    if piped:
        if os.path.exists(source):
            os.unlink(source)
        os.mkfifo(source)
    start = time.perf_counter()
    read = None
    proc = subprocess.Popen([server, "-p", "0", source], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    writer = subprocess.Popen(["sh", "-c", 'exec cat "$1" > "$2"', "sh", path, source]) if piped else None
    try:
        for line in proc.stderr:
            if re.search(r"Z sorting \d+ hashes", line):
                read = time.perf_counter() - start
            if re.search(r"Z listening on ", line):
                wall = time.perf_counter() - start
                return wall, read, peak_mib(proc.pid)
            if "cannot" in line:
                raise RuntimeError(line.strip())
        raise RuntimeError("the server ended without listening: exit %s" % proc.wait())
    finally:
        proc.terminate()
        proc.communicate(timeout=60)
        if writer is not None:
            writer.wait(timeout=60)
            os.unlink(source)


def spread(values):
    return "%.3f-%.3f" % (min(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", type=int, default=10_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--formats", default="none,gzip,xz,xz-1block,zstd,bzip2")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--against", help="another hashsift-server, run in turns with the first")
    parser.add_argument("--data", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "hashsift-bench-compressed"))
    parser.add_argument("--keep", action="store_true", help="keep the generated data")
    args = parser.parse_args()
    server = os.path.join(args.build, "server", "hashsift-server")
    if not os.path.exists(server):
        sys.exit("missing %s: build first (cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build)"
                 % server)
    formats = args.formats.split(",")
    for name in formats:
        if name not in FORMATS:
            sys.exit("unknown format %s; known: %s" % (name, ", ".join(FORMATS)))
        tool = FORMATS[name][2][0]
        if shutil.which(tool) is None:
            sys.exit("missing %s" % tool)
    os.makedirs(args.data, exist_ok=True)
    text = os.path.join(args.data, "md5-%d.txt" % args.lines)
    make_list(text, args.lines)
    paths = {name: make_compressed(text, name) for name in formats}

    print("hashsift-server compressed sources: %d lines (%.0f MB), %d runs each, alternating; %s; %d cores"
          % (args.lines, os.path.getsize(text) / 1e6, args.runs, time.strftime("%Y-%m-%d %H:%M"), os.cpu_count()))
    if args.against:
        print("against: %s (the rows marked against)" % args.against)
    print("%-10s %8s  %-8s %7s %13s  %7s %13s  %6s  %7s %13s  %6s  %8s"
          % ("format", "file MB", "cat", "cat s", "min-max s", "read s", "min-max s", "/cat", "load s", "min-max s",
             "/cat", "peak MiB"))
    servers = [server] + ([args.against] if args.against else [])
    for name in formats:
        path = paths[name]
        cat = FORMATS[name][2]
        cats = []
        figures = {one: ([], [], []) for one in servers}  # reads, loads, peaks
        for run in range(args.runs):
            cats.append(time_cat(cat, path))
            for one in servers if run % 2 == 0 else servers[::-1]:
                wall, read, peak = time_load(one, path, name == "pipe")
                reads, loads, peaks = figures[one]
                loads.append(wall)
                if read is not None:
                    reads.append(read)
                peaks.append(peak)
        cat_s = statistics.median(cats)
        for one in servers:
            reads, loads, peaks = figures[one]
            label = name if one == server else "  against"
            read_cells = ("%7.3f %13s  %6.2f" % (statistics.median(reads), spread(reads),
                                                 statistics.median(reads) / cat_s)
                          if len(reads) == len(loads) else "%7s %13s  %6s" % ("-", "-", "-"))
            print("%-10s %8.0f  %-8s %7.3f %13s  %s  %7.3f %13s  %6.2f  %8.0f"
                  % (label, os.path.getsize(path) / 1e6, cat[0], cat_s, spread(cats), read_cells,
                     statistics.median(loads), spread(loads), statistics.median(loads) / cat_s, max(peaks)),
                  flush=True)
    if not args.keep:
        shutil.rmtree(args.data, ignore_errors=True)


if __name__ == "__main__":
    main()
