"""Helpers for the gRPC protocol tests: the test server, a raw HTTP/2 client
and the few protobuf fields the tests write and read by hand."""
import contextlib
import os
import pathlib
import socket
import subprocess
import time
import urllib.parse

import grpc
import h2.config
import h2.connection
import h2.events
import h2.settings
import pytest

SERVICE = "/core.v1.CoreService/"


def server_binary() -> pathlib.Path:
    build = os.environ.get("ORVEL_BINARY_DIR")
    if not build:
        build = pathlib.Path(__file__).resolve().parents[3] / "build" / "test"
    return pathlib.Path(build) / "core" / "grpc-test-server"


@contextlib.contextmanager
def running_server(fixtures=True, extra_args=(), preexec_fn=None):
    """Starts the test server; yields its port; on exit ends its standard
    input and requires a clean exit (open calls drained, status 0)."""
    args = [str(server_binary())]
    if fixtures:
        args.append("--fixtures")
    args.extend(extra_args)
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=preexec_fn)
    try:
        port = int(proc.stdout.readline())
        yield Server(proc, port)
    finally:
        if proc.stdin and not proc.stdin.closed:
            proc.stdin.close()
        try:
            rc = proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise AssertionError("server did not stop after standard input ended")
        stderr = proc.stderr.read().decode(errors="replace")
        assert rc == 0, f"server exited {rc}: {stderr}"


class Server:
    def __init__(self, proc, port):
        self.proc = proc
        self.port = port
        self.address = f"127.0.0.1:{port}"

    def stop(self, timeout=20):
        self.proc.stdin.close()
        return self.proc.wait(timeout=timeout)


# --------------------------------------------------------------- protobuf


def varint(value: int) -> bytes:
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field_bytes(number: int, data: bytes) -> bytes:
    return varint(number << 3 | 2) + varint(len(data)) + data


def field_varint(number: int, value: int) -> bytes:
    return varint(number << 3) + varint(value)


def echo_request(text: str) -> bytes:
    return field_bytes(1, text.encode()) if text else b""


def read_fields(data: bytes):
    """(number, value) pairs of a message made of varint and length-delimited fields."""
    out, pos = [], 0
    while pos < len(data):
        key, pos = _read_varint(data, pos)
        number, wire_type = key >> 3, key & 7
        if wire_type == 0:
            value, pos = _read_varint(data, pos)
        elif wire_type == 2:
            size, pos = _read_varint(data, pos)
            value, pos = data[pos:pos + size], pos + size
        else:
            raise ValueError(f"wire type {wire_type}")
        out.append((number, value))
    return out


def _read_varint(data, pos):
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, pos


def grpc_frame(payload: bytes, flag: int = 0, length: int = None) -> bytes:
    size = len(payload) if length is None else length
    return bytes([flag]) + size.to_bytes(4, "big") + payload


def split_frames(body: bytes):
    frames, pos = [], 0
    while pos < len(body):
        flag, size = body[pos], int.from_bytes(body[pos + 1:pos + 5], "big")
        frames.append((flag, body[pos + 5:pos + 5 + size]))
        pos += 5 + size
    return frames


def percent_encoded(message: str) -> str:
    out = []
    for b in message.encode():
        if b < 0x20 or b >= 0x7F or chr(b) in ' "#%<>?`{}':
            out.append("%%%02X" % b)
        else:
            out.append(chr(b))
    return "".join(out)


# ------------------------------------------------------------ raw HTTP/2


class Answer:
    """What the server sent on one stream."""

    def __init__(self):
        self.headers = None       # first header block, list of (name, value) str pairs
        self.data = bytearray()
        self.trailers = None      # second header block
        self.ended = False
        self.reset = None         # error code of RST_STREAM

    def header(self, name):
        for n, v in self.headers or []:
            if n == name:
                return v
        return None

    @property
    def status(self):
        """(code, message) from the trailers-only block or the trailers."""
        block = self.trailers if self.trailers is not None else self.headers
        values = dict(block)
        message = values.get("grpc-message")
        if message is not None:
            message = urllib.parse.unquote(message, errors="strict")
        return int(values["grpc-status"]), message


class RawClient:
    """An HTTP/2 client that sends exactly what a test asks for."""

    def __init__(self, port, timeout=10.0, window=1 << 24, host="127.0.0.1"):
        """`window` sets both receive windows; None keeps HTTP/2's 65535."""
        self.timeout = timeout
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                             validate_outbound_headers=False,
                                             normalize_outbound_headers=False))
        self.conn.initiate_connection()
        if window is not None:
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
            self.conn.increment_flow_control_window(window)
        self.answers = {}
        self.closed = False
        self.goaway = None
        self.settings_acked = False
        self.flush()
        # Streams opened before the server acknowledges our window settings
        # would keep the small default window for good.
        while not self.settings_acked and not self.closed:
            self.pump()

    def close(self):
        self.sock.close()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def start(self, path, headers=(), end_stream=False, method="POST"):
        sid = self.conn.get_next_available_stream_id()
        block = [(":method", method), (":scheme", "http"), (":path", path),
                 (":authority", "127.0.0.1"), ("content-type", "application/grpc"),
                 ("te", "trailers"), *headers]
        self.conn.send_headers(sid, block, end_stream=end_stream)
        self.answers[sid] = Answer()
        self.flush()
        return sid

    def send(self, sid, data, end_stream=False):
        # Larger bodies go out as the client's flow-control windows allow.
        view = memoryview(data)
        while True:
            window = self.conn.local_flow_control_window(sid)
            if len(view) <= min(window, self.conn.max_outbound_frame_size):
                self.conn.send_data(sid, bytes(view), end_stream=end_stream)
                self.flush()
                return
            if window == 0:
                self.pump()
                continue
            n = min(window, self.conn.max_outbound_frame_size)
            self.conn.send_data(sid, bytes(view[:n]))
            view = view[n:]
            self.flush()

    def end(self, sid, trailers=None):
        if trailers:
            self.conn.send_headers(sid, list(trailers), end_stream=True)
        else:
            self.conn.end_stream(sid)
        self.flush()

    def call(self, path, body=b"", headers=()):
        sid = self.start(path, headers)
        self.send(sid, body, end_stream=True)
        return self.wait(sid)

    def wait(self, sid, until=None, timeout=10.0):
        """Reads until the stream has ended (or `until(answer)` holds)."""
        deadline = time.monotonic() + timeout
        answer = self.answers[sid]
        done = until or (lambda a: a.ended or a.reset is not None)
        while not done(answer):
            if self.closed:
                raise ConnectionError("server closed the connection")
            if time.monotonic() > deadline:
                raise TimeoutError(f"stream {sid} not answered")
            self.pump()
        return answer

    def drain(self, seconds):
        """Takes whatever the server sends within the time."""
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.closed:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                self.pump()
            except (TimeoutError, socket.timeout):
                break
        self.sock.settimeout(self.timeout)

    def pump(self):
        data = self.sock.recv(1 << 16)
        if not data:
            self.closed = True
            return
        for event in self.conn.receive_data(data):
            sid = getattr(event, "stream_id", None)
            answer = self.answers.get(sid)
            if isinstance(event, h2.events.ResponseReceived):
                answer.headers = list(event.headers)
            elif isinstance(event, h2.events.TrailersReceived):
                answer.trailers = list(event.headers)
            elif isinstance(event, h2.events.DataReceived):
                answer.data += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, sid)
            elif isinstance(event, h2.events.StreamEnded):
                answer.ended = True
            elif isinstance(event, h2.events.StreamReset):
                if answer is not None:
                    answer.reset = event.error_code
            elif isinstance(event, h2.events.SettingsAcknowledged):
                self.settings_acked = True
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.goaway = event
        self.flush()



def wait_closed(sock, seconds):
    """True when the server closes the socket within the time, False when it
    is still open then."""
    sock.settimeout(seconds)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except (TimeoutError, socket.timeout):
        return False


# Fixtures shared by the test modules that import them: one test server and
# one client channel per module.
@pytest.fixture(scope="module")
def server():
    with running_server() as s:
        yield s


@pytest.fixture(scope="module")
def channel(server):
    with grpc.insecure_channel(server.address) as ch:
        yield ch
