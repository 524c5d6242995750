// Page blocks for the vector matrices: own mappings for large blocks, runs of
// pages in shared chunks for small ones, every freed page given back at once.
#include "memory_service/providers/page_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "runtime/fork.h"

namespace kavro::memory_service::providers::libsql {

namespace {

// Blocks from this size on get a mapping of their own; smaller ones share
// chunks of twice that.
constexpr std::size_t kOwnMappingBytes = 2u << 20;
constexpr std::size_t kChunkBytes = 4u << 20;
constexpr std::size_t kHugePage = 2u << 20;

std::size_t page_size() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t round_to_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

// The shared chunks: each a mapping of kChunkBytes with its free runs of
// pages (offset -> length, no two adjacent), first fit. Never destroyed: a
// block may be freed while the process exits.
class Chunks {
 public:
  static Chunks& get() {
    static Chunks* chunks = new Chunks;
    return *chunks;
  }

  void* take(std::size_t bytes) {
    std::lock_guard lock(m_);
    for (Chunk& c : chunks_) {
      if (void* p = c.take(bytes)) return p;
    }
    void* base = ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    Chunk& c = chunks_.emplace_back();
    c.base = static_cast<char*>(base);
    c.free[0] = kChunkBytes;
    return c.take(bytes);
  }

  void give(void* p, std::size_t bytes) {
    std::lock_guard lock(m_);
    auto* at = static_cast<char*>(p);
    for (auto it = chunks_.begin(); it != chunks_.end(); ++it) {
      if (at < it->base || at >= it->base + kChunkBytes) continue;
      it->used -= bytes;
      if (it->used == 0) {
        ::munmap(it->base, kChunkBytes);
        chunks_.erase(it);
        return;
      }
      // The pages go back to the system now; touched again they come back zeroed.
      (void)::madvise(at, bytes, MADV_DONTNEED);
      it->put_back(static_cast<std::size_t>(at - it->base), bytes);
      return;
    }
  }

  std::size_t count() {
    std::lock_guard lock(m_);
    return chunks_.size();
  }

 private:
  Chunks() {
    rt::register_fork_hooks({[this] { m_.lock(); }, [this] { m_.unlock(); }, [this] { new (&m_) std::mutex(); }});
  }

  struct Chunk {
    char* base = nullptr;
    std::size_t used = 0;
    std::map<std::size_t, std::size_t> free;

    void* take(std::size_t bytes) {
      for (auto it = free.begin(); it != free.end(); ++it) {
        if (it->second < bytes) continue;
        const std::size_t offset = it->first, left = it->second - bytes;
        free.erase(it);
        if (left > 0) free.emplace(offset + bytes, left);
        used += bytes;
        return base + offset;
      }
      return nullptr;
    }

    void put_back(std::size_t offset, std::size_t bytes) {
      auto next = free.lower_bound(offset);
      if (next != free.end() && offset + bytes == next->first) {
        bytes += next->second;
        next = free.erase(next);
      }
      if (next != free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
          prev->second += bytes;
          return;
        }
      }
      free.emplace(offset, bytes);
    }
  };

  std::mutex m_;
  std::vector<Chunk> chunks_;
};

// Made while the library loads (see runtime/fork.h).
[[maybe_unused]] const bool chunks_made_at_load = (Chunks::get(), true);

}  // namespace

std::size_t PageBlock::held_bytes(std::size_t bytes) { return round_to_pages(bytes); }

std::size_t PageBlock::chunks() { return Chunks::get().count(); }

PageBlock::PageBlock(std::size_t bytes) {
  if (bytes == 0) return;
  const std::size_t length = round_to_pages(bytes);
  if (length < kOwnMappingBytes) {
    data_ = Chunks::get().take(length);
    size_ = length;
    return;
  }
  // Mapped with a huge page's worth to spare, then cut to a block that starts
  // on a huge page boundary (the system only backs aligned 2 MiB stretches
  // with huge pages). Only advice: without huge pages the block still works.
  const std::size_t mapped_length = length + kHugePage;
  void* p = ::mmap(nullptr, mapped_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) & ~static_cast<uintptr_t>(kHugePage - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  if (const std::size_t tail = start + mapped_length - (aligned + length); tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  }
  (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  data_ = reinterpret_cast<void*>(aligned);
  size_ = length;
  own_mapping_ = true;
}

void PageBlock::release() {
  if (data_ == nullptr) return;
  if (own_mapping_) {
    ::munmap(data_, size_);
  } else {
    Chunks::get().give(data_, size_);
  }
  data_ = nullptr;
  size_ = 0;
}

PageBlock::~PageBlock() { release(); }

PageBlock::PageBlock(PageBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      own_mapping_(other.own_mapping_) {}

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    own_mapping_ = other.own_mapping_;
  }
  return *this;
}

}  // namespace kavro::memory_service::providers::libsql
