// A fixed-size array of trivially copyable values that starts zero-filled.
//
// Large tables come from calloc, which maps fresh zero pages lazily: a table
// of a million slots costs nothing until it is written, and allocating one
// that cannot fit fails cleanly instead of touching every page.
#pragma once

#include <cstddef>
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
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;
  ~ZeroedArray() { std::free(data_); }

  // Returns false when the memory cannot be had; the array is then empty.
  [[nodiscard]] bool allocate(std::size_t n) {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    if (n == 0) return true;
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) return false;
    data_ = static_cast<T*>(std::calloc(n, sizeof(T)));
    if (data_ == nullptr) return false;
    size_ = n;
    return true;
  }

  // Grows to `n` entries keeping the old ones; new entries are zero.
  [[nodiscard]] bool grow(std::size_t n) {
    if (n <= size_) return true;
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
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace common
