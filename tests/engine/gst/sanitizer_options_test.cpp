#include "support/engine_leak_suppressions.hpp"

// Leak reports the engine's test programs do not count (the header says which and why).
extern "C" const char* __lsan_default_suppressions() {
  return teleop::testing::kEngineLeakSuppressions;
}

// Under ThreadSanitizer, the suppressions for the engine's uninstrumented libraries (GLib,
// libnice, GStreamer and its plugins; see the file for why each is there). Options given in
// TSAN_OPTIONS come after these and add to them.
extern "C" const char* __tsan_default_options() { return "suppressions=" TELEOP_TSAN_SUPPRESSIONS; }
