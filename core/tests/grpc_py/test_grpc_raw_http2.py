"""The call handling as raw HTTP/2 shows it: framing, limits, statuses and
their texts, trailers-only answers, streaming, deadlines."""
import pytest

from grpc_harness import (SERVICE, RawClient, echo_request, field_bytes, field_varint,
                          grpc_frame, percent_encoded, read_fields, running_server,
                          server, split_frames)  # noqa: F401

ECHO = SERVICE + "Echo"
LIMIT = 4194304


@pytest.fixture
def client(server):
    c = RawClient(server.port)
    yield c
    c.close()


def trailers_only(answer, code, message=None, extra=()):
    """The answer is one header block ending the stream, in the fixed order."""
    expected = [(":status", "200"), ("content-type", "application/grpc"), *extra,
                ("grpc-status", str(code))]
    if message:
        expected.append(("grpc-message", percent_encoded(message)))
    assert answer.headers == expected
    assert answer.data == b""
    assert answer.trailers is None
    assert answer.ended


def greeting_of(answer):
    frames = split_frames(answer.data)
    assert len(frames) == 1 and frames[0][0] == 0
    return read_fields(frames[0][1])[0][1].decode()


FAILURES = [
    # (name, body, code, message)
    ("empty body", b"", 13, "Missing request message."),
    ("cut inside a prefix", b"\x00\x00\x00", 13, "Unexpected EOF decoding stream."),
    ("cut inside a message", grpc_frame(b"", length=10) + b"abc", 13,
     "Unexpected EOF decoding stream."),
    ("cut inside a second frame", grpc_frame(b"") + b"\x00\x00", 13,
     "Unexpected EOF decoding stream."),
    ("compressed flag", grpc_frame(b"", flag=1), 13,
     "protocol error: received message with compressed-flag but no grpc-encoding was specified"),
    ("flag 2", grpc_frame(b"", flag=2), 13,
     "protocol error: received message with invalid compression flag: 2 "
     "(valid flags are 0 and 1), while sending request"),
    ("length above the limit", grpc_frame(b"", length=LIMIT + 1), 11,
     "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"),
    ("request that does not decode", grpc_frame(field_varint(1, 1)), 13,
     "failed to decode Protobuf message: EchoRequest.message: "
     "invalid wire type: Varint (expected LengthDelimited)"),
    ("second frame that does not decode", grpc_frame(b"") + grpc_frame(b"\x00"), 13,
     "failed to decode Protobuf message: invalid tag value: 0"),
]


@pytest.mark.parametrize("name,body,code,message", FAILURES, ids=[f[0] for f in FAILURES])
def test_failed_requests_answer_trailers_only(client, name, body, code, message):
    trailers_only(client.call(ECHO, body), code, message)


def test_successful_unary_call_sends_one_frame_then_status_zero(client):
    answer = client.call(ECHO, grpc_frame(echo_request("早")))
    assert answer.headers == [(":status", "200"), ("content-type", "application/grpc")]
    assert greeting_of(answer).startswith("你好早(\u3000\uff9f 3\uff9f) 早 + ")
    assert answer.trailers == [("grpc-status", "0")]


def test_zero_length_frame_is_a_default_request(client):
    answer = client.call(ECHO, grpc_frame(b""))
    assert greeting_of(answer).startswith("你好早(\u3000\uff9f 3\uff9f)  + ")
    assert answer.status == (0, None)


def test_second_frame_is_decoded_and_dropped(client):
    answer = client.call(ECHO, grpc_frame(echo_request("first")) + grpc_frame(echo_request("second")))
    assert " first + " in greeting_of(answer)


def test_body_split_across_data_frames(client):
    body = grpc_frame(echo_request("piecewise"))
    sid = client.start(ECHO)
    for i in range(len(body)):
        client.send(sid, body[i:i + 1])
    client.end(sid)
    assert " piecewise + " in greeting_of(client.wait(sid))


def test_message_of_exactly_the_limit_is_accepted(client):
    text = "a" * (LIMIT - 1 - 4)
    payload = echo_request(text)
    assert len(payload) == LIMIT
    answer = client.call(ECHO, grpc_frame(payload))
    assert answer.status == (0, None)
    assert text in greeting_of(answer)


def test_oversized_prefix_is_answered_before_the_message_arrives(client):
    sid = client.start(ECHO)
    client.send(sid, grpc_frame(b"", length=LIMIT + 1))
    answer = client.wait(sid, until=lambda a: a.ended)
    trailers_only(answer, 11, "Error, decoded message length too large: found 4194305 bytes, "
                              "the limit is: 4194304 bytes")


def test_compressed_request_is_refused_before_the_body(client):
    sid = client.start(ECHO, headers=[("grpc-encoding", "gzip")])
    answer = client.wait(sid, until=lambda a: a.ended)
    trailers_only(answer, 12, "Content is compressed with `gzip` which isn't supported",
                  extra=[("grpc-accept-encoding", "identity")])


def test_encoding_that_is_not_utf8_is_quoted_as_bytes(client):
    sid = client.start(ECHO, headers=[(b"grpc-encoding", b"a\xff")])
    answer = client.wait(sid, until=lambda a: a.ended)
    trailers_only(answer, 12, "Content is compressed with `[97, 255]` which isn't supported",
                  extra=[("grpc-accept-encoding", "identity")])


def test_identity_encoding_is_accepted(client):
    answer = client.call(ECHO, grpc_frame(b""), headers=[("grpc-encoding", "identity")])
    assert answer.status == (0, None)


UNKNOWN_PATHS = [SERVICE + "echo", ECHO + "/", ECHO[:-1], ECHO + "o", SERVICE + "%45cho",
                 "/other.Service/Echo", "/"]


@pytest.mark.parametrize("path", UNKNOWN_PATHS)
def test_paths_naming_no_method_answer_status_12_unread(client, path):
    sid = client.start(path)
    client.send(sid, b"\x00\x00\x00\x10\x00" + b"x" * 1000)  # and the body never ends
    answer = client.wait(sid, until=lambda a: a.ended)
    assert answer.headers == [(":status", "200"), ("grpc-status", "12"),
                              ("content-type", "application/grpc")]
    assert answer.data == b"" and answer.trailers is None


def test_query_part_is_not_part_of_the_path(client):
    answer = client.call(ECHO + "?x=1", grpc_frame(b""))
    assert answer.status == (0, None)


def test_handler_status_with_empty_message_has_no_grpc_message(client):
    trailers_only(client.call(SERVICE + "DeleteTip", grpc_frame(b"")), 13)


def test_call_action_is_unimplemented(client):
    trailers_only(client.call(SERVICE + "CallAction", grpc_frame(b"")), 12,
                  "call_action is not implemented")


def test_unfilled_slot_is_unimplemented(client):
    trailers_only(client.call(SERVICE + "GetForumList", grpc_frame(b"")), 12, "GetForumList 尚未实现")


def test_streaming_call_sends_each_item_then_the_status(client):
    answer = client.call(SERVICE + "GetImage", grpc_frame(b""))
    assert answer.headers == [(":status", "200"), ("content-type", "application/grpc")]
    frames = split_frames(answer.data)
    assert [f[0] for f in frames] == [0, 0, 0]
    assert [dict(read_fields(f[1]))[1] for f in frames] == [b"one", b"two", b"three"]
    message = "图片获取失败｜资源不存在（404）"
    assert answer.trailers == [("grpc-status", "5"), ("grpc-message", percent_encoded(message))]


def test_long_stream_arrives_whole_under_flow_control(client):
    # 24 MiB through a pure-Python HTTP/2 client under the sanitizers: give
    # it more than the usual ten seconds on a busy machine.
    sid = client.start(SERVICE + "GetRandomCover")
    client.send(sid, grpc_frame(b""), end_stream=True)
    answer = client.wait(sid, timeout=60.0)
    frames = split_frames(answer.data)
    assert len(frames) == 48
    for i, (_, payload) in enumerate(frames):
        fields = dict(read_fields(payload))
        assert fields[1] == bytes([i]) * (512 * 1024)
        assert fields[2] == b"cover.jpg"
    assert answer.trailers == [("grpc-status", "0")]


def test_deadline_passing_answers_timeout_expired(client):
    slow = grpc_frame(field_varint(4, 3000))  # SearchRequest.limit: handler waits 3 s
    answer = client.call(SERVICE + "Search", slow, headers=[("grpc-timeout", "100m")])
    trailers_only(answer, 1, "Timeout expired")


def test_deadline_not_reached_and_unreadable_timeout_are_ignored(client):
    quick = grpc_frame(field_varint(4, 20))
    for timeout in ("5S", "soon", "123456789S"):
        answer = client.call(SERVICE + "Search", quick, headers=[("grpc-timeout", timeout)])
        assert answer.status == (0, None), timeout


def test_request_trailers_reach_the_handler(client):
    sid = client.start(SERVICE + "AddFeed", headers=[("x-first", "1")])
    client.send(sid, grpc_frame(field_bytes(1, b"uuid")))
    client.end(sid, trailers=[("x-second", "2")])
    answer = client.wait(sid)
    assert greeting_of(answer) == "x-first=1;x-second=2;"


def test_calls_on_one_connection_run_concurrently(client):
    slow = [client.start(SERVICE + "Search") for _ in range(20)]
    for sid in slow:
        client.send(sid, grpc_frame(field_varint(4, 1500)), end_stream=True)
    quick = client.call(ECHO, grpc_frame(b""))
    assert quick.status == (0, None)
    assert all(client.answers[sid].ended is False for sid in slow)
    for sid in slow:
        assert client.wait(sid).status == (0, None)
