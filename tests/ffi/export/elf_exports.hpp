// The functions and objects a shared library exports, read from its file.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace teleop::testing {

// The names of the functions and objects the library defines and exports. Only the ELF
// header, the section table and the dynamic symbols with their names are read.
inline std::set<std::string> exported_names(const std::string& path, std::string& error) {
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

}  // namespace teleop::testing
