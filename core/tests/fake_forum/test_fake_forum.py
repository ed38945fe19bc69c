"""The fake forum as Python tests use it: started by its one-line command,
scripted through standard input, reached over HTTPS with its own CA."""
import json
import pathlib
import ssl
import struct
import subprocess
import urllib.request

import pytest

SCRIPT = pathlib.Path(__file__).with_name("fake_forum.py")


@pytest.fixture
def forum():
    proc = subprocess.Popen(["/usr/bin/python3", str(SCRIPT)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    hello = json.loads(proc.stdout.readline())

    def command(**cmd):
        proc.stdin.write(json.dumps(cmd) + "\n")
        proc.stdin.flush()
        reply = json.loads(proc.stdout.readline())
        assert reply["ok"], reply
        return reply

    yield hello, command
    proc.stdin.close()
    assert proc.wait(timeout=30) == 0


def test_scripted_answers_in_turn_then_the_default_and_records(forum):
    hello, command = forum
    command(cmd="script", path="/api/x", responses=[{"status": 503, "body": "busy"}])
    command(cmd="default", path="/api/x", response={"status": 200, "body": "{\"a\":1}", "gzip": True})
    context = ssl.create_default_context(cafile=hello["ca_file"])
    url = f"https://127.0.0.1:{hello['https_port']}/api/x?id=7"
    with pytest.raises(urllib.error.HTTPError) as first:
        urllib.request.urlopen(url, context=context)
    assert first.value.code == 503
    request = urllib.request.Request(url, data=b"tid=1", headers={"Cookie": "userhash=abc"})
    with urllib.request.urlopen(request, context=context) as second:
        assert second.headers["Content-Encoding"] == "gzip"
    records = command(cmd="requests", path="/api/x")["requests"]
    assert [r["method"] for r in records] == ["GET", "POST"]
    assert records[1]["query"] == "id=7"
    assert records[1]["body"] == "tid=1"
    assert records[1]["headers"]["cookie"] == "userhash=abc"
    assert command(cmd="requests", path="/nothing")["requests"] == []


def test_dns_over_https_answers_from_its_table(forum):
    hello, command = forum
    command(cmd="dns", name="made-up.forum.test", a=["127.0.0.1"])
    query = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + \
        b"\x07made-up\x05forum\x04test\x00" + struct.pack(">HH", 1, 1)
    context = ssl.create_default_context(cafile=hello["ca_file"])
    request = urllib.request.Request(f"https://127.0.0.1:{hello['https_port']}/dns-query", data=query,
                                     headers={"Content-Type": "application/dns-message"})
    with urllib.request.urlopen(request, context=context) as reply:
        answer = reply.read()
    qid, flags, _, ancount = struct.unpack(">HHHH", answer[:8])
    assert (qid, flags & 0x000F, ancount) == (0x4242, 0, 1)
    assert answer[-4:] == bytes([127, 0, 0, 1])
