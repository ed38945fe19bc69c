// What every user of the HTML parser shares: an arena that the parser
// allocates from, and the tag name of an element as a selector or the tree
// names it.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <string>

namespace orvel::common {

// The parser allocates many small blocks and frees them all at the end: a
// bump arena makes both cheap, and the tree is released in one go without
// walking it (the parser's own teardown recurses once per level).
//
// Usage: options.allocator = &GumboArena::alloc_cb;
//        options.deallocator = &GumboArena::free_cb; options.userdata = &arena;
// requires: the arena outlives the parser's output.
class GumboArena {
 public:
  GumboArena() = default;
  GumboArena(const GumboArena&) = delete;
  GumboArena& operator=(const GumboArena&) = delete;
  ~GumboArena();

  void* allocate(std::size_t n);
  static void* alloc_cb(void* self, std::size_t n) { return static_cast<GumboArena*>(self)->allocate(n); }
  static void free_cb(void*, void*) {}

 private:
  struct Block {
    Block* next;
    std::size_t size, used;
    char* data() { return reinterpret_cast<char*>(this) + sizeof(Block); }
  };
  void grow(std::size_t n);

  Block* head_ = nullptr;
  std::size_t next_size_ = 16 * 1024;
};

// The element's tag name in lower case (SVG names in their own case);
// unknown tags by their source text.
std::string gumbo_tag_name(const GumboNode* element);

// The parser's text and attribute values are UTF-8 when its input is,
// except where it decodes a numeric character reference too large for its
// int: "&#88999999988;" leaves a lone lead byte. Replaces such bytes by
// U+FFFD in place, so that whatever reads the text as UTF-8 stays inside it.
void repair_gumbo_utf8(std::string& text);

}  // namespace orvel::common
