// Posts parsed and rendered per second from Python through the extension
// _orvel, beside the same native work done by C++ alone in the same run.
//
// The interpreter is embedded and imports the extension built in this tree.
// Every iteration runs one C++ pass and one Python pass over the same posts
// and each benchmark reports both rates and their ratio (py/cpp, 1.0 when
// Python costs nothing on top). The C++ pass is what the extension does
// natively: parse and render, or parse and write the tree's JSON; the
// Python pass adds converting the arguments and building the objects.
//
// rich is the real one, so the Text figures include rich's own Style, Span
// and Text constructors. Textual is not installed here: the Content figures
// use the smallest stand-in classes, so they show the extension's own cost
// of building objects; one more Content figure swaps in classes written in
// C (dict, slice), leaving little but the extension's own work. The front
// end's colour helper is a cached lookup.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "common/src/ast/html.h"
#include "common/src/ast/render.h"

namespace {

using orvel::common::HtmlItem;

// Every third post is searched for a word.
const std::vector<HtmlItem>& items() {
  static const std::vector<HtmlItem> v = [] {
    auto corpus = orvel::bench::Corpus::load();
    if (!corpus) {
      std::fprintf(stderr, "%s\n", corpus.error().c_str());
      std::exit(1);
    }
    std::vector<HtmlItem> out;
    for (std::string& html : corpus->forum_post_html(1000)) {
      std::vector<std::string> terms;
      if (out.size() % 3 == 0) terms.push_back("我们");
      out.emplace_back(std::move(html), std::move(terms));
    }
    return out;
  }();
  return v;
}

constexpr const char* kSetup = R"(
import sys, types
from typing import NamedTuple

sys.path.insert(0, MODULE_DIR)
import _orvel

def module(name, **attrs):
    m = types.ModuleType(name)
    m.__dict__.update(attrs)
    sys.modules[name] = m

class Span(NamedTuple):
    start: int
    end: int
    style: object

class Content:
    __slots__ = ("plain", "spans")
    def __init__(self, text="", spans=None):
        self.plain = text
        self.spans = spans

class Style:
    __slots__ = ("kw",)
    def __init__(self, **kw):
        self.kw = kw
    @classmethod
    def from_meta(cls, meta):
        return cls(meta=meta)
    def __add__(self, other):
        return Style(**{**self.kw, **other.kw})

class Color:
    __slots__ = ("hex",)
    def __init__(self, hex):
        self.hex = hex

NAMED = {"salmon": "#FA8072"}
colors = {}
def parse_textual_color_by_name(name):
    c = colors.get(name)
    if c is None:
        c = colors[name] = Color(name.upper() if name.startswith("#") else NAMED[name])
    return c

module("textual")
module("textual.content", Content=Content, Span=Span)
module("textual.style", Style=Style)
module("orvel")
module("orvel.utils")
module("orvel.utils.util", parse_textual_color_by_name=parse_textual_color_by_name)

def text_singles(items):
    return [_orvel.parse_html_to_text(html, terms) for html, terms in items]

def content_singles(items):
    return [_orvel.parse_html_to_content(html, terms) for html, terms in items]

# The same batch with classes implemented in C where they can be (a dict
# for Style, slice for the three-argument Span): what is left is the
# extension's own cost of building objects.
class BuiltinStyle(dict):
    __slots__ = ()
    from_meta = classmethod(lambda cls, meta: cls(meta=meta))
    __add__ = dict.__or__

builtin_content = types.ModuleType("textual.content")
builtin_content.Content = Content
builtin_content.Span = slice
builtin_style = types.ModuleType("textual.style")
builtin_style.Style = BuiltinStyle

def content_batch_builtin_classes(items):
    saved = sys.modules["textual.content"], sys.modules["textual.style"]
    sys.modules["textual.content"], sys.modules["textual.style"] = builtin_content, builtin_style
    try:
        return _orvel.parse_html_to_content_batch(items)
    finally:
        sys.modules["textual.content"], sys.modules["textual.style"] = saved

text_batch = _orvel.parse_html_to_text_batch
content_batch = _orvel.parse_html_to_content_batch
ast_batch = _orvel.parse_html_to_ast_batch
)";

[[noreturn]] void python_failed() {
  PyErr_Print();
  std::exit(1);
}

// The embedded interpreter's __main__ namespace after the set-up, and the
// posts as the Python list of (html, terms) tuples. The benchmark thread
// keeps the interpreter lock; the extension gives it up while it parses.
struct Python {
  PyObject* globals = nullptr;
  PyObject* items = nullptr;
};

const Python& python() {
  static const Python py = [] {
    Py_InitializeEx(0);
    Python p;
    p.globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject* dir = PyUnicode_FromString(ORVEL_PYMODULE_DIR);
    if (dir == nullptr || PyDict_SetItemString(p.globals, "MODULE_DIR", dir) < 0) python_failed();
    Py_DECREF(dir);
    PyObject* done = PyRun_String(kSetup, Py_file_input, p.globals, p.globals);
    if (done == nullptr) python_failed();
    Py_DECREF(done);
    p.items = PyList_New(0);
    for (const auto& [html, terms] : items()) {
      PyObject* list = PyList_New(0);
      for (const auto& t : terms) {
        PyObject* s = PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
        PyList_Append(list, s);
        Py_DECREF(s);
      }
      PyObject* item = Py_BuildValue("(s#N)", html.data(), static_cast<Py_ssize_t>(html.size()), list);
      if (item == nullptr || PyList_Append(p.items, item) < 0) python_failed();
      Py_DECREF(item);
    }
    return p;
  }();
  return py;
}

// Calls the Python function `name` of the set-up on the posts.
void call_python(const char* name) {
  const Python& py = python();
  PyObject* fn = PyDict_GetItemString(py.globals, name);
  PyObject* result = fn ? PyObject_CallOneArg(fn, py.items) : nullptr;
  if (result == nullptr) python_failed();
  benchmark::DoNotOptimize(result);
  Py_DECREF(result);
}

std::optional<std::vector<std::string>> terms_of(const HtmlItem& item) {
  if (item.second.empty()) return std::nullopt;
  return item.second;
}

void cpp_parse_render() {
  for (const HtmlItem& item : items()) {
    const auto tree = orvel::common::parse_post_html(item.first, terms_of(item), true);
    auto rendered = orvel::common::render_ast(tree);
    benchmark::DoNotOptimize(rendered);
  }
}

void cpp_parse_to_json() {
  auto json = orvel::common::parse_html_item_to_ast_json(items(), true);
  benchmark::DoNotOptimize(json);
}

// One C++ pass and one Python pass per iteration, timed apart.
void paired(benchmark::State& state, void (*cpp)(), const char* python_fn) {
  using Clock = std::chrono::steady_clock;
  python();
  double cpp_seconds = 0, py_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    cpp();
    const auto t1 = Clock::now();
    call_python(python_fn);
    const auto t2 = Clock::now();
    cpp_seconds += std::chrono::duration<double>(t1 - t0).count();
    py_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double posts = static_cast<double>(state.iterations()) * static_cast<double>(items().size());
  state.counters["cpp_posts/s"] = posts / cpp_seconds;
  state.counters["py_posts/s"] = posts / py_seconds;
  state.counters["py/cpp"] = cpp_seconds / py_seconds;
}

void BM_AstJsonBatch(benchmark::State& state) { paired(state, cpp_parse_to_json, "ast_batch"); }
void BM_RichTextBatch(benchmark::State& state) { paired(state, cpp_parse_render, "text_batch"); }
void BM_ContentBatch(benchmark::State& state) { paired(state, cpp_parse_render, "content_batch"); }
void BM_ContentBatchBuiltinClasses(benchmark::State& state) {
  paired(state, cpp_parse_render, "content_batch_builtin_classes");
}
void BM_RichTextSingles(benchmark::State& state) { paired(state, cpp_parse_render, "text_singles"); }
void BM_ContentSingles(benchmark::State& state) { paired(state, cpp_parse_render, "content_singles"); }

BENCHMARK(BM_AstJsonBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RichTextBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContentBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContentBatchBuiltinClasses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RichTextSingles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContentSingles)->Unit(benchmark::kMillisecond);

}  // namespace
