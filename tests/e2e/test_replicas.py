"""Replicas beyond one machine: three servers on one known set behind HAProxy
in TCP mode with health checks, on loopback.

200 client runs go through it, every answer checked; one server is stopped
while a wave of runs is in the middle of its input. The runs it served end
with -4 or -9 (the client does not reconnect), never 0 and never with a
wrong line; every other run is exact, and the runs started afterwards all
reach the survivors. One client stays quiet between batches for longer than
the client and server timeouts that HAProxy is usually given, and is still
answered.
"""

import os
import re
import shutil
import socket
import subprocess
import threading
import time

import pytest

from e2e_harness import CLIENT, Corpus
from server_harness import Server, run_server

HAPROXY = os.environ.get("HASHSIFT_HAPROXY") or shutil.which("haproxy") or "/usr/sbin/haproxy"
REPLICAS = 3
FIRST_WAVE = 100
SECOND_WAVE = 100
PAUSE = 5  # seconds between the batches of a run: the first wave must all be in flight at once
# Longer than the 50 s client and server timeouts of a stock HAProxy set-up.
QUIET = 55
EXIT_NETWORK, EXIT_SEND = 256 - 4, 256 - 9

HAPROXY_CONFIG = """
global
    maxconn 2000
    stats socket {stats} mode 600 level admin

defaults
    mode tcp
    timeout connect 5s
    # A connection that is quiet between batches stays open for hours, as
    # the servers keep it; HAProxy must not close it sooner.
    timeout client 8h
    timeout server 8h
    timeout tunnel 8h
    retries 3
    option redispatch

frontend lookups
    bind 127.0.0.1:{port}
    default_backend replicas

backend replicas
    balance roundrobin
    option tcp-check
    tcp-check connect
    tcp-check send "STATUS\\r\\n"
    tcp-check expect rstring "^OK [0-9]+ "
    tcp-check send "BYE\\r\\n"
{servers}
"""


def start_replicas(known_set, count):
    """The servers behind the balancer, all mapping one index compiled from the known set."""
    index = known_set.with_suffix(".idx")
    code, _, err = run_server(["-o", str(index), str(known_set)])
    assert code == 0, err
    return [Server([index]) for _ in range(count)]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Balancer:
    """HAProxy in front of the replicas; its stats socket tells each
    server's state and open sessions."""

    def __init__(self, tmp_path, replicas):
        self.port = free_port()
        self.stats = tmp_path / "haproxy.stats"
        servers = "\n".join(
            f"    server r{i} 127.0.0.1:{replica.port} check inter 300ms fall 2 rise 2"
            for i, replica in enumerate(replicas))
        config = tmp_path / "haproxy.cfg"
        config.write_text(HAPROXY_CONFIG.format(port=self.port, servers=servers, stats=self.stats))
        self.proc = subprocess.Popen([HAPROXY, "-db", "-f", str(config)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not self.all_up(len(replicas)):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("HAProxy did not come up: " + self.proc.stderr.read().decode())
            time.sleep(0.1)

    def servers(self):
        """{name: (status, current sessions)} from "show stat"."""
        try:
            with socket.socket(socket.AF_UNIX) as sock:
                sock.connect(str(self.stats))
                sock.sendall(b"show stat\n")
                text = b""
                while chunk := sock.recv(65536):
                    text += chunk
        except OSError:
            return {}
        lines = text.decode().splitlines()
        header = lines[0].lstrip("# ").split(",")
        rows = [dict(zip(header, line.split(","))) for line in lines[1:] if line]
        return {row["svname"]: (row["status"], int(row["scur"] or 0)) for row in rows
                if row["pxname"] == "replicas" and row["svname"].startswith("r")}

    def all_up(self, count):
        states = self.servers()
        return len(states) == count and all(s.startswith("UP") for s, _ in states.values())

    def wait_for(self, condition, what, timeout=20):
        wait_until(lambda: condition(self.servers()),
                   lambda: f"HAProxy: {what}: {self.servers()}", timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=20)


class Run:
    """One hashsift run through the balancer, its input fed in parts with
    pauses between them, so that it holds its connection meanwhile."""

    def __init__(self, port, workdir, parts, pause):
        self.workdir = workdir
        workdir.mkdir()
        self.proc = subprocess.Popen(
            [CLIENT, "-s", "127.0.0.1", "-p", str(port), "-K", "known.txt", "-U", "unknown.txt"],
            cwd=workdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.code = None
        self.feeder = threading.Thread(target=self.feed, args=(parts, pause), daemon=True)
        self.feeder.start()

    def feed(self, parts, pause):
        try:
            for at, part in enumerate(parts):
                if at:
                    time.sleep(pause)
                self.proc.stdin.write(part)
                self.proc.stdin.flush()
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass  # the run ended early: its exit code tells why

    def finish(self, timeout):
        self.feeder.join(timeout)
        self.code = self.proc.wait(timeout=timeout)
        self.err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.code

    def wrote_something(self):
        return any((self.workdir / name).exists() and (self.workdir / name).stat().st_size
                   for name in ("known.txt", "unknown.txt"))

    def outputs(self):
        return [(self.workdir / name).read_bytes() if (self.workdir / name).exists() else b""
                for name in ("known.txt", "unknown.txt")]


def wait_until(condition, describe, timeout=20):
    """Polls condition; describe() says what did not come in time."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, describe()
        time.sleep(0.1)


def split_input(corpus):
    """The input in three parts, each of the first two ending just past a
    full batch, so that a run sends a query, pauses, sends the next."""
    lines = corpus.stdin.splitlines(keepends=True)
    cut = 4096 + 100  # a few lines the client skips are mixed in
    return [b"".join(lines[:cut]), b"".join(lines[cut:2 * cut]), b"".join(lines[2 * cut:])]


def served_runs(server):
    """Connections that asked at least one query, by how they ended."""
    ends = {}
    for line in server.log:
        found = re.match(r"peer \S+ closed \((.*)\): ([1-9]\d*) queries", line)
        if found:
            ends[found.group(1)] = ends.get(found.group(1), 0) + 1
    return ends


def finished(ends):
    """Connections that ended in order: by the goodbye, or by a close without
    it (once, on a loaded machine, a run that ended 0 with every line right
    reached its server through HAProxy as a close without the goodbye)."""
    return ends.get("bye", 0) + ends.get("client closed", 0)


@pytest.mark.skipif(not os.path.exists(HAPROXY), reason="haproxy is not installed")
def test_replicas_behind_haproxy(corpus, tmp_path):
    known_set = corpus.write_known_set(tmp_path / "known.sums")
    expected = [Corpus.expected(corpus.known_lines), Corpus.expected(corpus.unknown_lines)]
    parts = split_input(corpus)
    assert len(corpus.hash_lines) > 2 * 4096
    replicas = start_replicas(known_set, REPLICAS)
    victim = None
    balancer = Balancer(tmp_path, replicas)
    started = time.monotonic()
    try:
        # The quiet one first, so that the server it reached is known and spared.
        quiet = Run(balancer.port, tmp_path / "quiet", [parts[0], parts[1] + parts[2]], QUIET)
        balancer.wait_for(lambda s: sum(n for _, n in s.values()) == 1, "the quiet client's session")
        spared = next(name for name, (_, sessions) in balancer.servers().items() if sessions)
        victim_name = next(f"r{i}" for i in range(REPLICAS) if f"r{i}" != spared)
        victim = replicas[int(victim_name[1:])]

        first = [Run(balancer.port, tmp_path / f"first{i}", parts, PAUSE) for i in range(FIRST_WAVE)]
        # Every run of the first wave holds its connection, in its first pause:
        # its first batch answered and written, so that a run the stopped
        # server held has asked it at least one query.
        balancer.wait_for(lambda s: sum(n for _, n in s.values()) >= FIRST_WAVE + 1,
                          "the first wave's sessions")
        wait_until(lambda: all(run.wrote_something() for run in first),
                   lambda: "the first wave's first batches: "
                           f"{sum(run.wrote_something() for run in first)} of {FIRST_WAVE} written")
        on_victim = balancer.servers()[victim_name][1]
        assert victim.stop() == 0
        balancer.wait_for(lambda s: s[victim_name][0].startswith("DOWN"), "the stopped server DOWN")
        for run in first:
            run.finish(timeout=60)

        second = [Run(balancer.port, tmp_path / f"second{i}", parts, 0.1)
                  for i in range(SECOND_WAVE)]
        for run in second:
            run.finish(timeout=60)
        quiet.finish(timeout=QUIET + 60)
        took = time.monotonic() - started
    finally:
        balancer.stop()
        for replica in replicas:
            if replica is not victim:
                replica.stop()
            replica.kill()

    cut_off = [run for run in first if run.code != 0]
    for run in first + second + [quiet]:
        assert run.code in (0, EXIT_NETWORK, EXIT_SEND), (run.workdir.name, run.code, run.err)
        got = run.outputs()
        if run.code == 0:
            assert got == expected, run.workdir.name
        else:
            # Only what was answered before the stop was written, all of it right.
            for written, wanted in zip(got, expected):
                assert wanted.startswith(written), run.workdir.name
    assert quiet.code == 0, quiet.err
    assert all(run.code == 0 for run in second)
    # The runs that failed are those the stopped server held.
    stopped_ends = served_runs(victim)
    assert stopped_ends.get("server stopping", 0) == len(cut_off) == on_victim, (
        stopped_ends, on_victim, [(run.workdir.name, run.code, run.err) for run in cut_off])
    assert len(cut_off) > 0
    # The survivors took every run started afterwards.
    survivors = [replica for replica in replicas if replica is not victim]
    answered = sum(finished(served_runs(replica)) for replica in survivors)
    assert answered == len(first) - len(cut_off) - finished(stopped_ends) + SECOND_WAVE + 1, (
        stopped_ends, [line for replica in survivors for line in replica.log
                       if " closed (" in line and "(bye)" not in line])
    print(f"replicas: {REPLICAS} servers behind HAProxy, {len(first) + len(second) + 1} runs of "
          f"{len(corpus.hash_lines)} hashes in {took:.1f} s; server {victim_name} stopped with "
          f"{on_victim} runs in flight: {len(cut_off)} ended "
          f"{sorted({run.code - 256 for run in cut_off})}, none 0, none with a wrong line; "
          f"{len(first) - len(cut_off)} others of that wave and all {SECOND_WAVE} later ones exact; "
          f"runs per survivor {[finished(served_runs(r)) for r in survivors]}; "
          f"a client quiet for {QUIET} s between batches answered in full")
