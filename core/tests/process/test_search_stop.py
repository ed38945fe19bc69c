"""A search nobody waits for any more is stopped, in the real service: when
its client cancels it, when its deadline passes (noticed by the client or by
the service alone) and when the service is told to exit. The service runs as
orvel-core-held-search, the service with one test hook: a search for
HELD_QUERY waits inside its blocking work until its stop comes (or a minute
passes) and logs when it begins and ends to wait, and whether it was
stopped. Meanwhile the service answers every other call."""
import json
import pathlib
import subprocess
import sys
import threading

import grpc
import pytest

from conftest import READY_RE, assert_only_event_lines, core_binary
from test_browsing import SERVICE, client_of, pb  # noqa: F401 (fixtures)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "grpc_py"))
from grpc_harness import RawClient, grpc_frame  # noqa: E402

HELD_QUERY = "held search"
HELD = "查询按测试要求挂起，等待中止"
LET_GO = "挂起的查询结束等待"
STOPPED = "搜索已中止"
FORCED_DISCONNECT = "优雅关闭超时，强制断开剩余连接"
ALL, MY_POSTS = 0, 2
# Well below the hook's own bound of a minute: a stop that does not arrive
# fails the test here instead of letting the held search end by itself.
PATIENCE = 20


class HeldSearchService:
    """orvel-core-held-search started as the front end starts orvel-core,
    its log records read as they come."""

    def __init__(self, env):
        binary = pathlib.Path(core_binary()).with_name("orvel-core-held-search")
        self.proc = subprocess.Popen([str(binary)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.ready = self.proc.stderr.readline()
        m = READY_RE.match(self.ready)
        assert m, self.ready
        self.host, self.port = m.group(1).decode(), int(m.group(2))
        self.records = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()

    def _read_log(self):
        for line in self.proc.stdout:
            with self.changed:
                self.records.append(json.loads(line))
                self.changed.notify_all()

    def messages(self):
        with self.changed:
            return [r["fields"]["message"] for r in self.records]

    def wait_record(self, message):
        """The fields of the first record with `message`, once it is logged."""
        def found():
            return next((r["fields"] for r in self.records if r["fields"]["message"] == message), None)
        with self.changed:
            assert self.changed.wait_for(found, timeout=PATIENCE), \
                f"no {message!r} within {PATIENCE} s; logged: {[r['fields'] for r in self.records]}"
            return found()

    def exit(self):
        """Sends `exit`; the process must end with status 0 and nothing more
        on standard error."""
        self.proc.stdin.write(b'{"cmd":"exit"}\n')
        self.proc.stdin.flush()
        rc = self.proc.wait(timeout=PATIENCE)
        self.reader.join(timeout=PATIENCE)
        err = self.proc.stderr.read()
        assert (rc, err) == (0, b"")
        assert_only_event_lines(self.ready + err)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def service(core_env):
    s = HeldSearchService(core_env)
    try:
        yield s
    finally:
        s.kill()


def start_held_search(pb, client, scope=ALL, timeout=60):
    stub = client.channel.unary_unary(SERVICE + "Search", request_serializer=lambda m: m.SerializeToString(),
                                      response_deserializer=pb.SearchResponse.FromString)
    return stub.future(pb.SearchRequest(query=HELD_QUERY, scope=scope), timeout=timeout)


def assert_other_calls_answer(pb, client):
    """The service goes on answering while a search is held: the same kind
    of call included, on the same connection."""
    echo = client.call("Echo", pb.EchoRequest(message="串"), "MessageResponse")
    assert "串" in echo.message
    found = client.call("Search", pb.SearchRequest(query="苹果"), "SearchResponse")
    assert (len(found.hits), found.total, found.rebuilding) == (0, 0, False)


def cancelled_by_the_client(pb, service, client):
    held = start_held_search(pb, client)
    service.wait_record(HELD)
    assert_other_calls_answer(pb, client)
    assert held.cancel()


def deadline_passed_at_the_client(pb, service, client):
    held = start_held_search(pb, client, timeout=3)
    service.wait_record(HELD)
    assert_other_calls_answer(pb, client)
    with pytest.raises(grpc.RpcError) as err:
        held.result(timeout=PATIENCE)
    assert err.value.code() in (grpc.StatusCode.DEADLINE_EXCEEDED, grpc.StatusCode.CANCELLED)


def deadline_passed_at_the_service(pb, service, client):
    # A client that neither resets the stream nor goes away: only the
    # service's own deadline can end the call.
    raw = RawClient(service.port, host=service.host)
    try:
        body = grpc_frame(pb.SearchRequest(query=HELD_QUERY).SerializeToString())
        sid = raw.start(SERVICE + "Search", headers=[("grpc-timeout", "3S")])
        raw.send(sid, body, end_stream=True)
        service.wait_record(HELD)
        assert_other_calls_answer(pb, client)
        answer = raw.wait(sid, timeout=PATIENCE)
        assert answer.reset is None and answer.status == (1, "Timeout expired")
    finally:
        raw.close()


@pytest.mark.parametrize("stop", [cancelled_by_the_client, deadline_passed_at_the_client,
                                  deadline_passed_at_the_service], ids=lambda f: f.__name__)
def test_a_search_whose_caller_is_gone_is_stopped(pb, service, stop):
    client = client_of(pb, service.host, service.port)
    stop(pb, service, client)
    assert service.wait_record(LET_GO) == {"message": LET_GO, "stopped": True}
    # Free again: the next search answers.
    found = client.call("Search", pb.SearchRequest(query="苹果"), "SearchResponse")
    assert found.total == 0
    client.channel.close()
    service.exit()


# Own posts answer from the store when the index cannot; a stopped search
# answers as stopped all the same: nobody waits for a fallback.
@pytest.mark.parametrize("scope", [ALL, MY_POSTS], ids=["all", "my_posts"])
def test_exit_stops_a_running_search_instead_of_waiting_for_it(pb, service, scope):
    client = client_of(pb, service.host, service.port)
    held = start_held_search(pb, client, scope=scope)
    service.wait_record(HELD)
    service.exit()
    with pytest.raises(grpc.RpcError) as err:
        held.result(timeout=PATIENCE)
    assert STOPPED in err.value.details(), err.value
    assert service.wait_record(LET_GO) == {"message": LET_GO, "stopped": True}
    # The drain ended because the search answered, not at its limit.
    assert FORCED_DISCONNECT not in service.messages()
    client.channel.close()
