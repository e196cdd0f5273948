#!/usr/bin/python3
"""Runs an installed hashsift-server.service as its unit runs it, without
systemd: the settings file, the command line (each $NAME split at spaces),
a user that owns nothing (as DynamicUser makes one), and a stand-in for
systemd's notification socket. The server must say READY=1, reload on the
unit's ExecReload between RELOADING=1 and READY=1, and say STOPPING=1 when
stopped with SIGTERM. The unit's sandbox is not applied.

    scripts/check-service.py UNIT_FILE      (as root; used by check-install.sh)
"""

import os
import re
import signal
import socket
import subprocess
import sys

TIMEOUT = 60


def fail(message):
    sys.exit(f"check-service: {message}")


def main():
    unit = open(sys.argv[1]).read()

    def setting(name):
        found = re.search(rf"^{name}=(.*)$", unit, re.M)
        if not found:
            fail(f"the unit has no {name}=")
        return found.group(1)

    env = dict(os.environ)
    for line in open(setting("EnvironmentFile")):
        found = re.fullmatch(r'([A-Z_]+)="(.*)"', line.strip())
        if found:
            env[found.group(1)] = found.group(2)
    command = []
    for word in setting("ExecStart").split():
        command += env[word[1:]].split() if word.startswith("$") else [word]
    command += ["-p", "0"]  # the default port may be taken on this machine

    name = f"hashsift-check-service-{os.getpid()}"
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind("\0" + name)
    manager.settimeout(TIMEOUT)
    env["NOTIFY_SOCKET"] = "@" + name
    server = subprocess.Popen(["setpriv", "--reuid=61999", "--regid=61999", "--clear-groups", *command],
                              env=env, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def expect(state):
        while True:
            try:
                got = manager.recv(4096).decode()
            except socket.timeout:
                fail(f"no {state} from the server within {TIMEOUT} s")
            if got.partition("\n")[0] == state:
                return
            if not got.startswith("EXTEND_TIMEOUT_USEC="):
                fail(f"expected {state} from the server, got {got!r}")

    try:
        expect("READY=1")
        subprocess.run(setting("ExecReload").replace("$MAINPID", str(server.pid)).split(), check=True)
        expect("RELOADING=1")
        expect("READY=1")
        server.send_signal(signal.SIGTERM)
        expect("STOPPING=1")
        code = server.wait(TIMEOUT)
    finally:
        if server.poll() is None:
            server.kill()
    log = server.stderr.read()
    for line in ("no hash was loaded", "listening on 127.0.0.1:", "reload done", "stopping on SIGTERM"):
        if line not in log:
            fail(f"the server's log lacks {line!r}:\n{log}")
    if code != 0:
        fail(f"the server ended with {code}:\n{log}")


if __name__ == "__main__":
    main()
