// A growable array of trivially copyable values in its own anonymous memory mapping. Growth
// remaps the pages instead of copying them, so it never holds two copies at once: peak memory
// stays close to the data itself for tables of tens of millions of entries.
#pragma once

#include <sys/mman.h>

#include <cstddef>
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
        bytes_(std::exchange(o.bytes_, 0)) {}
  podBuffer& operator=(podBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~podBuffer() { release(); }

  void push_back(const T& v) {
    if ((size_ + 1) * sizeof(T) > bytes_) grow(size_ + 1);
    data_[size_++] = v;
  }
  /** Appends n values copied from p. */
  void append(const T* p, std::size_t n) {
    if (n == 0) return;
    if ((size_ + n) * sizeof(T) > bytes_) grow(size_ + n);
    std::memcpy(static_cast<void*>(data_ + size_), p, n * sizeof(T));
    size_ += n;
  }
  void clear() noexcept { size_ = 0; }
  /** Drops the values from n on. */
  void truncate(std::size_t n) noexcept {
    if (n < size_) size_ = n;
  }
  /** Gives back the unused whole pages at the end. */
  void shrinkToFit() {
    const std::size_t want = roundUp(size_ * sizeof(T));
    if (want == 0 || want >= bytes_) return;
    void* p = ::mremap(data_, bytes_, want, 0);
    if (p != MAP_FAILED) bytes_ = want;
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
  static constexpr std::size_t page = 4096;
  static std::size_t roundUp(std::size_t n) { return (n + page - 1) / page * page; }

  void grow(std::size_t need) {
    if (need > static_cast<std::size_t>(-1) / sizeof(T) / 2) throw std::bad_alloc();
    std::size_t bytes = bytes_ < page ? page : bytes_ * 2;
    if (bytes < need * sizeof(T)) bytes = roundUp(need * sizeof(T));
    void* p = data_ == nullptr ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Large tables fill their pages one after another: huge pages save most page faults.
    if (bytes >= (std::size_t{4} << 20)) ::madvise(p, bytes, MADV_HUGEPAGE);
    data_ = static_cast<T*>(p);
    bytes_ = bytes;
  }
  void release() noexcept {
    if (data_ != nullptr) ::munmap(data_, bytes_);
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace roavik::detail
