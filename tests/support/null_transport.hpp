// A transport that nobody hears, as the base of test doubles that record or script what
// they need. Needs the runtime library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "teleop/transport/transport.hpp"

namespace teleop::testing {

// Every operation succeeds and does nothing; no camera can be published; the link
// counters stay zero. Derived doubles override what they record.
class NullTransport : public Transport {
 public:
  std::string local_id() const override { return "null-1"; }
  void set_event_handler(std::shared_ptr<TransportEvents>) override {}
  TransportStatus send(Lane, std::string_view) override { return ok_unit; }
  TransportStatus publish_ctl(const Json&,
                              const std::optional<std::vector<std::string>>&) override {
    return ok_unit;
  }
  TransportStatus publish_rec(const Json&) override { return ok_unit; }
  TransportStatus publish_stats(const Json&) override { return ok_unit; }
  TransportResult<std::shared_ptr<CameraWriter>> publish_camera(std::string_view label,
                                                                std::uint32_t, std::uint32_t,
                                                                std::uint32_t) override {
    return err(TransportError::no_producer(std::string(label)));
  }
  TransportStatus set_camera_bitrate(std::string_view, std::uint32_t) override { return ok_unit; }
  std::optional<std::string> producer_id(std::string_view) const override { return std::nullopt; }
  void request_keyframe(std::string_view) override {}
  LinkStats link_stats() const override { return {}; }
  void leave() override {}
};

}  // namespace teleop::testing
