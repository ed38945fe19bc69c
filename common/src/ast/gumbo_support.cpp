/*
 * Implements the bump arena that the HTML parser allocates from, and the tag-name lookup its users
 * share. allocate rounds each request up to 16 bytes and carves it from the newest block. grow
 * puts a fresh malloc'd block at the head of the chain; the planned block size doubles each time
 * up to 16 MiB. The destructor frees the whole chain in one pass, so individual frees do nothing.
 */
#include "common/src/ast/gumbo_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "base/text.h"

namespace orvel::common {

GumboArena::~GumboArena() {
  while (head_) {
    Block* next = head_->next;
    std::free(head_);
    head_ = next;
  }
}

void* GumboArena::allocate(std::size_t n) {
  // Rounding to a multiple of 16 keeps every returned pointer 16-byte aligned, given the aligned
  // start that grow sets. For example, a request for 20 bytes takes 32.
  n = (n + 15) & ~std::size_t{15};
  if (!head_ || head_->used + n > head_->size) grow(n);
  void* p = head_->data() + head_->used;
  head_->used += n;
  return p;
}

void GumboArena::grow(std::size_t n) {
  // A request larger than the planned size gets a block of exactly its own size, and the planned
  // size still doubles.
  std::size_t size = std::max(next_size_, n);
  next_size_ = std::min<std::size_t>(next_size_ * 2, std::size_t{1} << 24);
  auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + 16 + size));
  if (!b) std::abort();
  b->next = head_;
  b->size = size;
  // Keep the payload 16-byte aligned whatever the header size.
  b->used = (16 - (reinterpret_cast<std::uintptr_t>(b->data()) & 15)) & 15;
  // The padding is added back to the size so that alignment does not eat into the usable space.
  b->size += b->used;
  head_ = b;
}

std::string gumbo_tag_name(const GumboNode* node) {
  const GumboElement& el = node->v.element;
  if (el.tag != GUMBO_TAG_UNKNOWN) {
    if (el.tag_namespace == GUMBO_NAMESPACE_SVG) {
      GumboStringPiece original = el.original_tag;
      gumbo_tag_from_original_text(&original);
      if (const char* svg = gumbo_normalize_svg_tagname(&original)) return svg;
    }
    return gumbo_normalized_tagname(el.tag);
  }
  // Unknown tags fall back to their source text, with only ASCII letters lower-cased. A null
  // source gives an empty name.
  GumboStringPiece original = el.original_tag;
  gumbo_tag_from_original_text(&original);
  std::string name(original.data ? original.data : "", original.data ? original.length : 0);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

void repair_gumbo_utf8(std::string& text) {
  if (!base::is_valid_utf8(text)) text = base::to_valid_utf8_lossy(text);
}

}  // namespace orvel::common
