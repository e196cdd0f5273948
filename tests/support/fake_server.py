"""A scripted lookup server on 127.0.0.1 that records every byte it receives.

The script is a list of actions, taken one per request line the client sends
(a line ends with a line feed); the goodbye line takes none. An action is:
  bytes            sent as the reply
  CLOSE            the connection is closed instead of replying
  callable(line)   returns the reply bytes (or CLOSE) for the received line
  Pieces(...)      the reply sent in chunks with pauses between them
  Delay(s, action) the action after a pause of s seconds
  ThenClose(bytes) the reply, a pause, then the connection is closed; with
                   reset=True it is reset (RST) rather than ended (FIN)
  Silent           nothing is sent; the connection stays open
  Endless(chunk, start=b"")
                   start, then chunk over and over, until the client stops
                   taking it or limit bytes are out; then the connection is
                   closed
  Forever(action)  the action for this request and every later one
When the script runs out, further requests get no reply.
CLOSE as the very first action, with close_on_accept, closes at once.
Replies go out without delay (TCP_NODELAY), so each chunk of Pieces is a
packet of its own. received_count and sent_count count the bytes each way;
with record=False the received bytes are only counted, not kept, for runs
too large to hold in memory.
"""

import socket
import struct
import threading
import time

CLOSE = object()
Silent = object()


class Pieces:
    def __init__(self, *chunks, pause=0.2):
        self.chunks = chunks
        self.pause = pause


class Delay:
    def __init__(self, seconds, action):
        self.seconds = seconds
        self.action = action


class ThenClose:
    def __init__(self, reply, pause=0.0, reset=False):
        self.reply = reply
        self.pause = pause
        self.reset = reset


class Endless:
    def __init__(self, chunk, start=b"", limit=256 * 1024 * 1024):
        self.chunk = chunk
        self.start = start
        self.limit = limit


class Forever:
    def __init__(self, action):
        self.action = action


class FakeServer:
    def __init__(self, script=(), close_on_accept=False, record=True):
        self.script = list(script)
        self.close_on_accept = close_on_accept
        self.record = record
        self.received = bytearray()
        self.received_count = 0
        self.sent_count = 0
        self.connections = 0
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self._lock = threading.Lock()
        self._done = threading.Event()
        self._talks = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        self.listener.settimeout(0.2)
        while not self._done.is_set():
            try:
                conn, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            talk = threading.Thread(target=self._talk, args=(conn,), daemon=True)
            with self._lock:
                self.connections += 1
                self._talks.append(talk)
            talk.start()

    def _talk(self, conn):
        with conn:
            if self.close_on_accept:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pending = bytearray()
            conn.settimeout(0.2)
            while not self._done.is_set():
                try:
                    data = conn.recv(262144)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not data:
                    return
                with self._lock:
                    self.received_count += len(data)
                    if self.record:
                        self.received += data
                # Only the new bytes are searched: thousands of long query
                # lines must not cost a search of everything pending each time.
                searched = len(pending)
                pending += data
                while (end := pending.find(b"\n", searched)) >= 0:
                    line = bytes(pending[:end + 1])
                    del pending[:end + 1]
                    searched = 0
                    if line.rstrip(b"\r\n") == b"BYE":
                        continue
                    if not self._act(conn, line):
                        return

    def _act(self, conn, line):
        """Carries out the next action; False once the connection is closed."""
        if not self.script:
            return True
        if isinstance(self.script[0], Forever):
            return self._perform(conn, self.script[0].action, line)
        return self._perform(conn, self.script.pop(0), line)

    def _perform(self, conn, action, line):
        if callable(action):
            action = action(line)
        if action is CLOSE:
            conn.close()
            return False
        if action is Silent:
            return True
        if isinstance(action, Delay):
            time.sleep(action.seconds)
            return self._perform(conn, action.action, line)
        if isinstance(action, ThenClose):
            self._send(conn, action.reply)
            time.sleep(action.pause)
            if action.reset:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return False
        if isinstance(action, Pieces):
            for i, chunk in enumerate(action.chunks):
                if i:
                    time.sleep(action.pause)
                self._send(conn, chunk)
            return True
        if isinstance(action, Endless):
            # The client is expected to give up long before the limit; the limit
            # only keeps a client that never does from running forever.
            sent = 0
            try:
                self._send(conn, action.start)
                while sent < action.limit:
                    self._send(conn, action.chunk)
                    sent += len(action.chunk)
            except OSError:
                pass
            conn.close()
            return False
        self._send(conn, action)
        return True

    def _send(self, conn, data):
        # The short timeout is for noticing close() between receives; a large
        # reply to a slow reader (a sanitized build, Wine) needs longer.
        conn.settimeout(10)
        try:
            conn.sendall(data)
        finally:
            conn.settimeout(0.2)
        with self._lock:
            self.sent_count += len(data)

    def close(self):
        """Waits for the client's bytes up to the end of its stream, then stops."""
        with self._lock:
            talks = list(self._talks)
        for talk in talks:
            talk.join(timeout=5)
        self._done.set()
        self.listener.close()
        self._thread.join(timeout=2)


def answer_by(known):
    """A reply rule for query lines: "1" for each hash that known(hash) holds."""

    def reply(line):
        words = line.rstrip(b"\r\n").split(b" ")
        if words[0] != b"query":
            return b"NOT SUPPORTED\r\n"
        return b"OK " + b"".join(b"1" if known(h) else b"0" for h in words[1:]) + b"\r\n"

    return reply


def unused_port():
    """A port on 127.0.0.1 where nothing listens."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
