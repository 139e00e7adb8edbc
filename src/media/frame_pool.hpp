// Picture buffers that come back for reuse. A camera makes a picture's worth of bytes for
// every frame and the last of its holders (the video sender, a recording's image encoder)
// lets go of it on another thread, often much later: as plain heap memory each frame is
// taken from the camera thread's heap and handed back to it from elsewhere, which leaves
// that heap holding more and more memory it does not use. Taken from a pool, a frame's
// buffer goes back to the pool when the last holder lets go and carries the next frame.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "media/pixels.hpp"

namespace teleop {

class FrameBufferPool {
 public:
  using Buffer = std::vector<std::uint8_t>;
  // Takes over which a spare must be needed once to be kept (about 4 s of a 15 fps camera).
  static constexpr std::size_t kSpareWindow = 64;

  // Keeps spare buffers while their room adds up to at most `max_spare_bytes`, and at most
  // `max_spares` of them; one beyond either bound is freed.
  explicit FrameBufferPool(std::size_t max_spare_bytes, std::size_t max_spares = 64)
      : max_spare_bytes_(max_spare_bytes), max_spares_(max_spares) {
    spare_.reserve(max_spares_);  // handing a buffer back never allocates
  }

  // A spare buffer (empty, with its room), or a new empty one. Spares that no take needed
  // through kSpareWindow takes in a row are freed here: a burst that filled the pool (a
  // recording's image queue that stood full for a while) does not keep its memory for good.
  Buffer take() {
    Buffer b;
    std::vector<Buffer> surplus;  // freed once the lock is let go
    {
      std::lock_guard lock(mu_);
      ++taken_;
      if (!spare_.empty()) {
        b = std::move(spare_.back());
        spare_.pop_back();
        spare_bytes_ -= b.capacity();
        ++reused_;
      }
      low_ = std::min(low_, spare_.size());
      if (++since_low_ >= kSpareWindow) {
        // The oldest spares go: as many as stayed unused through the whole window.
        const auto unused = static_cast<std::ptrdiff_t>(low_);
        for (auto it = spare_.begin(); it != spare_.begin() + unused; ++it)
          spare_bytes_ -= it->capacity();
        surplus.assign(std::make_move_iterator(spare_.begin()),
                       std::make_move_iterator(spare_.begin() + unused));
        spare_.erase(spare_.begin(), spare_.begin() + unused);
        freed_ += static_cast<std::uint64_t>(unused);
        since_low_ = 0;
        low_ = spare_.size();
      }
    }
    b.clear();
    return b;
  }

  // Keeps a buffer for a later frame, or frees it when the spares are at their bound.
  void give_back(Buffer&& b) noexcept {
    std::lock_guard lock(mu_);
    if (b.capacity() == 0 || spare_.size() >= max_spares_ ||
        spare_bytes_ + b.capacity() > max_spare_bytes_) {
      ++freed_;
      return;
    }
    spare_bytes_ += b.capacity();
    spare_.push_back(std::move(b));
  }

  // Shares a filled buffer; it comes back to `pool` once its last holder lets go, on
  // whatever thread that is (or is freed when the pool is gone).
  static SharedBytes share(Buffer&& filled, const std::shared_ptr<FrameBufferPool>& pool) {
    // Should making the share fail, the deleter runs on the buffer: nothing leaks.
    return SharedBytes(new Buffer(std::move(filled)),
                       [weak = std::weak_ptr<FrameBufferPool>(pool)](const Buffer* b) {
                         std::unique_ptr<Buffer> held(const_cast<Buffer*>(b));
                         if (auto p = weak.lock()) p->give_back(std::move(*held));
                       });
  }

  struct Counts {
    std::uint64_t taken = 0;   // buffers handed out
    std::uint64_t reused = 0;  // of them, spares
    std::uint64_t freed = 0;   // buffers given back beyond the bounds, and spares let go
    std::size_t spares = 0;
    std::size_t spare_bytes = 0;
  };
  Counts counts() const {
    std::lock_guard lock(mu_);
    return {taken_, reused_, freed_, spare_.size(), spare_bytes_};
  }

 private:
  const std::size_t max_spare_bytes_;
  const std::size_t max_spares_;
  mutable std::mutex mu_;
  std::vector<Buffer> spare_;
  std::size_t spare_bytes_ = 0;
  // The fewest spares held at a take since the window began, and the takes since then.
  std::size_t low_ = 0;
  std::size_t since_low_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t reused_ = 0;
  std::uint64_t freed_ = 0;
};

// What a camera keeps spare for its frames: 8 MiB (about 70 pictures of 320x240 in I420,
// two of 1920x1080), enough for the frames a recording's image queue and the video sender
// hold at once.
inline constexpr std::size_t kCameraSpareBytes = 8u << 20;

}  // namespace teleop
