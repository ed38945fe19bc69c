/*
 * Turns rendered posts, plain text plus styled spans, into the front end's styled-text objects.
 * load_classes imports the text class, the Span of the same module, the matching Style and the
 * front end's colour function. build then goes through the spans in order: it makes keyword
 * arguments from the flags and link, adds the colour and metadata in the form each library takes,
 * wraps the Style in Span(start, end, style), and calls the text class with the plain string and
 * the span list. The interned names are process-wide state, and each entry point calls
 * intern_names before looking anything up. Every failure comes back as an empty PyRef with the
 * exception left set.
 */
#include "pymodule/src/styled_text.h"

#include <array>
#include <cstdint>
#include <limits>

namespace orvel::pymodule {
namespace {

// Indexes both kNameText and interned, so each enumerator must sit at the same position as its
// string, and kNameCount must stay last because it sizes both arrays.
enum Name : std::size_t {
  kRichText,
  kRichStyle,
  kTextualContent,
  kTextualStyle,
  kFrontEndUtil,
  kText,
  kContent,
  kSpan,
  kStyle,
  kParseColor,
  kFromMeta,
  kHex,
  kColor,
  kForeground,
  kMeta,
  kSpans,
  kLink,
  kBold,
  kItalic,
  kDim,
  kStrike,
  kUnderline,
  kSpoilerId,
  kNameCount,
};

// Five strings per row, in the enumerators' order: the five module names, then the attribute and
// keyword names.
constexpr std::array<const char*, kNameCount> kNameText = {
    "rich.text", "rich.style", "textual.content", "textual.style", "orvel.utils.util",
    "Text",      "Content",    "Span",            "Style",         "parse_textual_color_by_name",
    "from_meta", "hex",        "color",           "foreground",    "meta",
    "spans",     "link",       "bold",            "italic",        "dim",
    "strike",    "underline",  "spoiler_id",
};

// Interned once for the life of the process; only touched with the lock held.
std::array<PyObject*, kNameCount> interned{};

// Fills only the slots that are still null. After a failure, the next call resumes at the name
// that failed and does not intern the earlier ones a second time.
bool intern_names() {
  for (std::size_t i = 0; i < kNameCount; ++i) {
    if (interned[i] != nullptr) continue;
    interned[i] = PyUnicode_InternFromString(kNameText[i]);
    if (interned[i] == nullptr) return false;
  }
  return true;
}

// Valid only after intern_names has returned true; before that the slot is null.
PyObject* name(Name n) { return interned[n]; }

// Imports through the interpreter on every call; an empty result means the import or the attribute
// access raised.
PyRef attribute_of_module(Name module, Name attr) {
  PyRef mod = PyRef::steal(PyImport_Import(name(module)));
  if (!mod) return {};
  return PyRef::steal(PyObject_GetAttr(mod.get(), name(attr)));
}

// Interning comes first because every lookup below uses the interned names. On the first failure
// the function returns, and the references already stored in c are released with it.
std::optional<StyleClasses> load_classes(Name text_module, Name text_class, Name style_module) {
  if (!intern_names()) return std::nullopt;
  StyleClasses c;
  PyRef mod = PyRef::steal(PyImport_Import(name(text_module)));
  if (!mod) return std::nullopt;
  c.text = PyRef::steal(PyObject_GetAttr(mod.get(), name(text_class)));
  if (!c.text) return std::nullopt;
  c.span = PyRef::steal(PyObject_GetAttr(mod.get(), name(kSpan)));
  if (!c.span) return std::nullopt;
  c.style = attribute_of_module(style_module, kStyle);
  if (!c.style) return std::nullopt;
  c.color_fn = attribute_of_module(kFrontEndUtil, kParseColor);
  if (!c.color_fn) return std::nullopt;
  return c;
}

bool set_item(PyObject* dict, PyObject* key, PyObject* value) { return PyDict_SetItem(dict, key, value) == 0; }

// Most spans carry no metadata: no dictionary is made for them.
bool may_have_meta(const common::StyledSpan& span) { return span.meta_key || span.spoiler_id; }

bool set_text_item(PyObject* dict, PyObject* key, std::string_view text) {
  PyRef value = to_str(text);
  return value && set_item(dict, key, value.get());
}

// The front end's colour object for the span's colour. Empty without an
// exception when the span has no colour or the front end refuses it (its
// failure is no failure of the post); empty with the exception set for a
// failure that must not be swallowed (an interrupt, for one).
PyRef resolve_color(const StyleClasses& classes, const common::StyledSpan& span, bool& failed) {
  // Reset first, so a span without a colour never reports a failure left over from an earlier
  // span.
  failed = false;
  if (!span.color) return {};
  PyRef text = to_str(*span.color);
  if (!text) {
    failed = true;
    return {};
  }
  PyRef color = PyRef::steal(PyObject_CallFunctionObjArgs(classes.color_fn.get(), text.get(), nullptr));
  if (!color && !clear_if_ordinary_exception()) failed = true;
  return color;
}

// Style is called with keywords only, and PyObject_Call still needs a positional tuple, even an
// empty one.
PyRef call_style(const StyleClasses& classes, PyObject* kwargs) {
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  if (!no_args) return {};
  return PyRef::steal(PyObject_Call(classes.style.get(), no_args.get(), kwargs));
}

// The span's start and end become Python ints as they are, and the Style is the third positional
// argument.
PyRef make_span(const StyleClasses& classes, const common::StyledSpan& span, PyObject* style) {
  PyRef start = PyRef::steal(PyLong_FromUnsignedLongLong(span.start));
  PyRef end = PyRef::steal(PyLong_FromUnsignedLongLong(span.end));
  if (!start || !end) return {};
  return PyRef::steal(PyObject_CallFunctionObjArgs(classes.span.get(), start.get(), end.get(), style, nullptr));
}

// The text class called as cls(plain, spans=spans).
PyRef call_with_spans(const StyleClasses& classes, std::string_view plain, PyObject* spans) {
  PyRef text = to_str(plain);
  if (!text) return {};
  PyRef args = PyRef::steal(PyTuple_Pack(1, text.get()));
  PyRef kwargs = PyRef::steal(PyDict_New());
  // PyDict_SetItem takes its own reference, so the spans list stays owned by the caller.
  if (!args || !kwargs || !set_item(kwargs.get(), name(kSpans), spans)) return {};
  return PyRef::steal(PyObject_Call(classes.text.get(), args.get(), kwargs.get()));
}

// rich's Style is given the colour as the hex string of the front end's colour object. If reading
// hex raises an ordinary exception, the span keeps its other attributes without a colour.
PyRef rich_style(const StyleClasses& classes, const common::StyledSpan& span) {
  PyRef kwargs = span_style_kwargs(span);
  if (!kwargs) return {};
  bool failed = false;
  if (PyRef color = resolve_color(classes, span, failed)) {
    PyRef hex = PyRef::steal(PyObject_GetAttr(color.get(), name(kHex)));
    if (hex) {
      if (!set_item(kwargs.get(), name(kColor), hex.get())) return {};
    } else if (!clear_if_ordinary_exception()) {
      return {};
    }
  } else if (failed) {
    return {};
  }
  // An empty metadata dictionary is not passed, so Style gets no meta keyword at all.
  if (may_have_meta(span)) {
    PyRef meta = span_meta_dict(span);
    if (!meta) return {};
    if (PyDict_Size(meta.get()) > 0 && !set_item(kwargs.get(), name(kMeta), meta.get())) return {};
  }
  return call_style(classes, kwargs.get());
}

// Textual's Style takes the colour object itself as foreground, and metadata is merged afterwards.
// For example, a bold span whose reply_post_id is "42" yields Style(bold=True) +
// Style.from_meta({"reply_post_id": 42}).
PyRef textual_style(const StyleClasses& classes, const common::StyledSpan& span) {
  PyRef kwargs = span_style_kwargs(span);
  if (!kwargs) return {};
  bool failed = false;
  if (PyRef color = resolve_color(classes, span, failed)) {
    if (!set_item(kwargs.get(), name(kForeground), color.get())) return {};
  } else if (failed) {
    return {};
  }
  PyRef style = call_style(classes, kwargs.get());
  if (!style || !may_have_meta(span)) return style;
  PyRef meta = span_meta_dict(span);
  if (!meta) return {};
  if (PyDict_Size(meta.get()) == 0) return style;
  PyRef from_meta =
      PyRef::steal(PyObject_CallMethodObjArgs(classes.style.get(), name(kFromMeta), meta.get(), nullptr));
  if (!from_meta) return {};
  return PyRef::steal(PyNumber_Add(style.get(), from_meta.get()));
}

// One loop serves both libraries, with the style function as a template argument. Spans are
// appended in rendered order, and any failure drops the partly built list.
template <PyRef (*StyleOf)(const StyleClasses&, const common::StyledSpan&)>
PyRef build(const StyleClasses& classes, common::RenderedText rendered) {
  PyRef spans = PyRef::steal(PyList_New(0));
  if (!spans) return {};
  for (const common::StyledSpan& span : rendered.spans) {
    PyRef style = StyleOf(classes, span);
    if (!style) return {};
    PyRef item = make_span(classes, span, style.get());
    if (!item || PyList_Append(spans.get(), item.get()) < 0) return {};
  }
  return call_with_spans(classes, rendered.plain, spans.get());
}

template <PyRef (*Build)(const StyleClasses&, common::RenderedText)>
PyRef build_list(const StyleClasses& classes, std::vector<common::RenderedText> rendered) {
  // The list is created at its full size. PyList_SetItem steals the item's reference, hence
  // release(). On a failure the list is dropped with its remaining slots unfilled.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rendered.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    PyRef item = Build(classes, std::move(rendered[i]));
    if (!item) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

}  // namespace

std::optional<StyleClasses> load_rich_classes() { return load_classes(kRichText, kText, kRichStyle); }

std::optional<StyleClasses> load_textual_classes() {
  return load_classes(kTextualContent, kContent, kTextualStyle);
}

// Each flag that is set becomes True under its name. For example, a span that is bold and
// underlined gives {"bold": True, "underline": True}, plus "link" when the span has one.
PyRef span_style_kwargs(const common::StyledSpan& span) {
  if (!intern_names()) return {};
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs) return {};
  const std::pair<bool, Name> flags[] = {
      {span.bold, kBold}, {span.italic, kItalic}, {span.dim, kDim}, {span.strike, kStrike}, {span.underline, kUnderline},
  };
  for (const auto& [set, key] : flags) {
    if (set && !set_item(kwargs.get(), name(key), Py_True)) return {};
  }
  if (span.link && !set_text_item(kwargs.get(), name(kLink), *span.link)) return {};
  return kwargs;
}

PyRef span_meta_dict(const common::StyledSpan& span) {
  if (!intern_names()) return {};
  PyRef meta = PyRef::steal(PyDict_New());
  if (!meta) return {};
  if (span.meta_key) {
    PyRef key = to_str(*span.meta_key);
    if (!key) return {};
    // A key with no value, or with the value "true", maps to True.
    if (!span.meta_value || *span.meta_value == "true") {
      if (!set_item(meta.get(), key.get(), Py_True)) return {};
    } else if (*span.meta_key == "reply_post_id") {
      if (const auto id = parse_post_id(*span.meta_value)) {
        PyRef value = PyRef::steal(PyLong_FromLong(*id));
        if (!value || !set_item(meta.get(), key.get(), value.get())) return {};
      }
    } else if (!set_text_item(meta.get(), key.get(), *span.meta_value)) {
      return {};
    }
  }
  if (span.spoiler_id && !set_text_item(meta.get(), name(kSpoilerId), *span.spoiler_id)) return {};
  return meta;
}

PyRef build_rich_text(const StyleClasses& classes, common::RenderedText rendered) {
  return build<rich_style>(classes, std::move(rendered));
}

PyRef build_textual_content(const StyleClasses& classes, common::RenderedText rendered) {
  return build<textual_style>(classes, std::move(rendered));
}

PyRef build_rich_text_list(const StyleClasses& classes, std::vector<common::RenderedText> rendered) {
  return build_list<build_rich_text>(classes, std::move(rendered));
}

PyRef build_textual_content_list(const StyleClasses& classes, std::vector<common::RenderedText> rendered) {
  return build_list<build_textual_content>(classes, std::move(rendered));
}

PyRef call_empty(const StyleClasses& classes) { return PyRef::steal(PyObject_CallNoArgs(classes.text.get())); }

PyRef call_plain(const StyleClasses& classes, std::string_view text) {
  PyRef str = to_str(text);
  if (!str) return {};
  return PyRef::steal(PyObject_CallFunctionObjArgs(classes.text.get(), str.get(), nullptr));
}

// Takes at most one leading sign followed by at least one ASCII digit, so "-" alone or "" gives
// nothing.
std::optional<std::int32_t> parse_post_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  // The limit is 2^31, not INT32_MAX, so that "-2147483648" can be accepted. Stopping as soon as
  // the value passes it keeps the int64 from overflowing on a long run of digits.
  constexpr std::int64_t kMagnitudeLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > kMagnitudeLimit) return std::nullopt;
  }
  if (negative) value = -value;
  // Catches the positive case that the looser limit let through. "+2147483648" reaches 2147483648,
  // which is above INT32_MAX, so it gives nothing; "-2147483648" is negated first and passes.
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace orvel::pymodule
