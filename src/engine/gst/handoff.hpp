// Data the adapter hands to GLib for its callbacks, with the hand-off made visible to
// ThreadSanitizer. Private to the adapter.
//
// GLib orders what it passes between threads (a signal handler's data is set before the
// handler can run on a streaming thread; a closure, probe or promise is freed only after
// its last call has returned) with futex-based locks and atomic reference counts inside
// GLib itself. GLib is not built with ThreadSanitizer, so those orderings are invisible to
// it, and the adapter's own accesses on either side of them look like races. Each box the
// adapter gives GLib is therefore marked where it is handed over (made, or a callback
// returns) and where it is taken over (a callback starts, or GLib frees it). Outside
// ThreadSanitizer builds the marks are empty.
#pragma once

#include <glib.h>

#include <utility>

#if defined(__SANITIZE_THREAD__)
#define TELEOP_ENGINE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TELEOP_ENGINE_TSAN 1
#endif
#endif

#if defined(TELEOP_ENGINE_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace teleop::engine::gst {

// What this thread did before is ordered before whatever a later taken_over(p) does.
inline void handed_over(const void* p) noexcept {
#if defined(TELEOP_ENGINE_TSAN)
  __tsan_release(const_cast<void*>(p));
#else
  (void)p;
#endif
}

inline void taken_over(const void* p) noexcept {
#if defined(TELEOP_ENGINE_TSAN)
  __tsan_acquire(const_cast<void*>(p));
#else
  (void)p;
#endif
}

// A value boxed for GLib as callback data: made with box(), read in a callback with copy(),
// freed by GLib through free() (a GDestroyNotify) or free_closure() (a GClosureNotify).
template <class T>
struct Boxed {
  static gpointer box(T value) {
    auto* p = new T(std::move(value));
    handed_over(p);
    return p;
  }
  static T copy(gpointer data) {
    taken_over(data);
    T value = *static_cast<const T*>(data);
    handed_over(data);
    return value;
  }
  static void free(gpointer data) {
    taken_over(data);
    delete static_cast<T*>(data);
  }
  static void free_closure(gpointer data, GClosure*) { free(data); }
};

}  // namespace teleop::engine::gst
