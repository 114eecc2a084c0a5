// A fixed-size array of trivially copyable values that starts zero-filled.
//
// Tables come from anonymous mappings, which are zero pages until written: a
// table of a million slots costs nothing until it is used, and one that
// cannot fit fails cleanly instead of touching every page. Large tables ask
// for transparent huge pages, because the job indexes them at random and
// 4 KiB pages turn most of those accesses into TLB misses (measured: the
// per-row table update dominated the CPU tier's profile).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

namespace common {

template <class T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ZeroedArray() = default;
  ZeroedArray(ZeroedArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        map_(std::exchange(o.map_, nullptr)),
        map_bytes_(std::exchange(o.map_bytes_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      map_ = std::exchange(o.map_, nullptr);
      map_bytes_ = std::exchange(o.map_bytes_, 0);
    }
    return *this;
  }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;
  ~ZeroedArray() { release(); }

  // Returns false when the memory cannot be had; the array is then empty.
  [[nodiscard]] bool allocate(std::size_t n) {
    release();
    if (n == 0) return true;
    if (n > (std::numeric_limits<std::size_t>::max() - HUGE_PAGE) / sizeof(T)) return false;
    const std::size_t bytes = n * sizeof(T);
    if (bytes < HUGE_PAGE) {
      data_ = static_cast<T*>(std::calloc(n, sizeof(T)));
      if (data_ == nullptr) return false;
      size_ = n;
      return true;
    }
    // Over-allocate by one huge page so the table can start on a boundary.
    map_bytes_ = bytes + HUGE_PAGE;
    void* m = ::mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      map_bytes_ = 0;
      return false;
    }
    map_ = m;
    auto addr = reinterpret_cast<std::uintptr_t>(m);
    addr = (addr + HUGE_PAGE - 1) & ~static_cast<std::uintptr_t>(HUGE_PAGE - 1);
    // The hint covers the whole mapping, so it stays one region that grow()
    // can move; only its aligned 2 MiB stretches can become huge pages.
    (void)::madvise(m, map_bytes_, MADV_HUGEPAGE);  // a hint; fine if refused
    data_ = reinterpret_cast<T*>(addr);
    size_ = n;
    return true;
  }

  // Grows to `n` entries keeping the old ones; new entries are zero. The
  // data may move (mremap, or a copy for small tables), so pointers, spans
  // and references into the array are invalid afterwards. Returns false when
  // the memory cannot be had; the array is then unchanged.
  [[nodiscard]] bool grow(std::size_t n) {
    if (n <= size_) return true;
    if (map_ != nullptr) {
      // Move the mapping instead of copying it: a sparse table grown by a
      // large id would otherwise write (and so make resident) every old page.
      if (n > (std::numeric_limits<std::size_t>::max() - HUGE_PAGE) / sizeof(T)) return false;
      const std::size_t offset = static_cast<std::size_t>(reinterpret_cast<char*>(data_) - static_cast<char*>(map_));
      const std::size_t bytes = offset + n * sizeof(T);
      void* m = ::mremap(map_, map_bytes_, bytes, MREMAP_MAYMOVE);
      if (m == MAP_FAILED) return false;
      map_ = m;
      map_bytes_ = bytes;
      data_ = reinterpret_cast<T*>(static_cast<char*>(m) + offset);
      size_ = n;
      return true;
    }
    ZeroedArray bigger;
    if (!bigger.allocate(n)) return false;
    if (size_ > 0) std::memcpy(bigger.data_, data_, size_ * sizeof(T));
    *this = std::move(bigger);
    return true;
  }

  // Shrinks the visible length without releasing memory.
  void truncate(std::size_t n) {
    if (n < size_) size_ = n;
  }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] T* data() { return data_; }
  [[nodiscard]] const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  [[nodiscard]] std::span<T> span() { return {data_, size_}; }
  [[nodiscard]] std::span<const T> span() const { return {data_, size_}; }

 private:
  static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

  void release() {
    if (map_ != nullptr) {
      ::munmap(map_, map_bytes_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    map_ = nullptr;
    map_bytes_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  void* map_ = nullptr;  // the mapping behind a large table, or null for calloc
  std::size_t map_bytes_ = 0;
};

}  // namespace common
