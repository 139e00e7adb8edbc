/*
 * Connects a host to camera frames in both directions through two process-wide maps keyed by the
 * frame handle. For borrowing, a refresh builds a complete set of entries from the follower's
 * cameras or a leader observation and swaps it into the handle's slot, where readers copy entries
 * that share the pixel bytes. For pushing, raw host pixels are checked or converted, stamped in
 * session time and stored in the attached cameras. Lookups return shared pointers, so a registry
 * lock is released before the slot or arm found through it is used.
 */
#include "ffi/frames.hpp"

#include <atomic>
#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/numeric.hpp"
#include "media/image.hpp"

namespace teleop {
namespace {

constexpr std::string_view kFramesLogTarget = "zentrova_teleop_ffi::frames";

// Starts at 1, so the first handles given out are 1, 2, 3 and 0 is not among them.
std::atomic<std::uint64_t> g_next_frame_handle{1};

using FrameSlots = std::map<std::uint64_t, std::shared_ptr<FrameSlot>>;
// Allocated once and not deleted, so threads still running while the process exits find a live
// registry instead of a destroyed static.
Guarded<FrameSlots>& frame_registry() {
  // Lives for the whole process.
  static auto* r = new Guarded<FrameSlots>("frame registry poisoned");
  return *r;
}

using PushTargets = std::map<std::uint64_t, std::shared_ptr<HostArmState>>;
// Keyed by a handle the caller supplies; this map draws no ids of its own.
Guarded<PushTargets>& push_registry() {
  static auto* r = new Guarded<PushTargets>("push registry poisoned");
  return *r;
}

}  // namespace

SlotFrame slot_frame_from_pixels(const FramePixels& pixels, std::uint64_t t_capture_us,
                                 std::uint32_t frame_id) {
  SlotFrame f;
  f.bytes = pixels.data;
  f.t_capture_us = t_capture_us;
  f.frame_id = frame_id;
  if (pixels.is_i420()) {
    f.format = kSlotFormatI420;
    f.width = pixels.width;
    f.height = pixels.height;
  } else {
    f.format = kSlotFormatJpeg;
    // Only the header's size is wanted here; a parse failure is not reported and leaves the zero
    // defaults in place.
    auto info = jpeg_info(pixels);
    if (info.ok()) {
      f.width = info->first;
      f.height = info->second;
    }
  }
  return f;
}

void FrameSlot::replace(SlotFrames frames) {
  // Dropping the last reference to a frame can free a large buffer. Declared before the locked
  // call, this map outlives it, so readers wait only for a swap.
  SlotFrames old;  // released outside the lock
  (void)frames_.with([&](SlotFrames& held) { old = std::exchange(held, std::move(frames)); });
}

// The inner optional says whether the label exists and the outer result whether the guarded map
// could be read; value_or folds both failures into one empty answer.
std::optional<SlotFrame> FrameSlot::get(std::string_view label) const {
  return frames_
      .with([&](const SlotFrames& held) -> std::optional<SlotFrame> {
        auto it = held.find(label);
        if (it == held.end()) return std::nullopt;
        // The copy holds its own reference to the bytes, so a borrowed frame stays valid after a
        // later replace() drops the entry.
        return it->second;
      })
      .value_or(std::nullopt);
}

SlotFrames FrameSlot::all() const {
  return frames_.with([](const SlotFrames& held) { return held; }).value_or(SlotFrames{});
}

std::uint64_t register_frame_slot(std::shared_ptr<FrameSlot> slot) {
  // Relaxed order is enough because only uniqueness matters for the counter; the registry lock is
  // what publishes the slot to other threads.
  const std::uint64_t id = g_next_frame_handle.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<FrameSlot> replaced;
  (void)frame_registry().with(
      [&](FrameSlots& slots) { replaced = std::exchange(slots[id], std::move(slot)); });
  return id;
}

void unregister_frame_slot(std::uint64_t frame_handle) {
  std::shared_ptr<FrameSlot> dropped;  // released outside the lock
  (void)frame_registry().with([&](FrameSlots& slots) {
    // An unknown or already removed handle is a no-op, so unregistering twice does no harm.
    auto it = slots.find(frame_handle);
    if (it == slots.end()) return;
    dropped = std::move(it->second);
    slots.erase(it);
  });
}

// The caller shares ownership, so the slot survives an unregister that happens while it is in use.
// Null means no such handle.
std::shared_ptr<FrameSlot> lookup_frame_slot(std::uint64_t frame_handle) {
  return frame_registry()
      .with([&](const FrameSlots& slots) {
        auto it = slots.find(frame_handle);
        return it == slots.end() ? nullptr : it->second;
      })
      .value_or(nullptr);
}

void register_push_target(std::uint64_t frame_handle, std::shared_ptr<HostArmState> arm) {
  std::shared_ptr<HostArmState> replaced;
  (void)push_registry().with([&](PushTargets& targets) {
    // Registering a handle again swaps the arm; the previous one is released after the lock, since
    // its destructor may run arbitrary cleanup.
    replaced = std::exchange(targets[frame_handle], std::move(arm));
  });
}

void unregister_push_target(std::uint64_t frame_handle) {
  std::shared_ptr<HostArmState> dropped;  // released outside the lock
  (void)push_registry().with([&](PushTargets& targets) {
    auto it = targets.find(frame_handle);
    if (it == targets.end()) return;
    dropped = std::move(it->second);
    targets.erase(it);
  });
}

std::shared_ptr<HostArmState> lookup_push_target(std::uint64_t frame_handle) {
  return push_registry()
      .with([&](const PushTargets& targets) {
        auto it = targets.find(frame_handle);
        return it == targets.end() ? nullptr : it->second;
      })
      .value_or(nullptr);
}

// ---------------------------------------------------------------------------
// HostArmState and the pushed-frame path

HostArmState::HostArmState(std::shared_ptr<ArmCallbacks> driver, std::shared_ptr<HostClock> clock,
                           bool torque_control, std::uint64_t handle_id)
    : driver_(std::move(driver)),
      clock_(std::move(clock)),
      torque_control_(torque_control),
      handle_id_(handle_id) {}

void HostArmState::note_host_failure(std::string text) {
  (void)host_failure_.with([&](std::optional<std::string>& slot) {
    // A later failure is ignored while an earlier one waits to be taken, since the first is
    // usually the cause.
    if (!slot) slot = std::move(text);
  });
  // Set after the text is written: the release store pairs with the acquire loads, making the text
  // visible to a thread that sees the flag.
  host_failed_.store(true, std::memory_order_release);
}

std::optional<std::string> HostArmState::take_host_failure() {
  // The usual case, no failure, costs one atomic load and no lock.
  if (!host_failed_.load(std::memory_order_acquire)) return std::nullopt;
  auto taken = host_failure_.with(
      [](std::optional<std::string>& slot) { return std::exchange(slot, std::nullopt); });
  host_failed_.store(false, std::memory_order_release);
  return taken.ok() ? std::move(*taken) : std::nullopt;
}

void HostArmState::attach(FollowerCameras& cameras, double origin_mono_s, double origin_wall_ms) {
  (void)attachment_.with([&](Attachment& a) {
    // Epoch and cameras change under one lock, so no reader finds cameras attached without an
    // epoch.
    a.epoch = std::make_pair(origin_mono_s, origin_wall_ms);
    a.cameras = &cameras;
  });
}

void HostArmState::detach() {
  (void)attachment_.with([](Attachment& a) { a.cameras = nullptr; });
}

bool HostArmState::attached() const {
  return attachment_.with([](const Attachment& a) { return a.cameras != nullptr; }).value_or(false);
}

bool HostArmState::push(const std::string& label, FramePixels pixels, std::uint64_t capture_us) {
  // Held across the store so detach() cannot let the cameras go from under a push;
  // the store itself takes only the camera's slot lock.
  return attachment_
      .with([&](const Attachment& a) {
        // The null test comes first, so without a session the pixels are not even moved from.
        return a.cameras && a.cameras->push_frame(label, std::move(pixels), capture_us);
      })
      .value_or(false);
}

std::optional<std::pair<double, double>> HostArmState::epoch() const {
  return attachment_.with([](const Attachment& a) { return a.epoch; }).value_or(std::nullopt);
}

std::uint64_t HostArmState::now_capture_us() const {
  // The epoch is copied out first, so the clock is read with the attachment lock released.
  const auto e = epoch();
  if (!e) return 0;
  return session_us(clock_->mono_s(), e->first);
}

void push_frame_path(HostArmState& arm, const std::string& label, const std::uint8_t* data,
                     std::size_t len, std::uint32_t width, std::uint32_t height, PixelFormat format,
                     std::uint64_t captured_us_ago) {
  // This early test only saves a useless conversion. The session may still end afterwards, so
  // push() checks again under the lock.
  if (!arm.attached()) return;  // no session yet: dropped without a trace
  // A null pointer counts as an empty buffer whatever length came with it: I420 then fails the
  // size test and JPEG stores no bytes.
  if (!data) len = 0;
  FramePixels pixels;
  switch (format) {
    case PixelFormat::Rgb:
    case PixelFormat::Bgr: {
      auto converted = rgb_to_i420(data, len, width, height, format == PixelFormat::Bgr);
      if (!converted.ok()) {
        TLOG_DEBUG(kFramesLogTarget, "camera {}: {}", label, converted.error().message());
        return;
      }
      const std::uint32_t w = converted->width;
      const std::uint32_t h = converted->height;
      pixels = FramePixels::i420(share_bytes(std::move(converted->data)), w, h);
      break;
    }
    case PixelFormat::I420: {
      // Borrowers read width x height planes from these bytes: a short buffer is
      // refused here rather than read past its end later.
      const std::uint64_t need = i420_size(width, height);
      // A 640 x 480 frame needs 307200 luma bytes plus two chroma planes of 76800, 460800 in all.
      // A longer buffer is accepted.
      if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide ||
          len < need) {
        TLOG_DEBUG(kFramesLogTarget, "camera {}: {}", label, kI420TooShort);
        return;
      }
      // Copies just the needed bytes and ignores any tail; the host may reuse its buffer once the
      // call returns.
      pixels = FramePixels::i420(share_bytes(std::vector<std::uint8_t>(data, data + need)), width,
                                 height);
      break;
    }
    case PixelFormat::Jpeg:
    // A format value outside the enum is handled as JPEG. The bytes are not inspected here.
    default:
      pixels = FramePixels::jpeg(share_bytes(data ? std::vector<std::uint8_t>(data, data + len)
                                                  : std::vector<std::uint8_t>{}));
      break;
  }
  std::uint64_t capture_us = 0;
  if (auto e = arm.epoch()) {
    const std::uint64_t age = session_us(arm.clock()->mono_s(), e->first);
    // Clamped because unsigned subtraction would wrap. With the session 5000000 us old, a frame
    // captured 200000 us ago is stamped 4800000, and one captured 6000000 us ago is stamped 0.
    capture_us = captured_us_ago > age ? 0 : age - captured_us_ago;
  }
  (void)arm.push(label, std::move(pixels), capture_us);
}

// ---------------------------------------------------------------------------
// Refreshes

void update_follower_frame_slot(FrameSlot& slot, const FollowerCameras& cameras) {
  // Built completely, JPEG headers included, before the slot's lock is taken, so readers see
  // either the old set or the new one.
  SlotFrames frames;
  for (auto& f : cameras.newest()) {
    frames.emplace(std::move(f.label), slot_frame_from_pixels(f.pixels, f.capture_us, f.frame_id));
  }
  slot.replace(std::move(frames));
}

void update_leader_frame_slot(FrameSlot& slot, const LeaderObservation& view) {
  // One capture time serves every image of the observation; 0 stands in when it has none.
  const std::uint64_t t = view.view.t_capture_us.value_or(0);
  SlotFrames frames;
  for (const auto& [label, pixels] : view.images) {
    std::uint32_t id = 0;
    // An image whose label has no entry in the view's frames keeps id 0 and is still offered.
    if (auto it = view.view.frames.find(label); it != view.view.frames.end()) id = it->second;
    frames.emplace(label, slot_frame_from_pixels(pixels, t, id));
  }
  slot.replace(std::move(frames));
}

SyncedObservation synced_observation_from_row(const LeaderObservation& view) {
  SyncedObservation o;
  o.joints = view.view.joints;
  // The record carries labels only; the pixels themselves are reached through a slot filled from
  // the same view.
  for (const auto& [label, pixels] : view.images) o.images.push_back(label);
  o.observation_id = view.view.observation_id;
  o.t_capture_us = view.view.t_capture_us;
  o.capture_ts_ms = view.view.capture_ts_ms;
  o.interpolated_ms = view.view.interpolated_ms;
  o.bracketed = view.view.bracketed;
  o.exact = view.view.exact;
  o.skew_ms = view.view.skew_ms;
  o.missing = view.view.missing;
  return o;
}

}  // namespace teleop
