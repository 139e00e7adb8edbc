/*
 * Moves camera frames from capture to observations and publishing through one slot per camera that
 * holds just the newest frame. Storing a frame advances the slot's count, and the low bits of that
 * count become the frame id. The bank compares ids to notice an observation that saw an old frame,
 * and a publisher compares them to find something new to send. An observation takes a snapshot
 * first and passes the same one to update, which keeps the figures that stats later turns into
 * records. Shared state sits behind guards, and when a guard yields no value the accessors fall
 * back to zero, null or empty.
 */
#include "teleop/follower/camera.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/numeric.hpp"
#include "core/protocol/report.hpp"
#include "core/thread.hpp"
#include "media/image.hpp"
#include "teleop/support/loops.hpp"

namespace teleop {

namespace {
constexpr std::string_view kCameraLogTarget = "zentrova_teleop::camera";
}

// ---- CameraSlot -------------------------------------------------------------------------

std::uint32_t CameraSlot::put(FramePixels pixels, std::uint64_t capture_us,
                              double capture_wall_ms) {
  std::optional<CameraFrame> previous;  // released outside the lock
  return state_
      .with([&](State& h) {
        h.frames_captured += 1;
        // The count goes up before the id is taken, so the first frame gets id 1. The cast wraps:
        // frame 4,294,967,296 gets id 0, so ids may be compared for equality but not for order.
        const auto id = static_cast<std::uint32_t>(h.frames_captured);
        if (!h.first_capture_us) h.first_capture_us = capture_us;
        h.last_capture_us = capture_us;
        previous.swap(h.latest);
        h.latest = CameraFrame{label_, capture_us, capture_wall_ms, std::move(pixels), id};
        return id;
      })
      .value_or(0u);
}

// Two callers feed this count: the capture loop when a read gives no frame, and the bank when an
// observation sees the same frame id again.
void CameraSlot::mark_missed() {
  (void)state_.with([](State& h) { h.frames_stalled += 1; });
}

void CameraSlot::note_published(bool blank) {
  (void)state_.with([&](State& h) {
    // Blanks count here too, so blanks_published is a part of frames_published and not an addition
    // to it.
    h.frames_published += 1;
    if (blank) h.blanks_published += 1;
  });
}

// Copies the frame out under the lock, so the caller's copy stays valid when put replaces the
// slot's. An empty result means no frame has been stored or the guard gave no value.
std::optional<CameraFrame> CameraSlot::latest() const {
  return state_.with([](const State& h) { return h.latest; }).value_or(std::nullopt);
}

CameraSlot::Stats CameraSlot::stats() const {
  return state_
      .with([](const State& h) {
        Stats s;
        s.frames_captured = h.frames_captured;
        s.frames_stalled = h.frames_stalled;
        s.frames_published = h.frames_published;
        s.blanks_published = h.blanks_published;
        // N frames span N - 1 intervals: 31 frames from 1,000,000 to 2,000,000 us give 30 / 1.0 =
        // 30 fps. Requiring a later last capture avoids dividing by zero and keeps the unsigned
        // difference from wrapping if capture times went back; the rate then stays 0.
        if (h.frames_captured >= 2 && h.first_capture_us &&
            h.last_capture_us > *h.first_capture_us) {
          const double span_s =
              static_cast<double>(h.last_capture_us - *h.first_capture_us) / 1'000'000.0;
          s.capture_fps = static_cast<double>(h.frames_captured - 1) / span_s;
        }
        return s;
      })
      .value_or(Stats{});
}

std::shared_ptr<CaptureCounters> CameraSlot::counters() const {
  return counters_.with([](const std::shared_ptr<CaptureCounters>& c) { return c; })
      .value_or(nullptr);
}

// The first set installed wins, and the caller gets the set that is kept, which may not be the one
// it passed. Counting has to go through the returned pointer to show up in the stats.
std::shared_ptr<CaptureCounters> CameraSlot::install_counters(
    std::shared_ptr<CaptureCounters> counters) {
  return counters_
      .with([&](std::shared_ptr<CaptureCounters>& c) {
        if (!c) c = std::move(counters);
        return c;
      })
      .value_or(nullptr);
}

// ---- CameraBank -------------------------------------------------------------------------

CameraBank::CameraBank(std::vector<CameraSpec> specs, double origin_mono_s, double origin_wall_ms)
    : specs_(std::move(specs)), origin_mono_s_(origin_mono_s), origin_wall_ms_(origin_wall_ms) {
  // A label configured twice keeps the slot of its last occurrence.
  for (const CameraSpec& spec : specs_) {
    slots_.insert_or_assign(spec.label, std::make_shared<CameraSlot>(spec.label));
  }
}

// Takes no lock: the map is filled in the constructor and not changed afterwards.
std::shared_ptr<CameraSlot> CameraBank::slot(std::string_view label) const {
  const auto it = slots_.find(label);
  return it == slots_.end() ? nullptr : it->second;
}

CameraBankSnapshot CameraBank::snapshot() const {
  CameraBankSnapshot snap;
  for (const auto& [label, slot] : slots_) {
    // Slots are read one after another, each under its own lock, so the frames do not come from a
    // single instant. A camera without a frame is left out, which observe then counts as missing.
    if (auto frame = slot->latest()) snap.emplace(label, std::move(*frame));
  }
  return snap;
}

void CameraBank::update(const CameraBankSnapshot& snapshot) {
  (void)observed_.with([&](Observed& o) { observe(o, snapshot); });
}

// Runs with the bank lock held by update and takes slot locks through mark_missed, so code holding
// a slot lock must not call into it.
void CameraBank::observe(Observed& o, const CameraBankSnapshot& snapshot) const {
  o.observations += 1;
  // Skew is the spread between the oldest and newest capture: 1,000,000 and 1,012,500 us give 12.5
  // ms. With fewer than two frames there is nothing to compare, and the value from an earlier
  // observation is cleared.
  if (snapshot.size() >= 2) {
    std::uint64_t lo = UINT64_MAX;
    std::uint64_t hi = 0;
    for (const auto& [label, frame] : snapshot) {
      lo = std::min(lo, frame.capture_us);
      hi = std::max(hi, frame.capture_us);
    }
    o.skew_ms = static_cast<double>(hi - lo) / 1000.0;
  } else {
    o.skew_ms = 0.0;
  }
  for (const CameraSpec& spec : specs_) {
    const auto it = snapshot.find(spec.label);
    if (it != snapshot.end()) {
      const auto last = o.last_frame_ids.find(spec.label);
      // The same id as in the previous observation means the camera delivered nothing in between.
      // A camera's first observed frame has no earlier id and is not counted as a stall.
      if (last != o.last_frame_ids.end() && last->second == it->second.frame_id) {
        if (auto s = slot(spec.label)) s->mark_missed();
      }
      o.last_frame_ids[spec.label] = it->second.frame_id;
    } else {
      o.missing[spec.label] += 1;
    }
  }
}

std::vector<Json> CameraBank::stats(double timestamp) const {
  return observed_.with([&](const Observed& o) { return records(o, timestamp); })
      .value_or(std::vector<Json>{});
}

std::vector<Json> CameraBank::records(const Observed& o, double timestamp) const {
  std::vector<Json> out;
  out.reserve(specs_.size());
  for (const CameraSpec& spec : specs_) {
    const auto s = slot(spec.label);
    const CameraSlot::Stats st = s ? s->stats() : CameraSlot::Stats{};
    const auto counters = s ? s->counters() : nullptr;
    // Reads one counter through a member pointer, giving 0 while no counters are installed.
    // Relaxed loads suffice because each value is reported by itself, with no ordering between
    // them.
    auto counter = [&](const std::atomic<std::uint64_t> CaptureCounters::*field) -> std::uint64_t {
      return counters ? ((*counters).*field).load(std::memory_order_relaxed) : 0;
    };
    const auto missing_it = o.missing.find(spec.label);
    const std::uint64_t missing = missing_it == o.missing.end() ? 0 : missing_it->second;
    const auto id_it = o.last_frame_ids.find(spec.label);
    // The id is widened to 64 signed bits so that -1, meaning not observed yet, cannot collide
    // with a real 32-bit id.
    const std::int64_t frame_id =
        id_it == o.last_frame_ids.end() ? std::int64_t{-1} : std::int64_t{id_it->second};
    const double fps = round_dp(st.capture_fps, 2);
    // An estimate, not a measured rate: the capture rate is scaled by published over captured
    // frames. At 30 fps with 300 captured and 150 published it gives 15. Blanks are included in
    // the published count.
    const double publish_fps =
        st.frames_captured == 0
            ? 0.0
            : round_dp(st.capture_fps * static_cast<double>(st.frames_published) /
                           static_cast<double>(st.frames_captured),
                       2);
    Json rec = Json::object();
    rec["type"] = "teleop-camera";
    rec["id"] = fmt::format("camera-{}", spec.label);
    rec["timestamp"] = timestamp;
    rec["label"] = spec.label;
    // Captured, stalled and missing counts and the capture rate each go out under two keys with
    // the same value, so a change to one key must be made to its twin.
    rec["framesCaptured"] = st.frames_captured;
    rec["captured"] = st.frames_captured;
    rec["framesStalled"] = st.frames_stalled;
    rec["stalls"] = st.frames_stalled;
    rec["framesMissing"] = missing;
    rec["missing"] = missing;
    rec["frameIdCurrent"] = frame_id;
    rec["captureFpsCurrent"] = fps;
    rec["fps"] = fps;
    rec["published"] = st.frames_published;
    rec["blanks"] = st.blanks_published;
    rec["publishFps"] = publish_fps;
    rec["missedReads"] = counter(&CaptureCounters::missed_reads);
    rec["reopens"] = counter(&CaptureCounters::reopens);
    rec["decodeErrors"] = counter(&CaptureCounters::decode_errors);
    rec["publishErrors"] = counter(&CaptureCounters::publish_errors);
    rec["observations"] = o.observations;
    rec["width"] = spec.width;
    rec["height"] = spec.height;
    rec["nominalFps"] = spec.fps;
    // Left out until the first observation, so a reader can tell "nothing observed" from a skew of
    // 0.
    if (o.observations > 0) rec["cameraSkewMsCurrent"] = round_dp(o.skew_ms, 3);
    out.push_back(std::move(rec));
  }
  return out;
}

std::map<std::string, std::uint32_t, std::less<>> frame_ids_of(const CameraBankSnapshot& snapshot) {
  std::map<std::string, std::uint32_t, std::less<>> ids;
  for (const auto& [label, frame] : snapshot) ids.emplace(label, frame.frame_id);
  return ids;
}

bool push_frame_into_bank(CameraBank& bank, std::string_view label, FramePixels pixels,
                          std::uint64_t capture_us) {
  const auto slot = bank.slot(label);
  if (!slot) return false;
  slot->put(std::move(pixels), capture_us, session_wall_ms(capture_us, bank.origin_wall_ms()));
  return true;
}

// ---- Publishing -------------------------------------------------------------------------

std::shared_ptr<CameraWriter> CameraPublishTrack::writer() const {
  // Hands out a shared reference, so a writer that replace swaps out stays alive until a write
  // already using it has finished.
  return writer_.with([](const std::shared_ptr<CameraWriter>& w) { return w; }).value_or(nullptr);
}

void CameraPublishTrack::replace(std::shared_ptr<CameraWriter> writer) {
  std::shared_ptr<CameraWriter> old;  // released outside the lock
  (void)writer_.with(
      [&](std::shared_ptr<CameraWriter>& w) { old = std::exchange(w, std::move(writer)); });
}

// The label is taken from the writer, then the slot, before either pointer is moved from; this
// relies on label_ being declared ahead of slot_ and track_. A negative keyframe interval becomes
// 0, which makes each frame a keyframe, and 2.0 s becomes 2,000,000 us.
CameraPublisher::CameraPublisher(std::shared_ptr<CameraSlot> slot,
                                 std::shared_ptr<CameraWriter> writer, std::uint32_t width,
                                 std::uint32_t height, double origin_mono_s, double origin_wall_ms,
                                 double keyframe_interval_s)
    : label_(writer ? writer->name() : (slot ? slot->label() : std::string())),
      slot_(std::move(slot)),
      track_(std::make_shared<CameraPublishTrack>(std::move(writer))),
      origin_mono_s_(origin_mono_s),
      origin_wall_ms_(origin_wall_ms),
      width_(width),
      height_(height),
      keyframe_interval_us_(saturating_cast<std::uint64_t>(
          std::round(std::max(keyframe_interval_s, 0.0) * 1'000'000.0))) {}

std::uint64_t capture_ntp(std::uint64_t capture_us, double origin_wall_ms) noexcept {
  const std::uint64_t origin_us = saturating_cast<std::uint64_t>(origin_wall_ms * 1000.0);
  std::uint64_t w = capture_us + origin_us;
  // An unsigned sum smaller than one of its operands has wrapped, so it is pinned to the largest
  // value.
  if (w < capture_us) w = UINT64_MAX;
  // The constant is the number of seconds from 1900 to 1970, the two epochs. The mask keeps the
  // low 32 bits, so the seconds roll over as NTP's do.
  const std::uint64_t secs = (w / 1'000'000 + 2'208'988'800ull) & 0xFFFF'FFFFull;
  // The remainder is below 2^20, so the product stays below 2^52 and cannot overflow. Adding half
  // the divisor rounds to nearest: 500,000 us gives 2,147,483,648, half of 2^32. Even 999,999 us
  // stays below 2^32, so nothing carries into the seconds.
  const std::uint64_t frac = ((w % 1'000'000) * (std::uint64_t{1} << 32) + 500'000) / 1'000'000;
  return (secs << 32) + frac;
}

bool CameraPublisher::step(std::uint64_t now_us) {
  if (!slot_) return false;
  FramePixels image;
  std::uint64_t capture_us = 0;
  bool blank = false;
  auto latest = slot_->latest();
  if (latest && (!last_frame_id_ || *last_frame_id_ != latest->frame_id)) {
    // Recorded before the write, so a frame whose write fails is not tried again; the next step
    // waits for a new id. Frames replaced in the slot between two steps are not sent.
    last_frame_id_ = latest->frame_id;
    image = std::move(latest->pixels);
    capture_us = latest->capture_us;
  } else {
    // Measured from the last write attempt, failed ones included. After an attempt at 5,000,000 us
    // the first blank is due at 6,000,000. A clock that stepped back counts as no time passed
    // instead of wrapping to a huge value.
    const std::uint64_t since = now_us > last_write_us_ ? now_us - last_write_us_ : 0;
    if (since < 1'000'000) return false;
    if (!blank_) {
      // A configured size the image functions would refuse gets no blank frames.
      if (width_ == 0 || height_ == 0 || width_ > kMaxImageSide || height_ > kMaxImageSide) {
        return false;
      }
      // Every byte starts as 128, neutral chroma, and then the leading width times height luma
      // bytes become 16, video black. The frame is built once and its pixels are reused for later
      // blanks.
      std::vector<std::uint8_t> planes(i420_size(width_, height_), 128);
      std::fill_n(planes.begin(), std::size_t{width_} * height_, std::uint8_t{16});
      blank_ = FramePixels::i420(share_bytes(std::move(planes)), width_, height_);
    }
    image = *blank_;
    capture_us = now_us;
    blank = true;
  }

  // Media time must keep rising even when capture time does not. A frame captured just before a
  // blank was stamped but stored after it has an older time: with the last stamp at 5,000,000, a
  // capture at 4,999,990 goes out as 5,000,002. The second test recognises the member's initial
  // value, so the first frame keeps its own time.
  const std::uint64_t media_us =
      capture_us > last_media_us_ || last_media_us_ == 18'446'744'073'709'551'614ull
          ? capture_us
          : last_media_us_ + 2;
  last_media_us_ = media_us;
  last_write_us_ = now_us;

  bool keyframe = false;
  // Intervals are measured in capture time, not in the adjusted media time. With an interval of
  // 2,000,000 and the last keyframe at 1,000,000, the next is due from 3,000,000. Capture time
  // running backwards forces one at once, and testing that first keeps the subtraction from
  // wrapping.
  if (!last_keyframe_us_ || capture_us < *last_keyframe_us_ ||
      capture_us - *last_keyframe_us_ >= keyframe_interval_us_) {
    keyframe = true;
    last_keyframe_us_ = capture_us;
  }

  LocalVideoFrame frame{std::move(image), capture_us, capture_ntp(capture_us, origin_wall_ms_),
                        media_us, keyframe};
  const std::shared_ptr<CameraWriter> writer = track_->writer();
  // A track without a writer is turned into an error, so it takes the same counting and logging
  // path as a failed write.
  TransportStatus written = writer ? writer->write_frame(frame)
                                   : TransportStatus(err(TransportError::room("no camera writer")));
  if (written) {
    slot_->note_published(blank);
    return true;
  }
  auto counters = slot_->install_counters(std::make_shared<CaptureCounters>());
  if (written.error().kind == TransportError::Kind::Decode) {
    counters->decode_errors.fetch_add(1, std::memory_order_relaxed);
  } else {
    counters->publish_errors.fetch_add(1, std::memory_order_relaxed);
  }
  TLOG_DEBUG(kCameraLogTarget, "camera {}: publish failed: {}", label_, written.error().message());
  return false;
}

// ---- Threads ----------------------------------------------------------------------------

std::string camera_thread_name(std::string_view kind, std::string_view label) {
  constexpr std::size_t kMax = 15;
  std::string full = fmt::format("teleop-{}-{}", kind, label);
  if (full.size() <= kMax) return full;
  const std::string tag = fmt::format("{:04x}", fnv1a32(label) & 0xFFFFu);
  // Space left for the label after the kind, two dashes and the hash: 15 - 3 - 1 - 1 - 4 = 6 for
  // "cam", so "front_left_wrist" becomes "cam-front_-" plus four digits. The kind may have at most
  // 9 bytes, or this subtraction wraps.
  const std::size_t room = kMax - kind.size() - 1 - 1 - tag.size();
  std::size_t cut = std::min(room, label.size());
  // Never split a UTF-8 sequence.
  while (cut > 0 && cut < label.size() && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) {
    // A byte with top bits 10 continues a character, so the cut moves back to that character's
    // first byte and the name may come out shorter than 15 bytes.
    --cut;
  }
  return fmt::format("{}-{}-{}", kind, label.substr(0, cut), tag);
}

void camera_capture_loop(const StopFlag& stop, CaptureSource& source, CameraSlot& slot,
                         double origin_mono_s, double origin_wall_ms) {
  // The flag is looked at between reads, so a join waits for a read in progress to return.
  while (!stop->load()) {
    auto frame = source.read();
    if (frame) {
      const std::uint64_t us = session_us(frame->capture_s, origin_mono_s);
      slot.put(std::move(frame->pixels), us, session_wall_ms(us, origin_wall_ms));
      continue;
    }
    // Checked again so that a read that came back empty during shutdown is neither counted as a
    // stall nor followed by the pause.
    if (stop->load()) break;
    slot.mark_missed();
    // Keeps a source that fails at once from spinning the thread; stalls then grow by at most
    // about 20 a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void camera_publish_loop(CameraPublisher& publisher, std::uint32_t fps, const StopFlag& stop,
                         const Clock& clock) {
  // Connect refuses faster cameras; a rate above the bound would leave no time to sleep.
  const std::uint64_t f = std::clamp<std::uint32_t>(fps, 1, kMaxCameraFps);
  // At 30 fps this is 1,000,000 / 120 = 8333 us, so a new frame waits about a quarter of a frame
  // interval at most before it is picked up.
  const std::uint64_t period_us = 4 * f <= 1'000'000 ? 1'000'000 / (4 * f) : 0;
  PaceSchedule schedule(std::chrono::microseconds(period_us), PaceSchedule::Clock::now());
  while (!stop->load()) {
    // The result is not needed here, since step counts and logs its own failures. Frame stamps use
    // the session clock, while the sleeping below uses the schedule's own clock.
    publisher.step(session_us(clock.mono_s(), publisher.origin_mono_s()));
    if (auto wake = schedule.after_step(PaceSchedule::Clock::now())) {
      std::this_thread::sleep_until(*wake);
    }
  }
}

std::vector<std::thread> start_camera_threads(const std::shared_ptr<CameraBank>& bank,
                                              std::vector<std::unique_ptr<CaptureSource>> sources,
                                              std::vector<CameraPublisher> publishers,
                                              const StopFlag& stop,
                                              const std::shared_ptr<Clock>& clock) {
  std::vector<std::thread> threads;
  if (!bank || !stop || !clock) return threads;
  const double origin_mono_s = bank->origin_mono_s();
  const double origin_wall_ms = bank->origin_wall_ms();
  for (auto& source : sources) {
    if (!source) continue;
    const std::string label = source->label();
    auto slot = bank->slot(label);
    if (!slot) {
      TLOG_WARN(kCameraLogTarget,
                "camera \"{}\" is not in this robot's camera list, so it will not be sent", label);
      source.reset();
      continue;
    }
    // Done before the publish threads below are started, so a publisher's failures are added to
    // the source's counters rather than to a set of its own.
    if (auto counters = source->counters()) slot->install_counters(std::move(counters));
    std::shared_ptr<CaptureSource> owned(std::move(source));
    auto started = start_named_thread(camera_thread_name("cam", label),
                                      [owned, slot, stop, origin_mono_s, origin_wall_ms]() mutable {
                                        camera_capture_loop(stop, *owned, *slot, origin_mono_s,
                                                            origin_wall_ms);
                                        owned.reset();  // closes the device on this thread
                                      });
    // A camera whose thread cannot start goes without capture; the others are unaffected.
    if (started.ok()) threads.push_back(std::move(started).value());
  }
  for (auto& publisher : publishers) {
    std::uint32_t fps = 30;
    for (const CameraSpec& spec : bank->specs()) {
      if (spec.label == publisher.label()) {
        fps = spec.fps;
        break;
      }
    }
    // The publisher's pacing state has no lock, so from here on its thread alone may call step.
    // Other threads change the writer through the shared track.
    auto owned = std::make_shared<CameraPublisher>(std::move(publisher));
    auto started = start_named_thread(
        camera_thread_name("pub", owned->label()),
        [owned, fps, stop, clock] { camera_publish_loop(*owned, fps, stop, *clock); });
    // A camera whose thread cannot start goes without publishing; the others are unaffected.
    if (started.ok()) threads.push_back(std::move(started).value());
  }
  return threads;
}

}  // namespace teleop
