// What the shared library exports: its dynamic symbol table read from the file, and the
// audio ring's entry points found and driven through dlopen the way a host reaches them.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The names of the functions and objects the library defines and exports.
std::set<std::string> exported_names(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  std::set<std::string> names;
  Elf64_Ehdr eh;
  if (file.size() < sizeof eh) {
    error = "not an ELF file";
    return names;
  }
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) ||
      eh.e_shoff + std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > file.size()) {
    error = "not a 64-bit ELF file with section headers";
    return names;
  }
  auto section = [&](std::size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sym = section(i);
    if (sym.sh_type != SHT_DYNSYM || sym.sh_link >= eh.e_shnum) continue;
    const Elf64_Shdr str = section(sym.sh_link);
    if (sym.sh_offset + sym.sh_size > file.size() || str.sh_offset + str.sh_size > file.size()) {
      error = "a symbol section runs past the file";
      return names;
    }
    for (std::uint64_t at = 0; at + sizeof(Elf64_Sym) <= sym.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym s;
      std::memcpy(&s, file.data() + sym.sh_offset + at, sizeof s);
      const int bind = ELF64_ST_BIND(s.st_info);
      const int type = ELF64_ST_TYPE(s.st_info);
      if (s.st_shndx == SHN_UNDEF || s.st_name >= str.sh_size) continue;  // imported
      if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
      if (type != STT_FUNC && type != STT_OBJECT) continue;
      const char* name = file.data() + str.sh_offset + s.st_name;
      names.emplace(name, strnlen(name, str.sh_size - s.st_name));
    }
  }
  if (names.empty()) error = "no dynamic symbols";
  return names;
}

const std::vector<std::string> kAudioRing = {"zntr_audio_buffer_create", "zntr_audio_buffer_push",
                                             "zntr_audio_buffer_pop", "zntr_audio_buffer_available",
                                             "zntr_audio_buffer_destroy"};

TEST(ExportedSymbols, OnlyTheInterfacesAndTheWholeAudioRing) {
  std::string error;
  const auto names = exported_names(TELEOP_SHARED_LIBRARY, error);
  ASSERT_TRUE(error.empty()) << error;
  const std::vector<std::string_view> prefixes = {"teleop_", "zentrova_teleop_ffi_",
                                                  "ffi_zentrova_teleop_", "TELEOP_META_"};
  const std::set<std::string> ring(kAudioRing.begin(), kAudioRing.end());
  for (const auto& name : names) {
    bool interface = ring.count(name) != 0;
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
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>(i % 30000);
  push(ring, in.data(), static_cast<std::uint32_t>(in.size()));
  EXPECT_EQ(available(ring), 44100u);
  std::vector<std::int16_t> out(in.size());
  EXPECT_TRUE(pop(ring, out.data(), static_cast<std::uint32_t>(out.size())));
  EXPECT_EQ(out, in);
  EXPECT_FALSE(pop(ring, out.data(), 1));
  destroy(ring);
  ::dlclose(lib);
}

}  // namespace
