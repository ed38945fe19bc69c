"""UrlCheck: a final, read-only value holder that only the check functions
make."""
import weakref

import pytest

# (function, input, normalized, error)
CHECKS = [
    ("normalize_endpoint", "", "", None),
    ("normalize_endpoint", "   ", "", None),
    ("normalize_endpoint", " https://img.example.com/// ", "https://img.example.com", None),
    ("normalize_endpoint", "http://img.example.com", None, "端点必须是 https 协议（当前不是 https://）"),
    ("normalize_base_api_url", "https://api.example.com/v1/", "https://api.example.com/v1", None),
    ("normalize_base_api_url", "ftp://api.example.com", None, "端点必须是 https 协议（当前不是 https://）"),
    ("validate_proxy_url", "", "", None),
    ("validate_proxy_url", " socks5://127.0.0.1:1080 ", "socks5://127.0.0.1:1080", None),
    ("validate_proxy_url", "ftp://h:21", None, "不支持的代理协议「ftp」；仅支持 http / https / socks4 / socks5 / socks5h"),
    ("validate_proxy_url", "http://h:80", None,
     "代理地址缺少 host 或 port；应为 http(s)://host:port 或 socks5://host:port 形式"),
    ("validate_encrypted_dns", "tls://1.1.1.1", "tls://1.1.1.1", None),
    ("validate_encrypted_dns", "udp://1.1.1.1", None,
     "加密 DNS 仅支持 https（DoH）与 tls（DoT）协议，当前协议「udp」无效"),
]


@pytest.mark.parametrize("name,raw,normalized,error", CHECKS)
def test_check_results(m, name, raw, normalized, error):
    result = getattr(m, name)(raw)
    assert type(result) is m.UrlCheck
    assert result.normalized == normalized
    assert result.error == error


def test_type_is_named_in_its_module(m):
    assert m.UrlCheck.__name__ == "UrlCheck"
    assert m.UrlCheck.__module__ == "_orvel"
    assert m.UrlCheck.__doc__
    assert m.UrlCheck.__bases__ == (object,)


def test_cannot_be_called_or_subclassed(m):
    with pytest.raises(TypeError):
        m.UrlCheck()
    with pytest.raises(TypeError):
        m.UrlCheck.__new__(m.UrlCheck)
    with pytest.raises(TypeError):
        type("Sub", (m.UrlCheck,), {})


def test_instances_and_type_are_read_only(m):
    result = m.normalize_endpoint("https://a.example.com")
    for attr in ("normalized", "error"):
        with pytest.raises(AttributeError):
            setattr(result, attr, "x")
        with pytest.raises(AttributeError):
            delattr(result, attr)
    with pytest.raises(AttributeError):
        result.extra = 1  # no instance dictionary
    with pytest.raises(TypeError):
        weakref.ref(result)
    with pytest.raises(TypeError):
        m.UrlCheck.normalized = property(lambda self: "x")
    assert result.normalized == "https://a.example.com"


def test_values_compare_by_identity(m):
    a = m.validate_proxy_url("bad")
    b = m.validate_proxy_url("bad")
    assert a.error == a.error and a.error is not None
    assert a.error == b.error
    assert a is not b and a != b
    assert a == a and hash(a) == hash(a)


def test_a_second_module_object_shares_the_one_type(m):
    import importlib.util

    spec = importlib.util.find_spec(m.__name__)
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not m
    assert again.UrlCheck is m.UrlCheck
    assert type(again.normalize_endpoint("")) is m.UrlCheck
    assert again.__all__ == m.__all__
