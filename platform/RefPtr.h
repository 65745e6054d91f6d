#pragma once
// The one smart pointer for reference-counted objects (the recorder's channel, capture device
// and buffers; the viewer's peak blocks, wave-out device and playback owner): it calls the
// object's own AddRef and Release, so each object keeps its own count (plain or interlocked)
// and its own lifecycle, and nobody releases by hand.
#include <cstddef>
#include <utility>

namespace platform {

template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  // Takes a new reference to p.
  explicit RefPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  // Takes over a reference the caller already holds (a freshly created object's).
  static RefPtr Adopt(T* p) {
    RefPtr r;
    r.p_ = p;
    return r;
  }
  RefPtr(const RefPtr& other) : RefPtr(other.p_) {}
  RefPtr(RefPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  RefPtr& operator=(RefPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~RefPtr() { reset(); }

  // Drops the reference held, if any.
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Gives up the reference held without releasing it (to a holder that releases by itself,
  // such as a device that hands a buffer back).
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const RefPtr& r, std::nullptr_t) { return r.p_ == nullptr; }
  friend bool operator==(const RefPtr& r, const T* p) { return r.p_ == p; }

 private:
  T* p_ = nullptr;
};

}  // namespace platform
