"""The image methods of the real service over gRPC against the fake forum as
image host: chunked streams, one shared fetch for concurrent misses, the
front end's cache key, and failures."""
import base64
import concurrent.futures

import grpc
import pytest

from conftest import serving_core
from test_browsing import SERVICE, client_of, forum, pb  # noqa: F401  (fixtures)

PNG = b"\x89PNG\r\n\x1a\n"


def png(size):
    return PNG + bytes(i % 251 for i in range(size - len(PNG)))


@pytest.fixture
def env(core_env, forum):
    core_env["SSL_CERT_FILE"] = forum.ca_file
    core_env["ORVEL_BASE_API_URL"] = f"https://127.0.0.1:{forum.port}"
    core_env["ORVEL_IMAGE_CDN_URL"] = f"https://127.0.0.1:{forum.port}"
    return core_env


def serve_image(forum, path, body, **extra):
    forum.command(cmd="default", path=path, response=dict(
        status=200, headers={"Content-Type": "image/png"}, body_b64=base64.b64encode(body).decode(), **extra))


def stream(client, method, request):
    call = client.channel.unary_stream(SERVICE + method, request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=client.pb.ImageResponse.FromString)
    return call(request, timeout=60)


def image(client, img, ext, thumb=False):
    return list(stream(client, "GetImage", client.pb.GetImageRequest(img=img, ext=ext, is_thumb=thumb)))


def asked(forum, path):
    return len(forum.command(cmd="requests", path=path)["requests"])


def test_concurrent_calls_share_one_fetch_and_arrive_in_chunks(pb, env, forum):
    body = png(1_200_000)
    serve_image(forum, "/image/2024-01-01/big.png", body, delay_ms=500)
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            answers = list(pool.map(lambda _: image(client, "2024-01-01/big", ".png"), range(2)))
        for messages in answers:
            assert [len(m.data) for m in messages] == [524_288, 524_288, 151_424]
            assert b"".join(m.data for m in messages) == body
            assert {m.file_name for m in messages} == {""}
        assert asked(forum, "/image/2024-01-01/big.png") == 1
        # Cached now; the front end's key drops it and the next call fetches again.
        image(client, "2024-01-01/big", ".png")
        assert asked(forum, "/image/2024-01-01/big.png") == 1
        key = f"orig:https://127.0.0.1:{forum.port}:2024-01-01/big.png"
        assert client.call("InvalidateCache", pb.InvalidateCacheRequest(cache_type=6, image_key=key),
                           "SuccessResponse").success
        image(client, "2024-01-01/big", ".png")
        assert asked(forum, "/image/2024-01-01/big.png") == 2


def test_a_cancelled_stream_leaves_the_service_serving(pb, env, forum):
    serve_image(forum, "/thumb/a/b.png", png(3_000_000))
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        call = stream(client, "GetImage", pb.GetImageRequest(img="a/b", ext=".png", is_thumb=True))
        first = next(call)
        assert len(first.data) == 524_288
        call.cancel()
        assert sum(len(m.data) for m in image(client, "a/b", ".png", thumb=True)) == 3_000_000
        assert asked(forum, "/thumb/a/b.png") == 1


@pytest.mark.parametrize("img, ext, code, start", [
    ("../etc", ".png", grpc.StatusCode.INTERNAL, "图片获取失败｜非法的图片路径参数: img=../etc ext=.png"),
    ("a", "png", grpc.StatusCode.INTERNAL, "图片获取失败｜非法的图片路径参数: img=a ext=png"),
    # The host's status is not read: its 404 page fails the content check.
    ("missing", ".png", grpc.StatusCode.INTERNAL, "图片获取失败｜图片数据校验失败"),
])
def test_image_failures(pb, env, forum, img, ext, code, start):
    with serving_core(env) as (proc, host, port):
        with pytest.raises(grpc.RpcError) as err:
            image(client_of(pb, host, port), img, ext)
    assert err.value.code() == code
    assert err.value.details().startswith(start)
