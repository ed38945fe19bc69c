// Rendered posts as the front end's styled-text objects: rich's `Text` and
// Textual's `Content`.
//
// The classes are looked up through the interpreter's import at every call
// of a module function (once per batch), never cached: a module already
// loaded comes from the interpreter's table, and a change on the front
// end's side (its colour function above all) takes effect at the next
// call. Only the attribute and module names are kept, interned, for the
// life of the process.
//
// Colour names are resolved by the front end's own
// orvel.utils.util.parse_textual_color_by_name, so that posts and the rest
// of the interface agree on every name; a colour it refuses is dropped and
// the span keeps its other attributes.
//
// Everything here runs with the interpreter lock held.
#pragma once

#include "pymodule/src/python.h"

#include <optional>
#include <vector>

#include "common/src/ast/render.h"
#include "pymodule/src/binding.h"

namespace orvel::pymodule {

// The four objects one styled-text build needs, in lookup order.
struct StyleClasses {
  PyRef text;      // rich.text.Text or textual.content.Content
  PyRef span;      // Span of the same module
  PyRef style;     // rich.style.Style or textual.style.Style
  PyRef color_fn;  // orvel.utils.util.parse_textual_color_by_name
};

// The record, or nothing with the exception of the first failed import or
// attribute access (ModuleNotFoundError, AttributeError...).
std::optional<StyleClasses> load_rich_classes();
std::optional<StyleClasses> load_textual_classes();

// Keyword arguments for a Style call: each set flag as True (unset flags
// are left out), then "link".
PyRef span_style_kwargs(const common::StyledSpan& span);
// The span's metadata ({} when it has none).
PyRef span_meta_dict(const common::StyledSpan& span);

// A new Text / Content for the rendered post.
PyRef build_rich_text(const StyleClasses& classes, common::RenderedText rendered);
PyRef build_textual_content(const StyleClasses& classes, common::RenderedText rendered);

// A Python list of one object per rendered post, in order; on the first
// failure nothing is returned but the exception.
PyRef build_rich_text_list(const StyleClasses& classes, std::vector<common::RenderedText> rendered);
PyRef build_textual_content_list(const StyleClasses& classes, std::vector<common::RenderedText> rendered);

// The text class called with no argument, or with one plain string: an
// empty or an unstyled object.
PyRef call_empty(const StyleClasses& classes);
PyRef call_plain(const StyleClasses& classes, std::string_view text);

// The metadata value of a reply reference: a signed 32-bit decimal
// ("+"/"-" then ASCII digits, nothing else), or nothing.
std::optional<std::int32_t> parse_post_id(std::string_view text);

}  // namespace orvel::pymodule
