// A transport-event handler that keeps everything it is told, for the room transport tests.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "teleop/transport/transport.hpp"

namespace teleop::testing {

// Keeps what a transport reports so that a test can check it afterwards. Callbacks append to a
// vector for their kind under `mu`, and the test reads those through locked() or frame_count()
// while events may still come in on another thread. `log` keeps the order across kinds, but just
// for data, control, link and track events; rec, stats, frames and ended tracks leave no entry
// there.
class RecordingHandler : public TransportEvents {
 public:
  explicit RecordingHandler(bool wants = true) : wants_(wants) {}

  void on_data(const std::string& from, std::string_view payload, Lane lane) override {
    // The hook runs before the lock is taken because `mu` is not recursive: a hook that calls
    // locked() would otherwise deadlock. So it also runs before this message is in `data`.
    if (on_data_hook) on_data_hook(payload);
    std::lock_guard lock(mu);
    data.push_back({from, std::string(payload), lane});
    log.push_back("data");
  }
  void on_ctl(const std::string& from, const Json& msg) override {
    if (on_ctl_hook) on_ctl_hook(from, msg);
    std::lock_guard lock(mu);
    ctl.emplace_back(from, msg);
    log.push_back("ctl");
  }
  void on_rec(const std::string& from, const Json& msg) override {
    std::lock_guard lock(mu);
    rec.emplace_back(from, msg);
  }
  void on_stats(const std::string& from, const Json& msg) override {
    std::lock_guard lock(mu);
    stats.emplace_back(from, msg);
  }
  void on_link(bool up, const std::string& detail) override {
    if (on_link_hook) on_link_hook(up, detail);
    std::lock_guard lock(mu);
    links.emplace_back(up, detail);
    log.push_back(std::string(up ? "up:" : "down:") + detail);
  }
  bool wants_video(const RemoteVideoTrack& /*track*/) override { return wants_; }
  void on_video_track(RemoteVideoTrack track) override {
    std::lock_guard lock(mu);
    log.push_back("track:" + track.track_id);
    tracks.push_back(std::move(track));
  }
  void on_video_frame(RemoteVideoFrame frame) override {
    std::lock_guard lock(mu);
    frames.push_back(std::move(frame));
  }
  void on_video_ended(const std::string& track_id) override {
    std::lock_guard lock(mu);
    ended.push_back(track_id);
  }

  struct Data {
    std::string from;
    std::string payload;
    Lane lane;
  };

  // T has to be named, since it cannot be deduced from a lambda: locked<std::size_t>([&] { return
  // h.log.size(); }). `read` must not lock `mu` again.
  template <class T>
  T locked(const std::function<T()>& read) {
    std::lock_guard lock(mu);
    return read();
  }
  std::size_t frame_count() {
    std::lock_guard lock(mu);
    return frames.size();
  }

  std::mutex mu;
  std::vector<Data> data;
  std::vector<std::pair<std::string, Json>> ctl, rec, stats;
  std::vector<std::pair<bool, std::string>> links;
  std::vector<RemoteVideoTrack> tracks;
  std::vector<RemoteVideoFrame> frames;
  std::vector<std::string> ended;
  std::vector<std::string> log;
  // The callbacks read the hooks without the lock, so set them before events can arrive.
  std::function<void(const std::string&, const Json&)> on_ctl_hook;
  std::function<void(bool, const std::string&)> on_link_hook;
  std::function<void(std::string_view)> on_data_hook;

 private:
  bool wants_;
};

}  // namespace teleop::testing
