/*
 * Defines the module's Python functions and the method table that exposes them. Each entry point
 * runs inside guarded and binds its arguments against a fixed Param list before converting them to
 * native values. It then calls the native code and hands back a new Python object, or nullptr with
 * the exception set. Text helpers share text_function. The HTML functions render single items or
 * batches and build rich or Textual objects from classes loaded at call time. The tree functions
 * rebuild the same objects from stored AST JSON.
 */
#include "pymodule/src/functions.h"

#include <array>
#include <string>

#include "base/text.h"
#include "common/src/ast/ast.h"
#include "common/src/ast/compare.h"
#include "common/src/ast/plain_text.h"
#include "common/src/util/app_dir.h"
#include "common/src/util/checks.h"
#include "common/src/util/dates.h"
#include "pymodule/src/styled_text.h"
#include "pymodule/src/two_stage.h"
#include "pymodule/src/url_check.h"

namespace orvel::pymodule {
namespace {

// The fast calling convention: positional values, then keyword values
// named by `kwnames`.
#define ORVEL_FASTCALL_PARAMS PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames

// Shared parameter declarations: the name is the keyword a caller may use and appears in every
// error text, and `required` decides whether bind_arguments reports it missing.
constexpr Param kHtml{"html", true};
constexpr Param kTerms{"highlight_terms", false};
constexpr Param kKaomojiFix{"kaomoji_fix", false};
constexpr Param kLimit{"limit", false};
constexpr Param kItems{"items", true};
constexpr Param kAstJson{"ast_json", true};

// One borrowed argument slot per parameter, filled by bind_arguments.
template <std::size_t N>
using Bound = std::array<PyObject*, N>;

// The overload follows the native function's return type, so text_function can wrap functions that
// return text, a UrlCheck or a double. Each overload returns a new reference, or nullptr with the
// exception set.
PyObject* result(std::string_view text) { return to_str(text).release(); }
PyObject* result(common::UrlCheck check) { return create_url_check(std::move(check)).release(); }
PyObject* result(double value) { return PyFloat_FromDouble(value); }
PyObject* result(PyRef object) { return object.release(); }

// A function of one text parameter whose work runs with the lock held.
template <auto Work>
PyObject* text_function(const char* function, const Param& param, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  // The whole call, conversion included, runs with the lock held, because Work is called directly
  // without GilRelease.
  return guarded(function, [&]() -> PyObject* {
    const Param params[] = {param};
    Bound<1> a;
    std::string text;
    // The conversion runs only when binding succeeded, so a[0] is never read while still null, and
    // the parameter is required.
    if (!bind_arguments(function, params, args, nargs, kwnames, a) || !convert_text(a[0], param.name, text)) {
      return nullptr;
    }
    // `Work(text)` decides the result overload; a std::string return goes through the string_view
    // one.
    return result(Work(text));
  });
}

// The single parameter name shared by the normalize and validate functions.
constexpr Param kRaw{"raw", true};

PyObject* normalize_endpoint(ORVEL_FASTCALL_PARAMS) {
  return text_function<common::normalize_endpoint>("normalize_endpoint", kRaw, args, nargs, kwnames);
}

// Bound to the same native normalizer as normalize_endpoint; only the reported function name
// differs.
PyObject* normalize_base_api_url(ORVEL_FASTCALL_PARAMS) {
  return text_function<common::normalize_endpoint>("normalize_base_api_url", kRaw, args, nargs, kwnames);
}

PyObject* normalize_log_level(ORVEL_FASTCALL_PARAMS) {
  return text_function<common::normalize_log_level>("normalize_log_level", kRaw, args, nargs, kwnames);
}

PyObject* normalize_app_log_level(ORVEL_FASTCALL_PARAMS) {
  return text_function<common::normalize_app_log_level>("normalize_app_log_level", kRaw, args, nargs, kwnames);
}

// METH_NOARGS passes the module and a null second argument, both unused.
PyObject* get_app_dir(PyObject*, PyObject*) {
  return guarded("get_app_dir", []() -> PyObject* {
    const base::Result<std::string> dir = common::get_app_dir();
    if (!dir) {
      // On failure a fixed prefix is joined to the native error message and returned as (False,
      // message) instead of raising.
      PyRef message = to_str("获取配置目录失败：" + dir.error().message());
      // PyTuple_Pack takes its own references, so `message` still releases ours.
      return message ? PyTuple_Pack(2, Py_False, message.get()) : nullptr;
    }
    // A path is bytes; the front end wants text.
    PyRef path = to_str(base::is_valid_utf8(*dir) ? *dir : base::to_valid_utf8_lossy(*dir));
    // The lossy repair guarantees valid UTF-8, so to_str cannot fail on a path with stray bytes.
    return path ? PyTuple_Pack(2, Py_True, path.get()) : nullptr;
  });
}

PyObject* validate_proxy_url(ORVEL_FASTCALL_PARAMS) {
  return text_function<common::validate_proxy_url>("validate_proxy_url", kRaw, args, nargs, kwnames);
}

PyObject* validate_encrypted_dns(ORVEL_FASTCALL_PARAMS) {
  return text_function<common::validate_encrypted_dns>("validate_encrypted_dns", kRaw, args, nargs, kwnames);
}

PyObject* format_date(ORVEL_FASTCALL_PARAMS) {
  return text_function<common::format_date>("format_date", Param{"date_str", true}, args, nargs, kwnames);
}

PyObject* normalize_for_compare(ORVEL_FASTCALL_PARAMS) {
  return text_function<common::normalize_for_compare>("normalize_for_compare", Param{"text", true}, args, nargs,
                                                       kwnames);
}

PyObject* str_similarity(ORVEL_FASTCALL_PARAMS) {
  return guarded("str_similarity", [&]() -> PyObject* {
    constexpr Param params[] = {{"a", true}, {"b", true}};
    Bound<2> a;
    std::string first, second;
    if (!bind_arguments("str_similarity", params, args, nargs, kwnames, a) || !convert_text(a[0], "a", first) ||
        !convert_text(a[1], "b", second)) {
      return nullptr;
    }
    // `b` is converted only after `a` succeeded, so an error always names the first bad argument.
    return result(common::str_similarity(first, second));
  });
}

// ---- styled text from HTML ----

// (html, highlight_terms, kaomoji_fix[, limit]) converted in order.
struct HtmlArgs {
  // The converted html, copied out of the Python object.
  std::string html;
  // Empty when highlight_terms was absent or None.
  std::optional<std::vector<std::string>> terms;
  // True when kaomoji_fix was not given, matching convert_flag's default.
  bool kaomoji_fix = true;
  // Empty when no limit applies; only the four-parameter form ever sets it.
  std::optional<std::uint64_t> limit;
};

// Requires `params` in the order html, highlight_terms, kaomoji_fix and then an optional limit,
// because the slots are read by position. Conversion stops at the first failing argument.
template <std::size_t N>
bool convert_html_args(const char* function, const Param (&params)[N], PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, HtmlArgs& out) {
  Bound<N> a;
  if (!bind_arguments(function, params, args, nargs, kwnames, a)) return false;
  if (!convert_text(a[0], kHtml.name, out.html) || !convert_terms(a[1], kTerms.name, out.terms) ||
      !convert_flag(a[2], kKaomojiFix.name, out.kaomoji_fix)) {
    return false;
  }
  // The compile-time branch keeps a[3] from being read when there are only three slots.
  if constexpr (N == 4) return convert_limit(a[3], kLimit.name, out.limit);
  return true;
}

PyObject* parse_html_to_content(ORVEL_FASTCALL_PARAMS) {
  static constexpr const char* kName = "parse_html_to_content";
  return guarded(kName, [&]() -> PyObject* {
    constexpr Param params[] = {kHtml, kTerms, kKaomojiFix, kLimit};
    HtmlArgs in;
    if (!convert_html_args(kName, params, args, nargs, kwnames, in)) return nullptr;
    // Rendering comes before the class load, so a failed load discards finished rendering work.
    common::RenderedText rendered =
        render_html_single(std::move(in.html), std::move(in.terms), in.kaomoji_fix, in.limit);
    const auto classes = load_textual_classes();
    // A failed class load has already set the exception.
    if (!classes) return nullptr;
    return result(build_textual_content(*classes, std::move(rendered)));
  });
}

PyObject* parse_html_to_text(ORVEL_FASTCALL_PARAMS) {
  static constexpr const char* kName = "parse_html_to_text";
  return guarded(kName, [&]() -> PyObject* {
    constexpr Param params[] = {kHtml, kTerms, kKaomojiFix};
    HtmlArgs in;
    if (!convert_html_args(kName, params, args, nargs, kwnames, in)) return nullptr;
    common::RenderedText rendered =
        render_html_single(std::move(in.html), std::move(in.terms), in.kaomoji_fix, std::nullopt);
    const auto classes = load_rich_classes();
    if (!classes) return nullptr;
    return result(build_rich_text(*classes, std::move(rendered)));
  });
}

PyObject* parse_html_to_ast(ORVEL_FASTCALL_PARAMS) {
  static constexpr const char* kName = "parse_html_to_ast";
  return guarded(kName, [&]() -> PyObject* {
    constexpr Param params[] = {kHtml, kTerms, kKaomojiFix};
    HtmlArgs in;
    if (!convert_html_args(kName, params, args, nargs, kwnames, in)) return nullptr;
    // No class load is needed; the result is a str of JSON.
    return result(parse_html_to_ast_json(std::move(in.html), std::move(in.terms), in.kaomoji_fix));
  });
}

PyObject* extract_plain_text(ORVEL_FASTCALL_PARAMS) {
  static constexpr const char* kName = "extract_plain_text";
  return guarded(kName, [&]() -> PyObject* {
    constexpr Param params[] = {kHtml};
    Bound<1> a;
    std::string html;
    if (!bind_arguments(kName, params, args, nargs, kwnames, a) || !convert_text(a[0], kHtml.name, html)) {
      return nullptr;
    }
    // The html was copied into native memory before the lock is given up, so no Python object is
    // touched while it is released.
    std::string text;
    {
      // The lock is taken back when this block ends, before `text` becomes a Python str.
      GilRelease unlocked;
      text = common::extract_plain_text(html);
    }
    return result(text);
  });
}

// ---- batches ----

// (items, kaomoji_fix[, limit]) converted in order.
struct BatchArgs {
  // Each item pairs one html string with its own highlight terms.
  std::vector<BatchItem> items;
  bool kaomoji_fix = true;
  std::optional<std::uint64_t> limit;
};

// The same positional contract as convert_html_args: items, kaomoji_fix, then an optional limit.
template <std::size_t N>
bool convert_batch_args(const char* function, const Param (&params)[N], PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, BatchArgs& out) {
  Bound<N> a;
  if (!bind_arguments(function, params, args, nargs, kwnames, a)) return false;
  if (!convert_items(a[0], kItems.name, out.items) || !convert_flag(a[1], kKaomojiFix.name, out.kaomoji_fix)) {
    return false;
  }
  if constexpr (N == 3) return convert_limit(a[2], kLimit.name, out.limit);
  return true;
}

PyObject* parse_html_to_content_batch(ORVEL_FASTCALL_PARAMS) {
  static constexpr const char* kName = "parse_html_to_content_batch";
  return guarded(kName, [&]() -> PyObject* {
    constexpr Param params[] = {kItems, kKaomojiFix, kLimit};
    BatchArgs in;
    if (!convert_batch_args(kName, params, args, nargs, kwnames, in)) return nullptr;
    // The name says rendering runs without the lock; the items were moved into native memory
    // above.
    auto rendered = render_html_items_without_gil(std::move(in.items), in.kaomoji_fix, in.limit);
    const auto classes = load_textual_classes();
    if (!classes) return nullptr;
    return result(build_textual_content_list(*classes, std::move(rendered)));
  });
}

PyObject* parse_html_to_text_batch(ORVEL_FASTCALL_PARAMS) {
  static constexpr const char* kName = "parse_html_to_text_batch";
  return guarded(kName, [&]() -> PyObject* {
    constexpr Param params[] = {kItems, kKaomojiFix};
    BatchArgs in;
    if (!convert_batch_args(kName, params, args, nargs, kwnames, in)) return nullptr;
    auto rendered = render_html_items_without_gil(std::move(in.items), in.kaomoji_fix, std::nullopt);
    const auto classes = load_rich_classes();
    if (!classes) return nullptr;
    return result(build_rich_text_list(*classes, std::move(rendered)));
  });
}

PyObject* parse_html_to_ast_batch(ORVEL_FASTCALL_PARAMS) {
  static constexpr const char* kName = "parse_html_to_ast_batch";
  return guarded(kName, [&]() -> PyObject* {
    constexpr Param params[] = {kItems, kKaomojiFix};
    BatchArgs in;
    if (!convert_batch_args(kName, params, args, nargs, kwnames, in)) return nullptr;
    const std::vector<std::string> json = parse_html_items_to_ast_json(std::move(in.items), in.kaomoji_fix);
    // The list starts with empty slots; a failure partway drops the list with its filled slots.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(json.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < json.size(); ++i) {
      PyRef item = to_str(json[i]);
      if (!item) return nullptr;
      // PyList_SetItem takes over the released reference, so none is leaked or freed twice.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list.release();
  });
}

// ---- styled text from the tree's JSON ----

enum class Flavor { kRich, kTextual };
// Whether the whole tree or only its first line is rendered.
enum class Cut { kWhole, kFirstLine };

// Unreadable JSON is shown as it is, unstyled; the empty text as an empty
// object.
PyObject* ast_json_to_object(Flavor flavor, Cut cut, const std::string& json, std::optional<std::uint64_t> limit) {
  // Classes are loaded before the text is inspected, so even empty JSON needs the rich or Textual
  // module to be available.
  const auto classes = flavor == Flavor::kRich ? load_rich_classes() : load_textual_classes();
  if (!classes) return nullptr;
  if (json.empty()) return result(call_empty(*classes));
  auto tree = common::read_content_ast_json(json);
  // Unreadable JSON becomes a plain object holding the raw text, never an error.
  if (!tree) return result(call_plain(*classes, json));
  // The cut happens before rendering, so `limit` applies to the first line only.
  if (cut == Cut::kFirstLine) *tree = common::first_line_of_ast(*tree);
  common::RenderedText rendered = common::render_ast(*tree, limit);
  return flavor == Flavor::kRich ? result(build_rich_text(*classes, std::move(rendered)))
                                 : result(build_textual_content(*classes, std::move(rendered)));
}

// The cut is a template argument so both content entry points share one body.
template <Cut C>
PyObject* ast_to_content(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(function, [&]() -> PyObject* {
    constexpr Param params[] = {kAstJson, kLimit};
    Bound<2> a;
    std::string json;
    std::optional<std::uint64_t> limit;
    if (!bind_arguments(function, params, args, nargs, kwnames, a) || !convert_text(a[0], kAstJson.name, json) ||
        !convert_limit(a[1], kLimit.name, limit)) {
      return nullptr;
    }
    return ast_json_to_object(Flavor::kTextual, C, json, limit);
  });
}

PyObject* parse_ast_to_content(ORVEL_FASTCALL_PARAMS) {
  return ast_to_content<Cut::kWhole>("parse_ast_to_content", args, nargs, kwnames);
}

PyObject* parse_ast_first_line_to_content(ORVEL_FASTCALL_PARAMS) {
  return ast_to_content<Cut::kFirstLine>("parse_ast_first_line_to_content", args, nargs, kwnames);
}

PyObject* parse_ast_to_text(ORVEL_FASTCALL_PARAMS) {
  static constexpr const char* kName = "parse_ast_to_text";
  return guarded(kName, [&]() -> PyObject* {
    constexpr Param params[] = {kAstJson};
    Bound<1> a;
    std::string json;
    if (!bind_arguments(kName, params, args, nargs, kwnames, a) || !convert_text(a[0], kAstJson.name, json)) {
      return nullptr;
    }
    return ast_json_to_object(Flavor::kRich, Cut::kWhole, json, std::nullopt);
  });
}

#undef ORVEL_FASTCALL_PARAMS

// ---- the table ----

// Fast call with keywords, and no arguments. Not METH_STATIC: the
// interpreter would then hide the module from __self__ (and pass no self).
constexpr int kFastcallFlags = METH_FASTCALL | METH_KEYWORDS;  // 0x82
// get_app_dir matches this flag with its (PyObject*, PyObject*) signature.
constexpr int kNoArgsFlags = METH_NOARGS;                       // 0x04

using FastcallFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The interpreter keeps one entry type for every calling convention and
// casts back according to the flags.
PyCFunction entry(FastcallFn fn) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)); }

// Each doc opens with the signature line and the "--" marker from which
// the interpreter derives the signature; __doc__ shows the rest.
PyMethodDef functions[] = {
    {"normalize_endpoint", entry(normalize_endpoint), kFastcallFlags,
     "normalize_endpoint(raw)\n--\n\n归一化图片 CDN / 发串端点：要求 https + 合法 host + 去尾斜杠。"},
    {"normalize_base_api_url", entry(normalize_base_api_url), kFastcallFlags,
     "normalize_base_api_url(raw)\n--\n\n"
     "归一化基础 JSON API 端点：与 normalize_endpoint 同为 https + 合法 host + 去尾斜杠。"},
    {"normalize_log_level", entry(normalize_log_level), kFastcallFlags,
     "normalize_log_level(raw)\n--\n\n"
     "归一化 orvel-core（服务端）日志级别。合法值：off/trace/debug/info/warn/error，其余回退默认（info）。"},
    {"normalize_app_log_level", entry(normalize_app_log_level), kFastcallFlags,
     "normalize_app_log_level(raw)\n--\n\n"
     "归一化全局日志级别（控制 Python 侧）。与 normalize_log_level 一致，但 warn 归一为 Python logging 接受的 "
     "warning。"},
    {"get_app_dir", get_app_dir, kNoArgsFlags,
     "get_app_dir()\n--\n\n"
     "返回应用配置目录（与 orvel-core 的 get_app_dir 完全一致，按操作系统的用户级项目目录推导）。\n"
     "失败时返回 (False, 错误描述)；成功返回 (True, 绝对路径字符串)。"},
    {"validate_proxy_url", entry(validate_proxy_url), kFastcallFlags,
     "validate_proxy_url(raw)\n--\n\n校验手动代理地址格式（与 orvel-core 的 build_proxy 规则一致）。"},
    {"validate_encrypted_dns", entry(validate_encrypted_dns), kFastcallFlags,
     "validate_encrypted_dns(raw)\n--\n\n校验加密 DNS（DoH / DoT）地址格式（与 orvel-core 的 resolve_dns 规则一致）。"},
    {"format_date", entry(format_date), kFastcallFlags,
     "format_date(date_str)\n--\n\n格式化 ISO 日期时间戳为 CST YYYY-MM-DD HH:MM:SS（失败回退「未知时间」）。"},
    {"normalize_for_compare", entry(normalize_for_compare), kFastcallFlags,
     "normalize_for_compare(text)\n--\n\n归一化文本（用于发帖/回复对账与相似度比对）。"},
    {"str_similarity", entry(str_similarity), kFastcallFlags,
     "str_similarity(a, b)\n--\n\n计算两段文本归一化后的 Jaro-Winkler 相似度（0.0 ~ 1.0）。"},
    {"parse_html_to_content", entry(parse_html_to_content), kFastcallFlags,
     "parse_html_to_content(html, highlight_terms=None, kaomoji_fix=True, limit=None)\n--\n\n"
     "将 HTML 解析并直出为 Textual Content 对象（单项）。"},
    {"parse_html_to_content_batch", entry(parse_html_to_content_batch), kFastcallFlags,
     "parse_html_to_content_batch(items, kaomoji_fix=True, limit=None)\n--\n\n"
     "将一批 HTML 解析并批量直出为 Textual Content 对象数组（两阶段无 GIL 解析）。"},
    {"parse_html_to_text", entry(parse_html_to_text), kFastcallFlags,
     "parse_html_to_text(html, highlight_terms=None, kaomoji_fix=True)\n--\n\n"
     "将 HTML 解析并直出为 rich.Text 对象（单项）。"},
    {"parse_html_to_text_batch", entry(parse_html_to_text_batch), kFastcallFlags,
     "parse_html_to_text_batch(items, kaomoji_fix=True)\n--\n\n"
     "将一批 HTML 解析并批量直出为 rich.Text 对象数组（两阶段无 GIL 解析）。"},
    {"parse_ast_to_content", entry(parse_ast_to_content), kFastcallFlags,
     "parse_ast_to_content(ast_json, limit=None)\n--\n\n将 AST JSON 字符串直接反序列化并转为 Textual Content 对象。"},
    {"parse_ast_first_line_to_content", entry(parse_ast_first_line_to_content), kFastcallFlags,
     "parse_ast_first_line_to_content(ast_json, limit=None)\n--\n\n"
     "将 AST JSON 字符串直接截取第一行并转为 Textual Content 对象。"},
    {"parse_ast_to_text", entry(parse_ast_to_text), kFastcallFlags,
     "parse_ast_to_text(ast_json)\n--\n\n将 AST JSON 字符串直接反序列化并转为 rich.Text 对象。"},
    {"parse_html_to_ast_batch", entry(parse_html_to_ast_batch), kFastcallFlags,
     "parse_html_to_ast_batch(items, kaomoji_fix=True)\n--\n\n批量解析 HTML 为 AST JSON 字符串（释放 GIL 并行）。"},
    {"parse_html_to_ast", entry(parse_html_to_ast), kFastcallFlags,
     "parse_html_to_ast(html, highlight_terms=None, kaomoji_fix=True)\n--\n\n解析单个 HTML 为 AST JSON 字符串。"},
    {"extract_plain_text", entry(extract_plain_text), kFastcallFlags,
     "extract_plain_text(html)\n--\n\n提取 HTML 的纯文本内容（释放 GIL）。"},
};

}  // namespace

// Hands out the whole table; its size comes from the array, and the static storage outlives any
// caller.
std::span<PyMethodDef> module_functions() { return functions; }

}  // namespace orvel::pymodule
