// A transport that passes everything through to another one, counts the frames its owner
// sends on the data lanes by kind, and lets a test play the room's link notices (a lost
// signalling connection, a kick) on a thread of their own, as a room transport's worker
// would, and sends the lanes refused (counted in its link statistics, as a room transport
// counts a full lane's). Needs the runtime library.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/protocol/wire.hpp"
#include "teleop/transport/transport.hpp"

namespace teleop::testing {

class LinkCutTransport final : public Transport {
 public:
  explicit LinkCutTransport(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}

  // Data-lane frames sent so far: all of them, and those of one kind.
  std::uint64_t data_frames() const {
    std::lock_guard lock(mu_);
    return data_frames_;
  }
  std::uint64_t frames_of(FrameKind kind) const {
    std::lock_guard lock(mu_);
    return by_kind_[static_cast<std::size_t>(kind)];
  }

  // Reports the link down (up = false) or back to the installed handler, from another
  // thread; returns once the handler has taken the notice.
  void notify_link(bool up, const std::string& detail) {
    std::shared_ptr<TransportEvents> handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    if (!handler) return;
    std::thread([&] { handler->on_link(up, detail); }).join();
  }

  // Counts `n` more sends refused by a full lane in the link statistics.
  void add_refusals(std::uint64_t n) {
    std::lock_guard lock(mu_);
    refusals_ += n;
  }

  std::string local_id() const override { return inner_->local_id(); }
  void set_event_handler(std::shared_ptr<TransportEvents> handler) override {
    {
      std::lock_guard lock(mu_);
      handler_ = handler;
    }
    inner_->set_event_handler(std::move(handler));
  }
  TransportStatus send(Lane lane, std::string_view payload) override {
    if (is_data_lane(lane)) {
      std::lock_guard lock(mu_);
      data_frames_ += 1;
      if (auto kind = peek_frame_kind(payload)) by_kind_[static_cast<std::size_t>(*kind)] += 1;
    }
    return inner_->send(lane, payload);
  }
  TransportStatus publish_ctl(const Json& msg,
                              const std::optional<std::vector<std::string>>& recipients) override {
    return inner_->publish_ctl(msg, recipients);
  }
  TransportStatus publish_rec(const Json& msg) override { return inner_->publish_rec(msg); }
  TransportStatus publish_stats(const Json& msg) override { return inner_->publish_stats(msg); }
  TransportResult<std::shared_ptr<CameraWriter>> publish_camera(std::string_view label,
                                                                std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::uint32_t fps) override {
    return inner_->publish_camera(label, width, height, fps);
  }
  TransportStatus set_camera_bitrate(std::string_view label, std::uint32_t kbps) override {
    return inner_->set_camera_bitrate(label, kbps);
  }
  std::optional<std::string> producer_id(std::string_view label) const override {
    return inner_->producer_id(label);
  }
  void request_keyframe(std::string_view track_id) override { inner_->request_keyframe(track_id); }
  LinkStats link_stats() const override {
    LinkStats stats = inner_->link_stats();
    std::lock_guard lock(mu_);
    stats.send_errors += refusals_;
    return stats;
  }
  void leave() override { inner_->leave(); }

 private:
  const std::shared_ptr<Transport> inner_;
  mutable std::mutex mu_;
  std::shared_ptr<TransportEvents> handler_;
  std::uint64_t data_frames_ = 0;
  std::uint64_t refusals_ = 0;
  std::array<std::uint64_t, 11> by_kind_{};  // indexed by FrameKind (1..10)
};

}  // namespace teleop::testing
