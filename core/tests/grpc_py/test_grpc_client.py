"""The server as a real gRPC client sees it."""
import concurrent.futures
import re
import time

import grpc
import pytest

from grpc_harness import (SERVICE, channel, echo_request, field_varint, read_fields,  # noqa: F401
                          running_server, server)

GREETING = re.compile("^你好早\\(\u3000\uff9f 3\uff9f\\) (.*) \\+ (\\d+)!$", re.S)


def unary(channel, method):
    return channel.unary_unary(SERVICE + method)


def greeting(raw):
    match = GREETING.match(dict(read_fields(raw))[1].decode())
    assert match, raw
    assert 0 <= int(match.group(2)) <= 255
    return match.group(1)


@pytest.mark.parametrize("text", ["", "hello", "串 #%?{} 100%"])
def test_echo_greets_with_the_message(channel, text):
    assert greeting(unary(channel, "Echo")(echo_request(text), timeout=10)) == text


def test_unknown_method_is_unimplemented(channel):
    with pytest.raises(grpc.RpcError) as err:
        unary(channel, "NoSuchMethod")(b"", timeout=10)
    assert err.value.code() == grpc.StatusCode.UNIMPLEMENTED


def test_call_action_is_unimplemented_with_its_text(channel):
    with pytest.raises(grpc.RpcError) as err:
        unary(channel, "CallAction")(b"", timeout=10)
    assert err.value.code() == grpc.StatusCode.UNIMPLEMENTED
    assert err.value.details() == "call_action is not implemented"


def test_deadline_that_passes_ends_the_call_and_spares_the_service(channel):
    slow = field_varint(4, 3000)  # the Search fixture waits this many milliseconds
    started = time.monotonic()
    with pytest.raises(grpc.RpcError) as err:
        unary(channel, "Search")(slow, timeout=0.3)
    # Whichever side notices first: the server's "Timeout expired" or the
    # client's own deadline.
    assert err.value.code() in (grpc.StatusCode.CANCELLED, grpc.StatusCode.DEADLINE_EXCEEDED)
    if err.value.code() == grpc.StatusCode.CANCELLED:
        assert err.value.details() == "Timeout expired"
    assert time.monotonic() - started < 2.5
    assert greeting(unary(channel, "Echo")(echo_request("after"), timeout=10)) == "after"


def test_chinese_status_message_arrives_decoded(channel):
    stream = channel.unary_stream(SERVICE + "GetImage")(b"", timeout=10)
    items = []
    with pytest.raises(grpc.RpcError) as err:
        for item in stream:
            items.append(dict(read_fields(item))[1])
    assert items == [b"one", b"two", b"three"]
    assert err.value.code() == grpc.StatusCode.NOT_FOUND
    assert err.value.details() == "图片获取失败｜资源不存在（404）"


def test_long_stream(channel):
    chunks = list(channel.unary_stream(SERVICE + "GetRandomCover")(b"", timeout=30))
    assert len(chunks) == 48
    assert all(dict(read_fields(c))[1] == bytes([i]) * 524288 for i, c in enumerate(chunks))


def test_many_concurrent_calls_are_all_answered(channel):
    echo = unary(channel, "Echo")
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        texts = [f"call {i}" for i in range(300)]
        answers = list(pool.map(lambda t: greeting(echo(echo_request(t), timeout=30)), texts))
    assert answers == texts


def test_shutdown_drains_open_calls():
    with running_server() as server:
        with grpc.insecure_channel(server.address) as ch:
            ch.unary_unary(SERVICE + "Echo")(b"", timeout=10)  # connected
            future = ch.unary_unary(SERVICE + "Search").future(field_varint(4, 1000), timeout=20)
            # A call started later on the same connection is answered only
            # after the server has read the Search call's opening frames:
            # the call is open there before the server is told to stop.
            ch.unary_unary(SERVICE + "Echo")(b"", timeout=10)
            assert server.stop() == 0
            reply = future.result()
            assert dict(read_fields(reply)).get(4) == 1000
