"""The server's limits hold against hostile or merely greedy clients without
ever stalling a legitimate call: a memory budget across connections, the
stream limit per connection, timeouts for silent and idle connections, and
descriptors kept for new clients."""
import resource
import socket
import time

import grpc
import h2.errors
import h2.settings
import pytest

from grpc_harness import (SERVICE, RawClient, echo_request, grpc_frame, read_fields,
                          running_server, wait_closed)

ECHO = SERVICE + "Echo"
REFUSED_STREAM = h2.errors.ErrorCodes.REFUSED_STREAM


def assert_echo_answers(address, timeout=20):
    with grpc.insecure_channel(address) as ch:
        reply = ch.unary_unary(ECHO)(echo_request("still here"), timeout=timeout)
    assert " still here + " in dict(read_fields(reply))[1].decode()


def ignore_stream_limit(client):
    """Lets the h2 client open streams past the limit the server announced,
    as a hostile client would."""
    settings = client.conn.remote_settings
    settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS] = 1 << 30
    settings.acknowledge()


def bomb_headers():
    # One 4,000-byte value, sent once and then referenced from the HPACK table
    # at a byte each: about 60 KB of decoded headers for 100 bytes sent.
    return [("x-bomb", "v" * 4000)] * 15


def test_decoded_header_bytes_count_against_one_budget_for_all_connections():
    with running_server(extra_args=["--memory-budget", str(4 << 20)]) as server:
        clients = [RawClient(server.port) for _ in range(3)]
        sids = {}
        for client in clients:
            # Far more than the budget holds: 3 x 40 calls x 60 KB.
            sids[client] = [client.start(ECHO, headers=bomb_headers()) for _ in range(40)]
            client.drain(0.3)
        refused = sum(1 for client in clients for sid in sids[client]
                      if client.answers[sid].reset == REFUSED_STREAM)
        assert refused > 0
        # Refused streams, not connections: each connection still serves.
        for client in clients:
            assert client.goaway is None and not client.closed
        assert_echo_answers(server.address)
        # What the calls held comes back when their connections go.
        for client in clients:
            client.close()
        client = RawClient(server.port)
        kept = [client.start(ECHO, headers=bomb_headers()) for _ in range(40)]
        client.drain(0.3)
        assert sum(1 for sid in kept if client.answers[sid].reset == REFUSED_STREAM) < 40
        client.close()


def test_streams_past_the_limit_are_refused_and_the_connection_goes_on():
    with running_server(extra_args=["--max-streams", "8"]) as server:
        client = RawClient(server.port)
        ignore_stream_limit(client)
        sids = [client.start(ECHO) for _ in range(12)]
        for sid in sids:
            client.send(sid, grpc_frame(echo_request("x"))[:3])
        client.drain(0.5)
        refused = [sid for sid in sids if client.answers[sid].reset == REFUSED_STREAM]
        assert refused == sids[8:]
        assert client.goaway is None and not client.closed
        # The calls it kept are served, and new ones once those have ended.
        for sid in sids[:8]:
            client.send(sid, grpc_frame(echo_request("x"))[3:], end_stream=True)
            assert client.wait(sid).status == (0, None)
        assert client.call(ECHO, grpc_frame(echo_request("y"))).status == (0, None)
        client.close()


def interleaved_calls(port, calls, size, stall_secs=10):
    """`calls` Echo calls of `size` bytes on one connection, their bodies sent
    round-robin in 16 KiB pieces; returns the status of each, or None for a
    call that got no answer before nothing moved for `stall_secs`."""
    client = RawClient(port)
    body = grpc_frame(echo_request("m" * size))
    sids = [client.start(ECHO) for _ in range(calls)]
    left = {sid: memoryview(body) for sid in sids}
    client.sock.settimeout(0.05)
    last_progress = time.monotonic()
    while time.monotonic() - last_progress < stall_secs:
        for sid, view in list(left.items()):
            answer = client.answers[sid]
            if answer.ended or answer.reset is not None:
                del left[sid]  # answered early: the rest of its body is not wanted
                continue
            n = min(client.conn.local_flow_control_window(sid), client.conn.max_outbound_frame_size,
                    len(view), 16 << 10)
            if n > 0:
                last_progress = time.monotonic()
                client.conn.send_data(sid, bytes(view[:n]), end_stream=(n == len(view)))
                left[sid] = view[n:]
                if not left[sid]:
                    del left[sid]
        client.flush()
        try:
            client.pump()
            last_progress = time.monotonic()
        except (TimeoutError, socket.timeout):
            pass
        if all(client.answers[s].ended or client.answers[s].reset is not None for s in sids):
            break
    result = []
    for sid in sids:
        answer = client.answers[sid]
        result.append(answer.status if answer.ended else None)
    client.close()
    return result


@pytest.mark.long
def test_interleaved_large_requests_never_stall_the_connection():
    # Eight 3 MiB calls, bodies interleaved, against an 8 MiB budget: each
    # call's window fills long before any message is whole. Calls that cannot
    # be held are refused at once (RESOURCE_EXHAUSTED); the others complete.
    with running_server(extra_args=["--buffer-budget", str(8 << 20)]) as server:
        statuses = interleaved_calls(server.port, 8, 3 << 20)
        assert None not in statuses, statuses
        codes = [code for code, _ in statuses]
        assert set(codes) <= {0, 8}, statuses
        assert codes.count(0) >= 1
        for code, message in statuses:
            if code == 8:
                assert message.startswith("Server out of memory for requests"), message
        assert_echo_answers(server.address)


def test_silent_and_idle_connections_are_closed_and_channels_reconnect():
    args = ["--preface-timeout-ms", "300", "--idle-timeout-ms", "600"]
    with running_server(extra_args=args) as server:
        # Never sends the preface.
        with socket.create_connection(("127.0.0.1", server.port)) as silent:
            assert wait_closed(silent, 20)
        # Sends the preface, then no call: told to go away, then closed.
        idle = RawClient(server.port)
        deadline = time.monotonic() + 20
        while not idle.closed and time.monotonic() < deadline:
            idle.drain(0.2)
        assert idle.closed
        assert idle.goaway is not None and idle.goaway.error_code == h2.errors.ErrorCodes.NO_ERROR
        # A connection with a call open is not idle.
        busy = RawClient(server.port)
        sid = busy.start(ECHO)
        busy.drain(1.5)
        assert not busy.closed
        busy.send(sid, grpc_frame(echo_request("late")), end_stream=True)
        assert busy.wait(sid).status == (0, None)
        busy.close()
        # A stock channel left idle past the timeout reconnects by itself.
        with grpc.insecure_channel(server.address) as ch:
            echo = ch.unary_unary(ECHO)
            echo(echo_request("one"), timeout=10)
            time.sleep(1.5)
            echo(echo_request("two"), timeout=10, wait_for_ready=True)


def test_idle_connections_cannot_lock_a_new_client_out():
    def limit_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    with running_server(preexec_fn=limit_descriptors) as server:
        # More silent connections than the server has descriptors.
        held = []
        for _ in range(300):
            try:
                held.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
            except OSError:
                break
        try:
            assert_echo_answers(server.address)
        finally:
            for s in held:
                s.close()
