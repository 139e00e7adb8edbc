// What the shared library exports: its dynamic symbol table read from the file, and the
// audio ring's entry points found and driven through dlopen the way a host reaches them.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The names of the functions and objects the library defines and exports. Only the ELF
// header, the section table and the dynamic symbols with their names are read.
std::set<std::string> exported_names(const std::string& path, std::string& error) {
  std::set<std::string> names;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto size = in ? static_cast<std::uint64_t>(in.tellg()) : 0;
  auto read_at = [&](std::uint64_t offset, std::uint64_t length, void* to) {
    if (offset > size || length > size - offset) return false;
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in.read(static_cast<char*>(to), static_cast<std::streamsize>(length)));
  };
  Elf64_Ehdr eh;
  if (!read_at(0, sizeof eh, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr)) {
    error = "not a 64-bit ELF file";
    return names;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!read_at(eh.e_shoff, sections.size() * sizeof(Elf64_Shdr), sections.data())) {
    error = "the section table runs past the file";
    return names;
  }
  for (const Elf64_Shdr& sym : sections) {
    if (sym.sh_type != SHT_DYNSYM || sym.sh_link >= sections.size()) continue;
    const Elf64_Shdr& str = sections[sym.sh_link];
    std::vector<Elf64_Sym> symbols(sym.sh_size / sizeof(Elf64_Sym));
    std::string text(str.sh_size, '\0');
    if (!read_at(sym.sh_offset, symbols.size() * sizeof(Elf64_Sym), symbols.data()) ||
        !read_at(str.sh_offset, text.size(), text.data())) {
      error = "a symbol section runs past the file";
      return names;
    }
    for (const Elf64_Sym& s : symbols) {
      const int bind = ELF64_ST_BIND(s.st_info);
      const int type = ELF64_ST_TYPE(s.st_info);
      if (s.st_shndx == SHN_UNDEF || s.st_name >= text.size()) continue;  // imported
      if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
      if (type != STT_FUNC && type != STT_OBJECT) continue;
      names.emplace(text.c_str() + s.st_name);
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
