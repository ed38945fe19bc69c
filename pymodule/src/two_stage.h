// Parsing in two stages: all native work (parsing, rendering or writing
// the tree's JSON) runs with the interpreter lock released, on the calling
// thread and one post after another; the Python objects are built only
// once the lock is held again. The arguments are copied into native memory
// before the lock is given up, so stage 1 touches no Python object, and
// other Python threads (the front end's event loop above all) keep running
// while a batch parses. Several Python threads may parse at once: each
// call works on its own copies.
#pragma once

#include "pymodule/src/python.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/src/ast/render.h"
#include "pymodule/src/binding.h"

namespace orvel::pymodule {

// Stage 1: each item parsed (its terms passed only when there are some)
// and rendered with the limit; one result per item, in item order. Called
// and returns with the lock held; gives it up meanwhile. Never fails.
std::vector<common::RenderedText> render_html_items_without_gil(std::vector<BatchItem> items, bool kaomoji_fix,
                                                                std::optional<std::uint64_t> limit);

// Stage 1 on a batch of one post (no terms become an empty list).
common::RenderedText render_html_single(std::string html, std::optional<std::vector<std::string>> terms,
                                        bool kaomoji_fix, std::optional<std::uint64_t> limit);

// The tree's JSON for one post. Terms, when given, are passed even when
// the list is empty (the parser then marks nothing, as without terms).
std::string parse_html_to_ast_json(std::string html, std::optional<std::vector<std::string>> terms,
                                   bool kaomoji_fix);

// The tree's JSON for each item, in order.
std::vector<std::string> parse_html_items_to_ast_json(std::vector<BatchItem> items, bool kaomoji_fix);

}  // namespace orvel::pymodule
