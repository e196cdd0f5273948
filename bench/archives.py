#!/usr/bin/python3
"""Loading archives as they come against extracting them into the server.

Writes, under --data (default under /tmp):
  zip   a CSV in the quoted form reference sets ship ("SHA-1","MD5",
        "CRC32","FileName",...; --rows rows, 3 million unless given), zipped
        with zip -6 (its default), as such sets are downloaded
  tgz   four md5sum-style lists (--lines lines each, 1.5 million unless
        given), tarred and compressed with gzip -6
  many  1000 lists of 100 lines, as a machine's dpkg lists are, tarred and
        compressed with gzip -6: what each member costs
and runs, alternating, for each:
  the server's start on the archive, up to its "listening on" line;
  the same with the archive extracted by the usual tool (unzip -p for the
  zip, bsdtar -xOf for the tarball) piped into its /dev/stdin;
  the tool alone into /dev/null;
then prints the medians, their spread (min-max), the ratios of the
medians, and the server's peak resident memory (VmHWM, the set included).

    bench/archives.py [--rows 3000000] [--lines 1500000] [--runs 7] [--build build]
                      [--data /tmp/hashsift-bench-archives] [--keep]

Generated data is removed at the end unless --keep.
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

from compressed_sources import ROOT, log, peak_mib, spread
HEADER = '"SHA-1","MD5","CRC32","FileName","FileSize","ProductCode","OpSystemCode","SpecialCode"\r\n'


def make_csv(path, rows):
    if os.path.exists(path):
        return
    log("writing %s" % path)
    rng = random.Random(1)
    with open(path + ".tmp", "w") as out:
        out.write(HEADER)
        for at in range(0, rows, 500_000):
            n = min(500_000, rows - at)
            raw = rng.randbytes(n * 36).hex().upper()
            out.write("".join('"%s","%s","%s","file_%d.dll",%d,%d,"%d",""\r\n'
                              % (raw[i * 72:i * 72 + 40], raw[i * 72 + 40:i * 72 + 72], raw[i * 72:i * 72 + 8],
                                 at + i, (at + i) * 7, (at + i) % 5000, (at + i) % 300) for i in range(n)))
    os.rename(path + ".tmp", path)


def make_list(path, lines, seed):
    rng = random.Random(seed)
    with open(path, "w") as out:
        for at in range(0, lines, 500_000):
            n = min(500_000, lines - at)
            raw = rng.randbytes(n * 16).hex()
            out.write("".join("%s  /usr/share/doc/package-%d/file_%d\n" % (raw[i * 32:(i + 1) * 32], seed, at + i)
                              for i in range(n)))


def make_zip(folder, rows):
    path = os.path.join(folder, "reference_%d.zip" % rows)
    if not os.path.exists(path):
        csv = os.path.join(folder, "hashes.csv")
        make_csv(csv, rows)
        log("writing %s (zip -6)" % path)
        subprocess.run(["zip", "-q", "-6", "-j", path + ".tmp.zip", csv], check=True)
        os.rename(path + ".tmp.zip", path)
        os.unlink(csv)
    return path


def make_tgz(folder, lines, count=4):
    path = os.path.join(folder, "lists_%dx%d.tar.gz" % (count, lines))
    if not os.path.exists(path):
        log("writing %s (tar, gzip -6)" % path)
        names = []
        for i in range(count):
            names.append(os.path.join(folder, "list%d.md5sums" % i))
            make_list(names[-1], lines, i)
        with open(path + ".tmp", "wb") as out:
            tar = subprocess.Popen(["tar", "-C", folder, "-cf", "-", *map(os.path.basename, names)],
                                   stdout=subprocess.PIPE)
            subprocess.run(["gzip", "-6", "-c"], stdin=tar.stdout, stdout=out, check=True)
            tar.stdout.close()
            if tar.wait() != 0:
                sys.exit("tar failed")
        os.rename(path + ".tmp", path)
        for name in names:
            os.unlink(name)
    return path


def time_load(server, path, extract=None):
    """From the start (of the tool too, when it extracts into the server's
    standard input) to the server's "listening on" line, and its peak
    memory then."""
    start = time.perf_counter()
    tool = None
    if extract is not None:
        tool = subprocess.Popen(extract + [path], stdout=subprocess.PIPE)
    proc = subprocess.Popen([server, "-p", "0", "/dev/stdin" if tool else path],
                            stdin=tool.stdout if tool else subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if tool:
        tool.stdout.close()
    try:
        for line in proc.stderr:
            if re.search(r"Z listening on ", line):
                return time.perf_counter() - start, peak_mib(proc.pid)
            if "cannot" in line:
                raise RuntimeError(line.strip())
        raise RuntimeError("the server ended without listening: exit %s" % proc.wait())
    finally:
        proc.terminate()
        proc.communicate(timeout=60)
        if tool:
            tool.wait(timeout=60)


def time_tool(extract, path):
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        subprocess.run(extract + [path], stdout=null, check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=3_000_000)
    parser.add_argument("--lines", type=int, default=1_500_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "hashsift-bench-archives"))
    parser.add_argument("--keep", action="store_true", help="keep the generated data")
    args = parser.parse_args()
    server = os.path.join(args.build, "server", "hashsift-server")
    if not os.path.exists(server):
        sys.exit("missing %s: build first (cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build)"
                 % server)
    for tool in ("zip", "unzip", "bsdtar", "tar", "gzip"):
        if shutil.which(tool) is None:
            sys.exit("missing %s (Debian: zip, unzip, libarchive-tools)" % tool)
    os.makedirs(args.data, exist_ok=True)
    cases = [("zip", make_zip(args.data, args.rows), ["unzip", "-p"]),
             ("tgz", make_tgz(args.data, args.lines), ["bsdtar", "-xOf"]),
             ("many", make_tgz(args.data, 100, 1000), ["bsdtar", "-xOf"])]

    print("hashsift-server archives: a zip of a %d-row CSV, a .tar.gz of 4 lists of %d lines, one of 1000 lists of "
          "100; %d runs each, alternating; %s; %d cores" % (args.rows, args.lines, args.runs,
                                                            time.strftime("%Y-%m-%d %H:%M"), os.cpu_count()))
    print("%-5s %8s  %-12s %7s %13s  %7s %13s  %7s %13s  %6s  %8s %8s"
          % ("case", "file MB", "tool", "tool s", "min-max s", "piped s", "min-max s", "load s", "min-max s",
             "/piped", "peak MiB", "piped"))
    for name, path, extract in cases:
        tools, piped, loads, peaks, piped_peaks = [], [], [], [], []
        for _ in range(args.runs):
            wall, peak = time_load(server, path)
            loads.append(wall)
            peaks.append(peak)
            wall, peak = time_load(server, path, extract)
            piped.append(wall)
            piped_peaks.append(peak)
            tools.append(time_tool(extract, path))
        print("%-5s %8.0f  %-12s %7.3f %13s  %7.3f %13s  %7.3f %13s  %6.2f  %8.0f %8.0f"
              % (name, os.path.getsize(path) / 1e6, " ".join(extract), statistics.median(tools), spread(tools),
                 statistics.median(piped), spread(piped), statistics.median(loads), spread(loads),
                 statistics.median(loads) / statistics.median(piped), max(peaks), max(piped_peaks)), flush=True)
    if not args.keep:
        shutil.rmtree(args.data, ignore_errors=True)


if __name__ == "__main__":
    main()
