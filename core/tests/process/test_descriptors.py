"""The service's descriptors: it takes its whole hard limit, and calls that
send nothing cannot lock a new connection out."""
import json
import socket
import subprocess
import time

from conftest import core_binary


def start_limited(env, soft, hard):
    return subprocess.Popen(["prlimit", f"--nofile={soft}:{hard}", "--", str(core_binary())],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env=env)


def ready(proc):
    event = json.loads(proc.stderr.readline())
    assert event["event"] == "ready", event
    return event["host"], event["port"]


def stop(proc):
    proc.stdin.write(b'{"cmd":"exit"}\n')
    proc.stdin.flush()
    assert proc.wait(timeout=30) == 0


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def literal(text):
    return bytes([len(text)]) + text


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)
# POST http /core.v1.CoreService/Echo, content-type application/grpc, te trailers.
ECHO_HEADERS = (b"\x83\x86\x04" + literal(b"/core.v1.CoreService/Echo") + b"\x01" + literal(b"localhost")
                + b"\x0f\x10" + literal(b"application/grpc") + b"\x00" + literal(b"te") + literal(b"trailers"))
ECHO_BODY = b"\x00\x00\x00\x00\x04\x0a\x02hi"


def hold_call(host, port):
    """A connection with one call open: its headers, and never a body."""
    s = socket.create_connection((host, port), timeout=5)
    s.sendall(PREFACE + frame(1, 4, 1, ECHO_HEADERS))  # END_HEADERS, no END_STREAM
    return s


def echo_answered(host, port):
    """True when an Echo on a new connection ends with its trailers."""
    with socket.create_connection((host, port), timeout=5) as s:
        s.sendall(PREFACE + frame(1, 4, 1, ECHO_HEADERS) + frame(0, 1, 1, ECHO_BODY))
        data = b""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
                kind, flags, stream = data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
                if kind == 1 and stream == 1 and flags & 1:
                    return True
                data = data[9 + int.from_bytes(data[:3], "big"):]
            try:
                chunk = s.recv(65536)
            except OSError:
                return False
            if not chunk:
                return False
            data += chunk
    return False


def soft_limit(pid):
    for line in open(f"/proc/{pid}/limits"):
        if line.startswith("Max open files"):
            return int(line.split()[3])
    raise AssertionError("no descriptor limit")


def test_the_soft_descriptor_limit_is_raised_to_the_hard_one(core_env):
    proc = start_limited(core_env, 256, 512)
    try:
        ready(proc)
        assert soft_limit(proc.pid) == 512
        stop(proc)
    finally:
        if proc.poll() is None:
            proc.kill()


def test_a_new_connection_is_answered_while_held_calls_fill_the_limit(core_env):
    # 200 descriptors less the reserve of 64: room for 136 connections, and
    # 160 that each hold a call without a body.
    proc = start_limited(core_env, 200, 200)
    held = []
    try:
        host, port = ready(proc)
        for _ in range(160):
            held.append(hold_call(host, port))
        # Held calls count against new connections only once they have sent
        # nothing for a while (the server's grace), so a new connection may
        # wait for that; the bound only keeps a broken build from hanging.
        patience = time.monotonic() + 30
        while not echo_answered(host, port):
            assert time.monotonic() < patience, "no new connection was answered"
            time.sleep(0.1)
        assert echo_answered(host, port)  # again: the room stays
        stop(proc)
    finally:
        for s in held:
            s.close()
        if proc.poll() is None:
            proc.kill()
