// What the shared library exports: its dynamic symbol table read from the file, and the
// audio ring's entry points found and driven through dlopen the way a host reaches them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/export/elf_exports.hpp"

namespace {

// Holds the library to its public surface in two ways: by reading the symbol table from the file,
// where an unexpected name shows up too, and by calling through loaded pointers. This list serves
// the first test twice: its names are permitted beside the four prefixes, and each must be
// present. The second test spells the names out again, so a renamed entry point has to change in
// both places. There the ring is created, filled, drained and destroyed, in that order, before the
// library is closed.
const std::vector<std::string> kAudioRing = {"zntr_audio_buffer_create", "zntr_audio_buffer_push",
                                             "zntr_audio_buffer_pop", "zntr_audio_buffer_available",
                                             "zntr_audio_buffer_destroy"};

TEST(ExportedSymbols, OnlyTheInterfacesAndTheWholeAudioRing) {
  std::string error;
  const auto names = teleop::testing::exported_names(TELEOP_SHARED_LIBRARY, error);
  // A failed read can hand back an empty or partial set, which the loop below would pass over
  // without complaint.
  ASSERT_TRUE(error.empty()) << error;
  const std::vector<std::string_view> prefixes = {"teleop_", "zentrova_teleop_ffi_",
                                                  "ffi_zentrova_teleop_", "TELEOP_META_"};
  const std::set<std::string> ring(kAudioRing.begin(), kAudioRing.end());
  for (const auto& name : names) {
    bool interface = ring.count(name) != 0;
    // rfind with position 0 matches only at the start, so a prefix in the middle of a name does
    // not count.
    for (const auto p : prefixes) interface = interface || name.rfind(p, 0) == 0;
    EXPECT_TRUE(interface) << name << " is exported";
  }
  for (const auto& fn : kAudioRing) EXPECT_EQ(names.count(fn), 1u) << fn << " is not exported";
  // The engine's helper next to them stays inside.
  EXPECT_EQ(names.count("zntr_audio_buffer_capacity"), 0u);
  EXPECT_EQ(names.count("teleop_abi_version"), 1u);
}

TEST(ExportedSymbols, TheAudioRingRunsThroughTheLoadedLibrary) {
  void* lib = ::dlopen(TELEOP_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  struct Ring;
  auto* create = reinterpret_cast<Ring* (*)(std::uint32_t, std::uint32_t, std::uint32_t)>(
      ::dlsym(lib, "zntr_audio_buffer_create"));
  auto* push = reinterpret_cast<void (*)(Ring*, const std::int16_t*, std::uint32_t)>(
      ::dlsym(lib, "zntr_audio_buffer_push"));
  auto* pop = reinterpret_cast<bool (*)(Ring*, std::int16_t*, std::uint32_t)>(
      ::dlsym(lib, "zntr_audio_buffer_pop"));
  auto* available =
      reinterpret_cast<std::uint32_t (*)(const Ring*)>(::dlsym(lib, "zntr_audio_buffer_available"));
  auto* destroy = reinterpret_cast<void (*)(Ring*)>(::dlsym(lib, "zntr_audio_buffer_destroy"));
  ASSERT_TRUE(create && push && pop && available && destroy);

  // 44.1 kHz mono for one second: 44100 samples, so 44100 fit without a skip.
  Ring* ring = create(44100, 1, 1000);
  ASSERT_NE(ring, nullptr);
  std::vector<std::int16_t> in(44100);
  // The modulus keeps each sample within int16: sample 30000 is 0 again and the last, 44099, is
  // 14099.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>(i % 30000);
  push(ring, in.data(), static_cast<std::uint32_t>(in.size()));
  EXPECT_EQ(available(ring), 44100u);
  std::vector<std::int16_t> out(in.size());
  EXPECT_TRUE(pop(ring, out.data(), static_cast<std::uint32_t>(out.size())));
  EXPECT_EQ(out, in);
  // The pop above took all 44100 samples, so even one more is refused.
  EXPECT_FALSE(pop(ring, out.data(), 1));
  destroy(ring);
  ::dlclose(lib);
}

}  // namespace
