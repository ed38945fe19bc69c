"""The published interface: __all__, the signatures and docs the interpreter
derives, registration on the module, the type stub, and that importing
imports nothing else."""
import ast
import inspect
import json
import subprocess
import sys

import pytest

import pymodule_harness

ALL = [
    "UrlCheck", "normalize_endpoint", "normalize_base_api_url", "normalize_log_level",
    "normalize_app_log_level", "get_app_dir", "validate_proxy_url", "validate_encrypted_dns",
    "format_date", "normalize_for_compare", "str_similarity", "parse_html_to_content",
    "parse_html_to_content_batch", "parse_html_to_text", "parse_html_to_text_batch",
    "parse_ast_to_content", "parse_ast_first_line_to_content", "parse_ast_to_text",
    "parse_html_to_ast_batch", "parse_html_to_ast", "extract_plain_text",
]

# name -> (signature, doc after the signature)
FUNCTIONS = {
    "normalize_endpoint": ("(raw)", "归一化图片 CDN / 发串端点：要求 https + 合法 host + 去尾斜杠。"),
    "normalize_base_api_url": (
        "(raw)", "归一化基础 JSON API 端点：与 normalize_endpoint 同为 https + 合法 host + 去尾斜杠。"),
    "normalize_log_level": (
        "(raw)", "归一化 orvel-core（服务端）日志级别。合法值：off/trace/debug/info/warn/error，其余回退默认（info）。"),
    "normalize_app_log_level": (
        "(raw)",
        "归一化全局日志级别（控制 Python 侧）。与 normalize_log_level 一致，但 warn 归一为 Python logging 接受的 warning。"),
    "get_app_dir": (
        "()",
        "返回应用配置目录（与 orvel-core 的 get_app_dir 完全一致，按操作系统的用户级项目目录推导）。\n"
        "失败时返回 (False, 错误描述)；成功返回 (True, 绝对路径字符串)。"),
    "validate_proxy_url": ("(raw)", "校验手动代理地址格式（与 orvel-core 的 build_proxy 规则一致）。"),
    "validate_encrypted_dns": ("(raw)", "校验加密 DNS（DoH / DoT）地址格式（与 orvel-core 的 resolve_dns 规则一致）。"),
    "format_date": ("(date_str)", "格式化 ISO 日期时间戳为 CST YYYY-MM-DD HH:MM:SS（失败回退「未知时间」）。"),
    "normalize_for_compare": ("(text)", "归一化文本（用于发帖/回复对账与相似度比对）。"),
    "str_similarity": ("(a, b)", "计算两段文本归一化后的 Jaro-Winkler 相似度（0.0 ~ 1.0）。"),
    "parse_html_to_content": (
        "(html, highlight_terms=None, kaomoji_fix=True, limit=None)",
        "将 HTML 解析并直出为 Textual Content 对象（单项）。"),
    "parse_html_to_content_batch": (
        "(items, kaomoji_fix=True, limit=None)",
        "将一批 HTML 解析并批量直出为 Textual Content 对象数组（两阶段无 GIL 解析）。"),
    "parse_html_to_text": (
        "(html, highlight_terms=None, kaomoji_fix=True)", "将 HTML 解析并直出为 rich.Text 对象（单项）。"),
    "parse_html_to_text_batch": (
        "(items, kaomoji_fix=True)", "将一批 HTML 解析并批量直出为 rich.Text 对象数组（两阶段无 GIL 解析）。"),
    "parse_ast_to_content": ("(ast_json, limit=None)", "将 AST JSON 字符串直接反序列化并转为 Textual Content 对象。"),
    "parse_ast_first_line_to_content": (
        "(ast_json, limit=None)", "将 AST JSON 字符串直接截取第一行并转为 Textual Content 对象。"),
    "parse_ast_to_text": ("(ast_json)", "将 AST JSON 字符串直接反序列化并转为 rich.Text 对象。"),
    "parse_html_to_ast_batch": ("(items, kaomoji_fix=True)", "批量解析 HTML 为 AST JSON 字符串（释放 GIL 并行）。"),
    "parse_html_to_ast": ("(html, highlight_terms=None, kaomoji_fix=True)", "解析单个 HTML 为 AST JSON 字符串。"),
    "extract_plain_text": ("(html)", "提取 HTML 的纯文本内容（释放 GIL）。"),
}

POST = '<b>粗体</b> &gt;&gt;No.123<br />\n第二行 [h]剧透[/h]'
ITEMS = [(POST, ["第二"]), ("<i>x</i>", [])]


def test_all_lists_the_class_then_the_functions_in_registration_order(m):
    assert m.__all__ == ALL
    assert list(FUNCTIONS) == ALL[1:]
    for name in ALL:
        assert hasattr(m, name)


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_signature_and_doc_as_the_interpreter_derives_them(m, name):
    fn = getattr(m, name)
    signature, doc = FUNCTIONS[name]
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc
    assert fn.__name__ == name
    assert fn.__module__ == m.__name__ == "orvel._orvel"
    assert fn.__self__ is m


def test_module_doc_has_six_lines_the_second_empty(m):
    lines = m.__doc__.split("\n")
    assert len(lines) == 6
    assert "orvel._orvel" in lines[0]
    assert lines[1] == ""
    assert lines[2:5] == [
        "承载加速 / 工具类函数，并作为 Python 侧与 orvel-core 共享业务规则的「唯一真源」。",
        "地址校验（validate_*）、配置端点归一化（normalize_*）、路径推导（get_app_dir）、",
        "时间格式化（format_date）、相似度比对（str_similarity）、",
    ]
    assert "两阶段" in lines[5] and "Textual Content" in lines[5] and "rich.Text" in lines[5]


def test_every_function_called_once_with_every_argument_by_keyword(m, app_env):
    from rich.text import Text
    from textual.content import Content

    UrlCheck = m.UrlCheck
    calls = [
        (m.normalize_endpoint, dict(raw="https://img.example.com/"), UrlCheck),
        (m.normalize_base_api_url, dict(raw="https://api.example.com/"), UrlCheck),
        (m.normalize_log_level, dict(raw=" DEBUG "), str),
        (m.normalize_app_log_level, dict(raw="warn"), str),
        (m.get_app_dir, dict(), tuple),
        (m.validate_proxy_url, dict(raw="socks5://127.0.0.1:1080"), UrlCheck),
        (m.validate_encrypted_dns, dict(raw="tls://1.1.1.1"), UrlCheck),
        (m.format_date, dict(date_str="2024-05-01T12:00:00Z"), str),
        (m.normalize_for_compare, dict(text="<b>1</b><small>[0,6]</small>"), str),
        (m.str_similarity, dict(a="abc", b="abd"), float),
        (m.parse_html_to_content, dict(html=POST, highlight_terms=["粗体"], kaomoji_fix=False, limit=5), Content),
        (m.parse_html_to_content_batch, dict(items=ITEMS, kaomoji_fix=True, limit=None), list),
        (m.parse_html_to_text, dict(html=POST, highlight_terms=None, kaomoji_fix=True), Text),
        (m.parse_html_to_text_batch, dict(items=ITEMS, kaomoji_fix=False), list),
        (m.parse_ast_to_content, dict(ast_json=m.parse_html_to_ast(POST), limit=3), Content),
        (m.parse_ast_first_line_to_content, dict(ast_json=m.parse_html_to_ast(POST), limit=None), Content),
        (m.parse_ast_to_text, dict(ast_json=m.parse_html_to_ast(POST)), Text),
        (m.parse_html_to_ast_batch, dict(items=ITEMS, kaomoji_fix=True), list),
        (m.parse_html_to_ast, dict(html=POST, highlight_terms=["粗体"], kaomoji_fix=False), str),
        (m.extract_plain_text, dict(html=POST), str),
    ]
    assert [fn.__name__ for fn, _, _ in calls] == ALL[1:]
    for fn, kwargs, kind in calls:
        assert isinstance(fn(**kwargs), kind), fn.__name__
        if kwargs:
            assert type(fn(*kwargs.values())) is type(fn(**kwargs)), fn.__name__

    assert m.parse_html_to_ast(html=POST, kaomoji_fix=False) == m.parse_html_to_ast(POST, None, False)
    assert m.normalize_log_level(raw=" DEBUG ") == "debug"
    assert m.normalize_app_log_level("warn") == m.normalize_app_log_level("warning") == "warning"
    assert m.normalize_app_log_level("verbose") == m.normalize_log_level("verbose") == "info"
    assert m.format_date("2024-05-01T12:00:00Z") == "2024-05-01 20:00:00"
    assert m.extract_plain_text(POST) == "粗体 >>No.123\n第二行 剧透"


def test_arity_errors_name_the_function_or_parameter(m):
    with pytest.raises(TypeError, match="get_app_dir"):
        m.get_app_dir(1)
    with pytest.raises(TypeError, match="'date_str'"):
        m.format_date()


def test_stub_states_the_same_signatures(m):
    stub = pymodule_harness.build_dir() / "pymodule" / "_orvel.pyi"
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    classes = [node.name for node in tree.body if isinstance(node, ast.ClassDef)]
    assert classes + list(functions) == ALL
    for name, node in functions.items():
        params = node.args.args
        defaults = [None] * (len(params) - len(node.args.defaults)) + node.args.defaults
        text = ", ".join(p.arg if d is None else f"{p.arg}={ast.unparse(d)}" for p, d in zip(params, defaults))
        assert f"({text})" == FUNCTIONS[name][0], name
        assert not node.args.kwonlyargs and not node.args.posonlyargs


def test_import_alone_imports_no_other_module():
    probe = f"""
import json, sys
sys.path.insert(0, {str(pymodule_harness.HERE)!r})
import pymodule_harness
before = set(sys.modules)
pymodule_harness.load_module()
print(json.dumps(sorted(set(sys.modules) - before)))
"""
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
    new = json.loads(out)
    assert "orvel._orvel" in new
    assert not [name for name in new if name.split(".")[0] in ("rich", "textual") or name == "orvel.utils.util"]
