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
