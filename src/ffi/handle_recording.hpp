// A handle's start_recording(root) and stop_recording(), shared by the follower's and the
// leader's handles. The slow part of both (making the session folder and syncing its
// manifest; draining and joining the writer) runs on the host's thread with the handle lock
// let go, so ticks from another thread go on meanwhile; the recorder is handed to (or
// finished in) the session only if that session is still the one connected.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/record/recorder.hpp"
#include "ffi/guard.hpp"
#include "ffi/teleop_error.hpp"

namespace teleop {

// What a handle reads from its session, under its lock, to build a recorder of it. The
// recording's root and image encoders are filled in from the call and the handle.
struct RecordingSource {
  EpisodeRecorderConfig config;
  RobotDescriptor descriptor;
  SafetyConfig safety;
};

// `Handle` befriends this and has, besides what its HandleEntry needs, `clock_`,
// `connection_` (numbers its sessions), `recording_failure_` (the first failure that cost a
// stopped recording data), `recording_starting_` (the session a recorder is
// being built for, 0 none), `recorder_io_hook_` (a test seam run where the recorder starts
// or stops, with the lock let go) and `image_encoders()`; `Runtime` has `recording()`,
// `start_recording(EpisodeRecorder)` and `take_recording()`.
template <class Handle, class Runtime>
class HandleRecording {
 public:
  // `read(Runtime&)` -> TeleopResult<RecordingSource>, called under the handle lock. Ok at
  // once when the session records already or another thread is starting its recording;
  // not connected when the session ended while its recorder was built (that recorder is
  // stopped again here, outside the lock).
  template <class Read>
  static TeleopStatus start(Handle& h, const std::string& root, Read&& read) {
    std::optional<RecordingSource> source;
    std::uint64_t connection = 0;
    std::function<void()> hook;
    {
      HandleEntry<Handle, Runtime> e(h);
      Runtime* runtime = e.runtime();
      if (runtime == nullptr) return err(not_connected_error());
      // Recording already, or another thread is starting the recording of this session.
      if (runtime->recording() || h.recording_starting_ == h.connection_) return ok_unit;
      TeleopResult<RecordingSource> r = read(*runtime);
      if (!r.ok()) return err(std::move(r).error());
      source.emplace(std::move(r).value());
      source->config.root = root;
      source->config.image_encoders = h.image_encoders();
      connection = h.connection_;
      h.recording_starting_ = connection;
      hook = h.recorder_io_hook_;
    }
    if (hook) hook();
    // The host's thread makes the session folder and syncs its manifest here (milliseconds,
    // longer on a slow disk) with the handle let go: ticks from another thread go on.
    auto rec = EpisodeRecorder::start(std::move(source->config), source->descriptor, source->safety,
                                      std::nullopt, h.clock_->wall_ms() / 1000.0);
    std::optional<EpisodeRecorder> unused;
    {
      HandleEntry<Handle, Runtime> e(h);
      if (h.recording_starting_ == connection) h.recording_starting_ = 0;
      if (!rec.ok()) return err(to_teleop_error(rec.error()));
      Runtime* runtime = e.runtime();
      if (runtime != nullptr && h.connection_ == connection && !runtime->recording()) {
        runtime->start_recording(std::move(rec).value());
        return ok_unit;
      }
      unused.emplace(std::move(rec).value());
    }
    // The session it was built for has ended meanwhile. The host's thread joins its writer
    // here, outside the handle; with no episode queued that is at once.
    unused->stop(h.clock_->wall_ms() / 1000.0);
    return err(not_connected_error());
  }

  // `finish(Runtime&, const TakenRecording&)` runs under the handle lock once the taken
  // recorder has stopped, and only if its session is still the one connected.
  template <class Finish>
  static void stop(Handle& h, Finish&& finish) {
    std::optional<TakenRecording> taken;
    std::uint64_t connection = 0;
    std::function<void()> hook;
    {
      HandleEntry<Handle, Runtime> e(h);
      Runtime* runtime = e.runtime();
      if (runtime == nullptr) return;
      auto detached = runtime->take_recording();
      if (!detached) return;
      taken.emplace(std::move(*detached));
      connection = h.connection_;
      hook = h.recorder_io_hook_;
    }
    if (hook) hook();
    // The host's thread waits here for the writer to drain and end (up to about 10 s on a
    // slow disk) with the handle let go: ticks from another thread go on meanwhile.
    taken->stop();
    const auto failure = taken->recorder.write_failure();
    HandleEntry<Handle, Runtime> e(h);
    if (failure && !h.recording_failure_) h.recording_failure_ = failure;
    Runtime* runtime = e.runtime();
    if (runtime != nullptr && h.connection_ == connection) finish(*runtime, *taken);
  }
};

}  // namespace teleop
