// Leak reports the engine tests do not count: GLib and GStreamer allocate process-wide
// caches (type system, quarks, element registry, the nice agent's static tables) at load
// and first use and never free them. Only those libraries' own allocations are named here;
// AddressSanitizer and LeakSanitizer stay on for everything else.
//
// libcrypto too, in these programs only: now and then a run ends with one set of OpenSSL
// objects reported (about 35 kB in 134 allocations, allocated by CRYPTO_zalloc) whose owner
// cannot be seen, since libcrypto has no frame pointers and with full unwinding the report
// never appears. In these programs OpenSSL is used by the engine's DTLS (GStreamer) and for
// random ids; the project's own OpenSSL work (TLS, hashing, encryption) keeps its leak
// checks in the core, room and REST test programs.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libnice.so\n"
         "leak:libcrypto.so\n";
}

// Under ThreadSanitizer, the suppressions for the engine's uninstrumented libraries (GLib,
// libnice, GStreamer and its plugins; see the file for why each is there). Options given in
// TSAN_OPTIONS come after these and add to them.
extern "C" const char* __tsan_default_options() { return "suppressions=" TELEOP_TSAN_SUPPRESSIONS; }
