#!/usr/bin/python3
"""hashsift throughput and memory, side by side with the floor and the alternatives.

Generates md5sum-style input ("HASH  /some/path/file_N", half of the hashes in
the known set) and an SHA-256 variant, starts hashsift-server on a free
loopback port with the known set, and runs each contender in turn, alternating,
several times. Prints medians and min-max.

    bench/run.py [--quick] [--sizes 1000000,10000000] [--runs 5] [--build build]
"""

import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def make_data(folder, lines, kind):
    """The input file and the known file (every second hash of the input)."""
    digest = hashlib.md5 if kind == "md5" else hashlib.sha256
    data = os.path.join(folder, "%s-%d.txt" % (kind, lines))
    known = os.path.join(folder, "%s-%d.known" % (kind, lines))
    if os.path.exists(data) and os.path.exists(known):
        return data, known
    log("generating %d %s lines..." % (lines, kind))
    with open(data + ".tmp", "w") as out, open(known + ".tmp", "w") as kout:
        chunk, kchunk = [], []
        for i in range(lines):
            h = digest(b"%d" % i).hexdigest()
            chunk.append("%s  /some/path/file_%d\n" % (h, i))
            if i % 2 == 0:
                kchunk.append("%s  /known/file_%d\n" % (h, i))
            if len(chunk) >= 100000:
                out.write("".join(chunk))
                kout.write("".join(kchunk))
                chunk, kchunk = [], []
        out.write("".join(chunk))
        kout.write("".join(kchunk))
    os.rename(data + ".tmp", data)
    os.rename(known + ".tmp", known)
    return data, known


class Server:
    def __init__(self, binary, known_files, options=()):
        self.proc = subprocess.Popen([binary, "-p", "0", "-t", "3600"] + list(options) + known_files,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.log = []
        for line in self.proc.stderr:
            self.log.append(line.rstrip("\n"))
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if found:
                self.port = int(found.group(1))
                break
        else:
            raise RuntimeError("server did not start:\n" + "\n".join(self.log))

    def stop(self):
        self.proc.terminate()
        rest = self.proc.communicate(timeout=30)[1]
        self.log += rest.splitlines()


def timed(argv, stdin=None):
    """Wall seconds and peak RSS (KiB) of one process.

    The peak comes from GNU time, which runs the program itself: rusage seen
    from Python would count the interpreter's forked image before the exec.
    """
    report = os.path.join(os.environ.get("TMPDIR", "/tmp"), "hashsift-bench-rss.%d" % os.getpid())
    start = time.perf_counter()
    code = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", report] + argv, stdin=stdin,
                           stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if code != 0:
        raise RuntimeError("%s exited with %d" % (" ".join(argv), code))
    with open(report) as f:
        peak = int(f.read().split()[-1])
    os.unlink(report)
    return wall, peak


def contenders(hashsift, port, data, known, scratch):
    client = [hashsift, "-s", "127.0.0.1", "-p", str(port)]
    sh = lambda command: ["bash", "-c", command]
    env = "LC_ALL=C "
    return [
        ("floor: cat | cat", lambda: timed(sh("cat '%s' | cat > /dev/null" % data))),
        ("hashsift", lambda: timed(client, stdin=open(data, "rb"))),
        ("hashsift -K -U", lambda: timed(client + ["-K", scratch + "/k", "-U", scratch + "/u"],
                                         stdin=open(data, "rb"))),
        ("awk join", lambda: timed(sh(env + "awk 'NR==FNR{k[$1];next} !($1 in k)' '%s' '%s' > /dev/null"
                                      % (known, data)))),
        ("sort + join -v1", lambda: timed(sh(env + "join -v1 <(sort -k1,1 '%s') <(sort -k1,1 '%s') > /dev/null"
                                             % (data, known)))),
    ]


def bench_size(args, server, data, known, lines, scratch):
    names_runs = contenders(args.hashsift, server.port, data, known, scratch)
    if args.skip_alternatives:
        names_runs = names_runs[:3]
    walls = {name: [] for name, _ in names_runs}
    rss = {name: [] for name, _ in names_runs}
    for run in range(args.runs):
        for name, go in names_runs:
            wall, peak = go()
            walls[name].append(wall)
            rss[name].append(peak)
    size_mb = os.path.getsize(data) / 1e6
    rows = []
    for name, _ in names_runs:
        median = statistics.median(walls[name])
        rows.append((name, median, min(walls[name]), max(walls[name]), size_mb / median,
                     lines / median, max(rss[name])))
    return rows, walls


def print_table(title, rows, walls):
    print("\n%s" % title)
    print("%-18s %9s %17s %9s %12s %10s" % ("", "median s", "min-max s", "MB/s", "lines/s", "peak RSS"))
    for name, median, lo, hi, mbs, lps, peak in rows:
        rss = "%.1f MiB" % (peak / 1024) if name.startswith("hashsift") else ""
        print("%-18s %9.3f %8.3f-%-8.3f %9.0f %12.0f %10s" % (name, median, lo, hi, mbs, lps, rss))
    med = {name: statistics.median(w) for name, w in walls.items()}
    print("ratios: hashsift/floor %.2f, hashsift -K -U/floor %.2f"
          % (med["hashsift"] / med["floor: cat | cat"], med["hashsift -K -U"] / med["floor: cat | cat"]))
    if "awk join" in med:
        print("        awk/hashsift %.1f, sort-join/hashsift %.1f"
              % (med["awk join"] / med["hashsift"], med["sort + join -v1"] / med["hashsift"]))


def lookup_rate(load_tool, port, known):
    """Hashes per second answered for a client sending ready-made query lines.

    Measured by a small compiled client (bench/lookup_load.cpp): in Python the
    client's own time per batch would be most of what is measured.
    """
    out = subprocess.run([load_tool, str(port), known, "3"], capture_output=True, text=True,
                         check=True).stdout
    return float(out.split()[0])


def load_rate(binary, known, lines_in_known):
    """Hash lines per second loaded, from the server's own start-up summary."""
    server = Server(binary, [known])
    server.stop()
    for line in server.log:
        found = re.search(r"^\S+Z loaded .* in ([0-9.]+) s", line)
        if found:
            seconds = float(found.group(1))
            return lines_in_known / seconds, seconds
    raise RuntimeError("no load summary in the server log:\n" + "\n".join(server.log))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="100k lines only")
    parser.add_argument("--sizes", default="1000000,10000000")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", default=None, help="where generated data is kept")
    parser.add_argument("--kinds", default="md5,sha256")
    parser.add_argument("--skip-alternatives", action="store_true", help="no awk and sort runs")
    args = parser.parse_args()
    sizes = [100000] if args.quick else [int(s) for s in args.sizes.split(",")]
    args.hashsift = os.path.join(args.build, "hashsift")
    server_binary = next((p for p in (os.path.join(args.build, "hashsift-server"),
                                      os.path.join(args.build, "server", "hashsift-server"))
                          if os.path.exists(p)), os.path.join(args.build, "hashsift-server"))
    for binary in (args.hashsift, server_binary, os.path.join(args.build, "lookup_load")):
        if not os.path.exists(binary):
            sys.exit("missing %s: build first (cmake -S . -B build && cmake --build build)" % binary)
    folder = args.data or os.path.join(args.build, "bench-data")
    os.makedirs(folder, exist_ok=True)
    scratch = os.path.join(folder, "out")
    os.makedirs(scratch, exist_ok=True)
    print("hashsift benchmark: %d runs each, alternating; %s" % (args.runs, time.strftime("%Y-%m-%d %H:%M")))
    for kind in args.kinds.split(","):
        for lines in sizes:
            data, known = make_data(folder, lines, kind)
            load_tool = os.path.join(args.build, "lookup_load")
            server = Server(server_binary, [known])
            try:
                rows, walls = bench_size(args, server, data, known, lines, scratch)
                rate = lookup_rate(load_tool, server.port, known)
            finally:
                server.stop()
            one_core = Server(server_binary, [known], ["-j", "1"])
            try:
                rate_one_core = lookup_rate(load_tool, one_core.port, known)
            finally:
                one_core.stop()
            print_table("%s, %d lines (%.0f MB)" % (kind, lines, os.path.getsize(data) / 1e6), rows, walls)
            loaded, seconds = load_rate(server_binary, known, (lines + 1) // 2)
            print("server: loads %.2fM hash lines/s (%d lines in %.3f s); answers %.1fM hashes/s"
                  " (%.1fM with -j 1, one thread)"
                  % (loaded / 1e6, (lines + 1) // 2, seconds, rate / 1e6, rate_one_core / 1e6))
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
