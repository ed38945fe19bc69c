"""The real service answers gRPC calls on the port of its `ready` line and
drains open calls when the front end asks it to stop."""
import grpc

from conftest import serving_core

SERVICE = "/core.v1.CoreService/"


def echo_request(text: str) -> bytes:
    data = text.encode()
    return bytes([0x0A, len(data)]) + data  # field 1, length-delimited; short texts only


def test_echo_and_unknown_method_through_the_ready_port(core_env):
    with serving_core(core_env) as (proc, host, port):
        target = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        with grpc.insecure_channel(target) as channel:
            answer = channel.unary_unary(SERVICE + "Echo")(echo_request("串"), timeout=10)
            assert "串".encode() in answer
            try:
                channel.unary_unary(SERVICE + "NoSuchMethod")(b"", timeout=10)
                raise AssertionError("an unknown method was answered")
            except grpc.RpcError as e:
                assert e.code() == grpc.StatusCode.UNIMPLEMENTED


def test_concurrent_large_calls_on_one_channel_are_all_answered(core_env):
    # 64 calls of 4,000,000 bytes at once on one connection: four times what
    # a connection may hold of messages being received. Those that do not
    # fit wait their turn instead of being refused.
    size = 4_000_000
    length = bytearray()
    value = size
    while value > 0x7F:
        length.append(0x80 | (value & 0x7F))
        value >>= 7
    body = bytes([0x0A]) + bytes(length) + bytes([value]) + b"m" * size
    with serving_core(core_env) as (proc, host, port):
        target = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        options = [("grpc.max_receive_message_length", 8 << 20)]
        with grpc.insecure_channel(target, options=options) as channel:
            echo = channel.unary_unary(SERVICE + "Echo")
            futures = [echo.future(body, timeout=120) for _ in range(64)]
            outcomes = []
            for f in futures:
                try:
                    outcomes.append(len(f.result()) > size)
                except grpc.RpcError as e:
                    outcomes.append(e.code())
            assert outcomes == [True] * 64
