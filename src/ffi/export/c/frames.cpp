// The C interface's frame functions and the loopback reset: no handle record, any thread.
#include <memory>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "ffi/export/c/cabi.hpp"
#include "ffi/export/c/gen_convert.hpp"
#include "ffi/frames.hpp"
#include "ffi/records.hpp"
#include "teleop/teleop.h"
#include "teleop/transport/loopback.hpp"

namespace {

// A borrowed frame's release token: one reference to the frame's bytes.
struct FrameToken {
  // The view's data pointer points into these bytes, so this reference must live until release,
  // even if the slot has moved on to a newer frame.
  teleop::SharedBytes bytes;
};

// Stricter than in_text: replacing invalid bytes with U+FFFD could turn two different labels into
// the same one.
bool utf8_label(const char* label) {
  return label && teleop::is_valid_utf8(std::string_view(label));
}

}  // namespace

extern "C" {

// On success the host must hand the view to teleop_frame_release. On failure *out is left
// untouched.
TELEOP_API bool teleop_frame_acquire(uint64_t frame_handle, const char* label, CFrameView* out) {
  if (!out || !utf8_label(label)) return false;
  return teleop::cabi::contained(false, [&] {
    // The registry lock is released before the slot's is taken.
    const auto slot = teleop::lookup_frame_slot(frame_handle);
    if (!slot) return false;
    auto frame = slot->get(std::string_view(label));
    if (!frame || !frame->bytes) return false;
    auto token = std::make_unique<FrameToken>(FrameToken{frame->bytes});
    // The view is filled through the token's own reference. The member after the height is the
    // width for I420, so 640 for a 640-pixel-wide frame, and 0 for other formats. Initialisers run
    // in order, so token.release() gives up ownership only after everything else has been read.
    const auto& bytes = *token->bytes;
    *out = CFrameView{bytes.data(),
                      bytes.size(),
                      frame->width,
                      frame->height,
                      frame->format == teleop::kSlotFormatI420 ? frame->width : 0u,
                      frame->format,
                      frame->t_capture_us,
                      frame->frame_id,
                      token.release()};
    return true;
  });
}

// Release a view once; its data pointer is invalid afterwards. A view with a null token is
// ignored.
TELEOP_API void teleop_frame_release(CFrameView* view) {
  if (!view || !view->token) return;
  teleop::cabi::contained_void([&] { delete static_cast<FrameToken*>(view->token); });
}

TELEOP_API bool teleop_follower_push_frame(uint64_t frame_handle, const char* label,
                                           const uint8_t* data, size_t len, uint32_t width,
                                           uint32_t height, uint32_t format,
                                           uint64_t captured_us_ago) {
  if (!data || len == 0 || !utf8_label(label)) return false;
  return teleop::cabi::contained(false, [&] {
    const auto target = teleop::lookup_push_target(frame_handle);
    if (!target) return false;
    // The label is copied into a string here. True means that a target was found and this call did
    // not throw.
    teleop::push_frame_path(*target, std::string(label), data, len, width, height,
                            teleop::cabi::pixel_format_from_c(format), captured_us_ago);
    return true;
  });
}

// With no result to return, a failure is only logged. NULL is passed on as empty text.
TELEOP_API void teleop_reset_loopback(const char* meeting_id) {
  teleop::cabi::contained_void([&] { teleop::reset_loopback(teleop::cabi::in_text(meeting_id)); });
}

}  // extern "C"
