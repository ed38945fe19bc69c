#include "search/tests/heap_counter.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SORVIK_HEAP_COUNTER_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SORVIK_HEAP_COUNTER_SANITIZED 1
#endif

#if !defined(SORVIK_HEAP_COUNTER_SANITIZED) && defined(__GLIBC__)
#define SORVIK_HEAP_COUNTER_INTERPOSED 1
#endif

#if defined(SORVIK_HEAP_COUNTER_INTERPOSED)

// Every block handed out carries a 16-byte header right before it:
//
//   header := magic:u32 offset:u32 size:u64
//
// offset is the distance back from the block to what the C library handed
// out (16, or the alignment of an aligned block), size the bytes asked
// for. A pointer whose header lacks the magic was not handed out here
// (the dynamic loader's own early blocks) and goes back to the C library
// as it is.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

constexpr std::uint32_t kHeapCounterMagic = 0x5eed'b10cu;
constexpr std::size_t kHeapCounterHeader = 16;

struct BlockHeader {
  std::uint32_t magic;
  std::uint32_t offset;
  std::size_t size;
};
static_assert(sizeof(BlockHeader) == kHeapCounterHeader);

std::atomic<std::size_t> g_bytes_requested{0};

BlockHeader* header_of(void* block) { return static_cast<BlockHeader*>(block) - 1; }
bool counted(void* block) { return header_of(block)->magic == kHeapCounterMagic; }

void* hand_out(void* raw, std::size_t offset, std::size_t size) {
  if (raw == nullptr) return nullptr;
  void* block = static_cast<char*>(raw) + offset;
  *header_of(block) = BlockHeader{kHeapCounterMagic, static_cast<std::uint32_t>(offset), size};
  g_bytes_requested.fetch_add(size, std::memory_order_relaxed);
  return block;
}

// Forgets a counted block; answers what the C library handed out for it.
void* take_back(void* block) {
  BlockHeader* header = header_of(block);
  g_bytes_requested.fetch_sub(header->size, std::memory_order_relaxed);
  void* raw = static_cast<char*>(block) - header->offset;
  header->magic = 0;  // a stale magic must not vouch for a later foreign pointer
  return raw;
}

bool padded_size(std::size_t size, std::size_t pad, std::size_t& out) {
  if (size > SIZE_MAX - pad) {
    errno = ENOMEM;
    return false;
  }
  out = size + pad;
  return true;
}

void* aligned_block(std::size_t alignment, std::size_t size) {
  if (alignment <= kHeapCounterHeader) return malloc(size);
  // The C library rounds an alignment that is no power of two up to one.
  std::size_t align = kHeapCounterHeader;
  while (align < alignment) {
    if (align > SIZE_MAX / 2 || align >= (std::size_t{1} << 31)) {
      errno = EINVAL;
      return nullptr;
    }
    align *= 2;
  }
  std::size_t padded = 0;
  if (!padded_size(size, align, padded)) return nullptr;
  return hand_out(__libc_memalign(align, padded), align, size);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
  std::size_t padded = 0;
  if (!padded_size(size, kHeapCounterHeader, padded)) return nullptr;
  return hand_out(__libc_malloc(padded), kHeapCounterHeader, size);
}

void free(void* block) noexcept {
  if (block == nullptr) return;
  __libc_free(counted(block) ? take_back(block) : block);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  std::size_t total = 0, padded = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!padded_size(total, kHeapCounterHeader, padded)) return nullptr;
  return hand_out(__libc_calloc(1, padded), kHeapCounterHeader, total);
}

void* realloc(void* block, std::size_t size) noexcept {
  if (block == nullptr) return malloc(size);
  if (!counted(block)) return __libc_realloc(block, size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  const BlockHeader header = *header_of(block);
  if (header.offset == kHeapCounterHeader) {
    std::size_t padded = 0;
    if (!padded_size(size, kHeapCounterHeader, padded)) return nullptr;
    void* raw = __libc_realloc(static_cast<char*>(block) - kHeapCounterHeader, padded);
    if (raw == nullptr) return nullptr;  // the old block stays as it was
    g_bytes_requested.fetch_sub(header.size, std::memory_order_relaxed);
    return hand_out(raw, kHeapCounterHeader, size);
  }
  // An aligned block: a plain one takes its bytes.
  void* moved = malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, header.size < size ? header.size : size);
  free(block);
  return moved;
}

void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, total);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept { return aligned_block(alignment, size); }

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept { return aligned_block(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  const int saved = errno;
  void* block = aligned_block(alignment, size);
  errno = saved;
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(std::size_t size) noexcept { return aligned_block(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size); }

void* pvalloc(std::size_t size) noexcept {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t rounded = 0;
  if (!padded_size(size, page - 1, rounded)) return nullptr;
  return aligned_block(page, rounded / page * page);
}

std::size_t malloc_usable_size(void* block) noexcept {
  if (block == nullptr) return 0;
  if (counted(block)) return header_of(block)->size;
  using UsableSize = std::size_t (*)(void*);
  static const auto libc_usable_size = reinterpret_cast<UsableSize>(dlsym(RTLD_NEXT, "malloc_usable_size"));
  return libc_usable_size != nullptr ? libc_usable_size(block) : 0;
}

}  // extern "C"

#else

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

#endif

namespace sorvik::testing {

std::optional<std::size_t> heap_bytes_requested() {
#if defined(SORVIK_HEAP_COUNTER_INTERPOSED)
  return g_bytes_requested.load(std::memory_order_relaxed);
#else
  if (&__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  return std::nullopt;
#endif
}

}  // namespace sorvik::testing
