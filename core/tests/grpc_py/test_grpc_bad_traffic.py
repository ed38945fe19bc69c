"""Bad traffic on one connection never takes the service down: other calls
keep being answered and the server still stops cleanly."""
import random
import socket
import time

import grpc
import h2.exceptions
import pytest

from grpc_harness import (SERVICE, RawClient, channel, echo_request, grpc_frame,  # noqa: F401
                          read_fields, running_server, server, wait_closed)

ECHO = SERVICE + "Echo"


def assert_service_answers(channel):
    reply = channel.unary_unary(ECHO)(echo_request("still here"), timeout=10)
    assert " still here + " in dict(read_fields(reply))[1].decode()


@pytest.fixture(scope="module")
def patient_server():
    """A server that waits a minute for the preface and two for a call, so
    that within a test only the garbage itself can close a connection."""
    with running_server(extra_args=["--preface-timeout-ms", "60000", "--idle-timeout-ms", "120000"]) as s:
        yield s


@pytest.mark.parametrize("garbage", [
    b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    # Noise from a fixed seed: parallel test workers must collect the same cases.
    random.Random(4096).randbytes(4096),
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\xff" * 64,
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x04\x00\x01\x00\x00\x00\x00abcd",  # DATA on stream 0
])
def test_garbage_closes_only_its_own_connection(patient_server, garbage):
    with socket.create_connection(("127.0.0.1", patient_server.port)) as sock:
        sock.sendall(garbage)
        assert wait_closed(sock, 20), "the server kept a connection that sent garbage"
    with grpc.insecure_channel(patient_server.address) as ch:
        assert_service_answers(ch)


def test_connection_closed_mid_frame(server, channel):
    for cut in (3, 9):
        client = RawClient(server.port)
        sid = client.start(ECHO)
        client.send(sid, grpc_frame(echo_request("x" * 20))[:cut])
        client.sock.shutdown(socket.SHUT_RDWR)
        client.close()
    assert_service_answers(channel)


def test_connection_that_never_speaks(server, channel):
    with socket.create_connection(("127.0.0.1", server.port)):
        assert_service_answers(channel)


def test_many_open_streams_on_one_connection(server, channel):
    client = RawClient(server.port)
    # Every stream the connection may have, each announcing a large message
    # and sending only part of it.
    sids = [client.start(ECHO) for _ in range(1024)]
    for sid in sids:
        client.send(sid, grpc_frame(b"", length=4194304) + b"\x0a" * 1024)
    assert_service_answers(channel)
    # The connection itself still works: finish one of its calls.
    client.end(sids[0])
    answer = client.wait(sids[0])
    assert answer.status == (13, "Unexpected EOF decoding stream.")
    client.close()
    assert_service_answers(channel)


def test_streams_opened_and_reset_at_once(server, channel):
    # The server may answer such a flood by closing the connection; either
    # way the service goes on.
    client = RawClient(server.port)
    try:
        for _ in range(3000):
            sid = client.start(ECHO)
            client.conn.reset_stream(sid)
            client.flush()
    except (BrokenPipeError, ConnectionResetError):
        pass
    client.close()
    assert_service_answers(channel)


def cover_chunks_taken(channel):
    """How many chunks the server has asked of the latest GetRandomCover
    stream (the test server's fixture answers it on DelFeed)."""
    reply = channel.unary_unary(SERVICE + "DelFeed")(b"", timeout=10)
    return int(dict(read_fields(reply))[1].decode())


def test_client_that_stops_reading_a_long_answer(server, channel):
    # The answer is 48 chunks of 512 KiB (24 MiB). A client that keeps
    # HTTP/2's 64 KiB windows and never reads takes almost none of it; the
    # server asks the stream for the next chunk only while less than its
    # 1 MiB high-water mark is queued, so it holds three chunks at most:
    # two up to the mark and one more once the window's bytes have left.
    client = RawClient(server.port, window=None)
    sid = client.start(SERVICE + "GetRandomCover")
    client.send(sid, grpc_frame(b""), end_stream=True)
    # Until the count has held still for a second: a server that buffers the
    # whole answer gets there in a few milliseconds.
    seen, still_since = None, time.monotonic()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        taken = cover_chunks_taken(channel)
        if taken != seen:
            seen, still_since = taken, time.monotonic()
        elif taken >= 1 and time.monotonic() - still_since >= 1.0:
            break
        time.sleep(0.05)
    assert 1 <= seen <= 3, f"the server asked for {seen} of the 48 chunks for a client that reads nothing"
    assert_service_answers(channel)
    client.close()
    assert_service_answers(channel)


def test_a_message_beyond_the_connection_budget_is_refused_before_its_bytes():
    # Partial frames never hold the connection's window shut: a message that
    # does not fit is refused as soon as its frame header announces it.
    with running_server(extra_args=["--buffer-budget", "65536"]) as server:
        client = RawClient(server.port)
        big = client.start(ECHO)
        client.send(big, grpc_frame(b"", length=4 << 20)[:5] + b"\x00" * 1000)
        code, message = client.wait(big).status
        assert code == 8
        assert message == ("Server out of memory for requests: a message of 4194304 bytes "
                           "cannot be held now, try again later")
        # Whole frames within the budget go through on the same connection.
        assert client.call(ECHO, grpc_frame(echo_request("x" * 60000))).status == (0, None)
        assert client.call(ECHO, grpc_frame(echo_request("x" * 60000))).status == (0, None)
        client.close()


def test_discarded_bodies_do_not_use_up_the_connection_window(server, channel):
    # More unread body bytes than the connection's whole window, on calls
    # answered early; then a large call on the same connection.
    client = RawClient(server.port)
    for _ in range(20):
        sid = client.start(SERVICE + "NoSuchMethod")
        try:
            client.send(sid, b"\x00" * (1 << 20), end_stream=True)
        except h2.exceptions.StreamClosedError:
            pass  # answered and reset before the body was through
        client.drain(0.02)
    answer = client.call(ECHO, grpc_frame(echo_request("y" * (3 << 20))))
    assert answer.status == (0, None)
    client.close()
