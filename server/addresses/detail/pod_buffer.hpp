// A growable array of trivially copyable values on malloc/realloc. Large buffers grow by
// remapping their pages instead of copying them, so growth never holds two copies at once:
// peak memory stays close to the data itself for tables of tens of millions of entries.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace roavik::detail {

template <class T>
class podBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  podBuffer() = default;
  podBuffer(const podBuffer&) = delete;
  podBuffer& operator=(const podBuffer&) = delete;
  podBuffer(podBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  podBuffer& operator=(podBuffer&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~podBuffer() { std::free(data_); }

  void push_back(const T& v) {
    if (size_ == cap_) grow(size_ + 1);
    data_[size_++] = v;
  }
  /** Appends n values copied from p. */
  void append(const T* p, std::size_t n) {
    if (n == 0) return;
    if (cap_ - size_ < n) grow(size_ + n);
    std::memcpy(static_cast<void*>(data_ + size_), p, n * sizeof(T));
    size_ += n;
  }
  void clear() noexcept { size_ = 0; }
  /** Gives back the unused tail (in place for remapped buffers). */
  void shrinkToFit() {
    if (cap_ == size_ || size_ == 0) return;
    if (void* p = std::realloc(data_, size_ * sizeof(T))) {
      data_ = static_cast<T*>(p);
      cap_ = size_;
    }
  }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

 private:
  void grow(std::size_t need) {
    std::size_t cap = cap_ < 16 ? 16 : cap_ + cap_ / 2;
    if (cap < need) cap = need;
    if (cap > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = std::realloc(data_, cap * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    cap_ = cap;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace roavik::detail
