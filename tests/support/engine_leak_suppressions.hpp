// The leak reports the programs that run the media engine do not count, in LeakSanitizer's
// suppression format: the engine's own test programs take them as their default
// suppressions, and the run program started by the room tests through LSAN_OPTIONS.
//
// GLib and GStreamer allocate process-wide caches (type system, quarks, element registry,
// the nice agent's static tables) at load and first use and never free them. Only those
// libraries' own allocations are named; AddressSanitizer and LeakSanitizer stay on for
// everything else.
//
// libcrypto: now and then a run ends with one set of OpenSSL objects reported (about 35 kB in
// 134 allocations, allocated by CRYPTO_zalloc) whose owner cannot be seen, since libcrypto has
// no frame pointers and with full unwinding the report never appears. In these programs
// OpenSSL is used by the engine's DTLS (GStreamer) and for random ids; the project's own
// OpenSSL work (TLS, hashing, encryption) keeps its leak checks in the core, room and REST
// test programs.
//
// vasprintf: about one run in 30 under load ends with a string of a few bytes made by libc's
// vasprintf and no owner beyond it (the next frame is garbage: GLib's g_strdup_printf, which
// calls it, has no frame pointers), the name of a GLib or GStreamer object whose other
// allocations the lines above already pass over. The project's code makes no string with
// vasprintf.
#pragma once

namespace teleop::testing {

inline constexpr const char* kEngineLeakSuppressions =
    "leak:libglib-2.0.so\n"
    "leak:libgobject-2.0.so\n"
    "leak:libgstreamer-1.0.so\n"
    "leak:libnice.so\n"
    "leak:libcrypto.so\n"
    "leak:__vasprintf_internal\n";

}  // namespace teleop::testing
