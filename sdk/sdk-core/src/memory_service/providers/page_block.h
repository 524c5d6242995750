// PageBlock: the memory of one vector matrix (vector_cache.h), pages that go
// back to the system the moment the matrix lets them go, so that the bytes
// the matrices are bounded to are the bytes the process holds.
//
// From malloc, a freed block stays with the allocator (in the arena of the
// thread that freed it, or below the top of the heap), and the matrices that
// replace it come from other threads' arenas: a process that keeps evicting
// and reading matrices within its bound would hold several times the bound.
// So every block is anonymous pages: a large one a mapping of its own, on
// 2 MiB boundaries with huge-page advice (a search streams the whole block,
// and on huge pages the TLB covers it); small ones are carved out of shared
// 4 MiB chunks (a mapping each would run into the process's limit on
// mappings with many small tenants), and the pages a freed one held are
// handed back at once (MADV_DONTNEED); a chunk with nothing left in it is
// unmapped. Thread-safe; a child process after fork() may keep using and
// freeing the blocks it inherited.
#pragma once

#include <cstddef>

namespace kavro::memory_service::providers::libsql {

class PageBlock {
 public:
  PageBlock() = default;
  // At least `bytes`, zeroed, 64-byte aligned; throws std::bad_alloc when the
  // system has no pages or mappings left.
  explicit PageBlock(std::size_t bytes);
  ~PageBlock();
  PageBlock(PageBlock&& other) noexcept;
  PageBlock& operator=(PageBlock&& other) noexcept;
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;

  void* data() const { return data_; }
  // The bytes held: `bytes` rounded up to whole pages.
  std::size_t size() const { return size_; }

  // The bytes a block of `bytes` holds (what size() will be).
  static std::size_t held_bytes(std::size_t bytes);
  // Mappings the pool holds for small blocks (for tests).
  static std::size_t chunks();

 private:
  void release();
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool own_mapping_ = false;
};

}  // namespace kavro::memory_service::providers::libsql
