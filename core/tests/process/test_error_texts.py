"""Refusals and failures whose text quotes a request value or a forum's
answer, through the real service and the real gRPC client: a long value is
cut, and so is a whole status text too long to travel, so the status itself
arrives, short and readable. Quoted whole, a value of a few kilobytes grows
the percent-encoded grpc-message past what the client accepts, and the
caller sees a header-size error instead of the answer."""
import grpc

from conftest import serving_core
from test_browsing import client_of, forum, pb  # noqa: F401  (fixtures)
from test_images import env, stream  # noqa: F401  (fixture: the fake forum as API and image host)

CJK = "图" * 1000  # 3 bytes each, 9 once percent-encoded
LETTERS = "a" * 10_000

# Every text below stays far under the client's 8 KB header limit.
MAX_DETAILS_BYTES = 2_000


def image(client, request):
    return list(stream(client, "GetImage", request))


def update_config(client, **fields):
    return client.call("UpdateConfig", client.pb.UpdateConfigRequest(config=client.pb.AppConfig(**fields)),
                       "AppConfig")


def feed(client, uuid):
    return client.call("GetFeedList", client.pb.GetFeedListRequest(uuid=uuid, page=1), "FeedListResponse")


# (case, call, code, text: the whole text, or (its start, its end) where a
# cut address sits in between)
CASES = [
    ("image path", lambda c: image(c, c.pb.GetImageRequest(img=CJK, ext=".jpg")), grpc.StatusCode.INTERNAL,
     "图片获取失败｜非法的图片路径参数: img=" + "图" * 85 + "…(已截断，共 1000 字符) ext=.jpg"),
    ("image extension", lambda c: image(c, c.pb.GetImageRequest(img="a/b", ext="." + CJK)),
     grpc.StatusCode.INTERNAL,
     "图片获取失败｜非法的图片路径参数: img=a/b ext=." + "图" * 85 + "…(已截断，共 1001 字符)"),
    ("proxy scheme", lambda c: update_config(c, proxy_url=LETTERS + "://127.0.0.1:1"),
     grpc.StatusCode.INVALID_ARGUMENT,
     "不支持的代理协议「" + "a" * 256 + "…(已截断，共 10000 字符)」；仅支持 http / https / socks4 / socks5 / socks5h"),
    ("encrypted DNS scheme", lambda c: update_config(c, encrypted_dns_url=LETTERS + "://127.0.0.1"),
     grpc.StatusCode.INVALID_ARGUMENT,
     "加密 DNS 仅支持 https（DoH）与 tls（DoT）协议，当前协议「" + "a" * 256 + "…(已截断，共 10000 字符)」无效"),
    # A path the image host does not have: its 404 page fails the content check, whose text names the address.
    ("image address", lambda c: image(c, c.pb.GetImageRequest(img=LETTERS, ext=".png")), grpc.StatusCode.INTERNAL,
     ("图片获取失败｜图片数据校验失败 (https://127.0.0.1:", "): Content-Type 不是图片 ((无)), 文件头: 6E 6F 74 20 66 6F 75 6E 64")),
    ("feed address", lambda c: feed(c, CJK), grpc.StatusCode.INTERNAL,
     ("获取订阅列表失败｜获取订阅列表失败: 服务端返回 HTTP 404 Not Found (https://127.0.0.1:", "); 响应体: not found")),
]


def answer_of(call, client):
    try:
        call(client)
    except grpc.RpcError as err:
        return err.code(), err.details()
    return grpc.StatusCode.OK, ""


def fits(details, text):
    if isinstance(text, str):
        return details == text
    start, end = text
    return details.startswith(start) and details.endswith(end) and "…(已截断，共 " in details


def test_a_long_request_value_is_cut_in_the_status_text(pb, env, forum):
    wrong = []
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        for case, call, code, text in CASES:
            got_code, details = answer_of(call, client)
            if got_code != code or not fits(details, text) or len(details.encode()) >= MAX_DETAILS_BYTES:
                wrong.append((case, got_code, details[:300]))
            # The connection carries on.
            client.call("Echo", pb.EchoRequest(message="x"), "MessageResponse")
    assert wrong == []


def grpc_form(text):
    """The percent-encoded form that the text travels in."""
    return "".join(chr(b) if 0x20 <= b < 0x7F and chr(b) not in ' "#%<>?`{}' else f"%{b:02X}"
                   for b in text.encode())


def test_a_long_forum_answer_quoted_in_an_error_arrives_cut(pb, env, forum):
    # A refusal whose body is a long Chinese page: the status text quotes
    # the body (already cut to 2,000 characters, 18 KB once percent-encoded)
    # and the transport cuts the whole text once more, so the caller
    # gets the service's error rather than a header-size refusal.
    body = "禁止访问" * 1_500
    forum.command(cmd="default", path="/api/getForumList", response={"status": 403, "body": body})
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        code, details = answer_of(
            lambda c: c.call("GetForumList", c.pb.GetForumListRequest(), "ForumListResponse"), client)
        start = f"服务端返回 HTTP 403 Forbidden (https://127.0.0.1:{forum.port}/api/getForumList); 响应体: 禁止访问"
        assert code == grpc.StatusCode.INTERNAL, (code, details[:300])
        assert start in details
        marker = details.rindex("…(已截断，共 ")
        # The kept start is the start of the whole text, which ended with
        # the body's own cut marker; the count is the whole text's.
        whole = details[:details.index("响应体: ") + len("响应体: ")] + body[:2_000] + "…(已截断，共 6000 字符)"
        assert whole.startswith(details[:marker])
        assert details[marker:] == f"…(已截断，共 {len(whole)} 字符)"
        assert 4_000 <= len(grpc_form(details)) <= 4_096
        client.call("Echo", pb.EchoRequest(message="x"), "MessageResponse")
