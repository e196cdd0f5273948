#!/usr/bin/python3
"""The server's load when hashes repeat, and when they do not.

  - the memory of a load that repeats one hash: 30 and 100 million copies,
    zstd- and xz-compressed (xz in one block, as a single-threaded xz makes
    it), peak RSS up to the "listening on" line less that of a server
    holding an empty set;
  - the speed of a load of distinct hashes (an md5sum-style list of
    --distinct hashes, and the same lines in 100 files), wall time up to the
    "listening on" line and the CPU time it took, so that dropping
    duplicates as they come is seen to cost the common case nothing.

    bench/duplicates.py [--server build/server/hashsift-server] [--against OLD/server/hashsift-server]
                        [--runs 7] [--distinct 10000000] [--data /tmp/hashsift-duplicates] [--keep]

With --against, every figure is taken for both servers, alternating run by
run; medians with the min-max. Data goes to --data, removed at the end
unless --keep; files already there are used again.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import known_sets  # noqa: E402  (the distinct list, written as bench/known_sets.py writes it)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")
ONE_HASH = b"d41d8cd98f00b204e9800998ecf8427e\n"
BLOCK_LINES = 1_000_000


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def make_copies(path, tool, copies):
    if os.path.exists(path):
        return
    log("writing %s" % path)
    with open(path + ".tmp", "wb") as out:
        proc = subprocess.Popen(tool, stdin=subprocess.PIPE, stdout=out)
        block = ONE_HASH * BLOCK_LINES
        for at in range(0, copies, BLOCK_LINES):
            proc.stdin.write(block if copies - at >= BLOCK_LINES else ONE_HASH * (copies - at))
        proc.stdin.close()
        if proc.wait() != 0:
            sys.exit("%s failed" % " ".join(tool))
    os.rename(path + ".tmp", path)


def make_split(text, folder, files=100):
    if os.path.isdir(folder):
        return sorted(os.path.join(folder, name) for name in os.listdir(folder))
    log("splitting %s into %d files" % (text, files))
    os.makedirs(folder + ".tmp")
    with open(text) as source:
        lines = source.readlines()
    each = (len(lines) + files - 1) // files
    for i in range(files):
        with open(os.path.join(folder + ".tmp", "part%03d" % i), "w") as out:
            out.writelines(lines[i * each:(i + 1) * each])
    os.rename(folder + ".tmp", folder)
    return make_split(text, folder, files)


def start(binary, sources):
    """Wall and CPU seconds up to "listening on", and the peak RSS in MiB."""
    begun = time.perf_counter()
    proc = subprocess.Popen([binary, "-p", "0", *sources], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    summary = ""
    for line in proc.stderr:
        if " loaded " in line:
            summary = line.split(" ", 1)[1].strip()
        if " listening on " in line:
            break
    else:
        proc.wait()
        raise RuntimeError("%s did not start (exit %d)" % (binary, proc.returncode))
    wall = time.perf_counter() - begun
    fields = open("/proc/%d/stat" % proc.pid).read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICK
    with open("/proc/%d/status" % proc.pid) as status:
        peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024
    proc.terminate()
    proc.communicate(timeout=60)
    return wall, cpu, peak, summary


def spread(values, form="%.3f"):
    return (form + "-" + form) % (min(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=os.path.join(ROOT, "build", "server", "hashsift-server"))
    parser.add_argument("--against", help="a second server, measured alternately with the first")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--distinct", type=int, default=10_000_000)
    parser.add_argument("--data", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "hashsift-duplicates"))
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    servers = [args.server] + ([args.against] if args.against else [])
    for binary in servers:
        if not os.path.exists(binary):
            sys.exit("missing %s: build first" % binary)
    os.makedirs(args.data, exist_ok=True)
    empty = os.path.join(args.data, "empty.txt")
    open(empty, "w").close()
    copies = []
    for count in (30_000_000, 100_000_000):
        name = "%dM" % (count // 1_000_000)
        copies.append(("%s copies, zstd" % name, os.path.join(args.data, "one-%s.zst" % name), ["zstd", "-q"], count))
        copies.append(("%s copies, xz" % name, os.path.join(args.data, "one-%s.xz" % name), ["xz", "-T1"], count))
    for _, path, tool, count in copies:
        make_copies(path, tool, count)
    text = os.path.join(args.data, "md5-%d.txt" % args.distinct)
    known_sets.make_text(text, "md5", args.distinct)
    parts = make_split(text, os.path.join(args.data, "md5-%d-in-100" % args.distinct))

    print("hashsift-server loads with and without duplicates; %s; %d cores; load average %.1f"
          % (time.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), os.getloadavg()[0]))
    for binary in servers:
        print("  server %d: %s" % (servers.index(binary) + 1, binary))

    print("\nPeak memory over an empty server's (MiB), and the load's wall time; %d runs" % max(1, args.runs // 3))
    for label, path, _, _ in copies:
        for binary in servers:
            peaks, walls, summary = [], [], ""
            for _ in range(max(1, args.runs // 3)):
                base = start(binary, [empty])[2]
                wall, _, peak, summary = start(binary, [path])
                peaks.append(peak - base)
                walls.append(wall)
            print("  %-20s server %d  +%8.1f MiB (%s)  %7.3f s (%s)   %s" % (
                label, servers.index(binary) + 1, statistics.median(peaks), spread(peaks, "%.1f"),
                statistics.median(walls), spread(walls), summary.split(";", 1)[1].strip()))

    print("\nDistinct hashes: %d, medians of %d alternating runs (min-max)" % (args.distinct, args.runs))
    for label, sources in (("one list", [text]), ("100 files", parts)):
        results = {binary: [] for binary in servers}
        for run in range(args.runs):
            for binary in servers if run % 2 == 0 else servers[::-1]:
                results[binary].append(start(binary, sources))
        for binary in servers:
            walls = [r[0] for r in results[binary]]
            cpus = [r[1] for r in results[binary]]
            peaks = [r[2] for r in results[binary]]
            print("  %-10s server %d  wall %.3f s (%s)  CPU %.2f s (%s)  peak %.0f MiB" % (
                label, servers.index(binary) + 1, statistics.median(walls), spread(walls),
                statistics.median(cpus), spread(cpus, "%.2f"), statistics.median(peaks)))
        if len(servers) == 2:
            ratio = statistics.median(r[0] for r in results[servers[0]]) / statistics.median(
                r[0] for r in results[servers[1]])
            print("  %-10s server 1 / server 2, wall: %.3f" % (label, ratio))
    if not args.keep:
        shutil.rmtree(args.data, ignore_errors=True)


if __name__ == "__main__":
    main()
