// A minimal reader of 64-bit little-endian ELF objects, for the tests that
// examine the built shared library as a file.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva::abi_test {

// Holds the whole file as bytes and reads headers and tables in place by offset; callers check
// valid() first, because header(), shdr() and the scans read the file header and section table at
// the offsets that valid() checks.
class Elf {
 public:
  explicit Elf(std::vector<char> bytes) : b_(std::move(bytes)) {}

  bool valid() const {
    // Anything shorter than a file header is rejected before a header field is read, including the
    // empty object that read_elf returns for a file it cannot read.
    if (b_.size() < sizeof(Elf64_Ehdr)) return false;
    const auto* eh = header();
    return std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
           eh->e_ident[EI_DATA] == ELFDATA2LSB && eh->e_shentsize == sizeof(Elf64_Shdr) &&
           eh->e_shoff + std::uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr) <= b_.size() && eh->e_shstrndx < eh->e_shnum;
  }

  // A linear scan of the section headers that returns the first section with that name, or nullptr
  // when none has it.
  const Elf64_Shdr* section(std::string_view name) const {
    for (std::size_t i = 0; i < header()->e_shnum; ++i)
      if (section_name(shdr(i)) == name) return &shdr(i);
    return nullptr;
  }
  std::vector<const Elf64_Shdr*> sections_of_type(std::uint32_t type) const {
    std::vector<const Elf64_Shdr*> out;
    for (std::size_t i = 0; i < header()->e_shnum; ++i)
      if (shdr(i).sh_type == type) out.push_back(&shdr(i));
    return out;
  }
  // Section i's header starts at e_shoff + i * 64 bytes, so with e_shoff 0x1000, section 3's
  // header is at 0x10c0.
  const Elf64_Shdr& shdr(std::size_t i) const {
    return *reinterpret_cast<const Elf64_Shdr*>(b_.data() + header()->e_shoff + i * sizeof(Elf64_Shdr));
  }
  template <class T>
  std::vector<T> table(const Elf64_Shdr& s) const {
    std::vector<T> out;
    // A SHT_NOBITS section has no bytes in the file, and a section that runs past the end of the
    // file also yields an empty table.
    if (s.sh_type == SHT_NOBITS || s.sh_offset + s.sh_size > b_.size()) return out;
    // Trailing bytes short of a whole T are dropped: an sh_size of 100 with 24-byte Elf64_Sym
    // entries gives 4 entries. memcpy copies into a typed vector, so no alignment of the file
    // bytes is needed.
    out.resize(s.sh_size / sizeof(T));
    std::memcpy(out.data(), b_.data() + s.sh_offset, out.size() * sizeof(T));
    return out;
  }
  std::string_view string_at(const Elf64_Shdr& strtab, std::uint64_t offset) const {
    // An offset outside the file gives an empty view, and the length stops at the first NUL or at
    // the end of the file.
    if (strtab.sh_offset + offset >= b_.size()) return {};
    const char* p = b_.data() + strtab.sh_offset + offset;
    return std::string_view(p, strnlen(p, b_.size() - (strtab.sh_offset + offset)));
  }

  // The functions an initialiser-array section points at, named.
  void entries(const Elf64_Shdr& array, std::vector<std::string>& out) const {
    const std::vector<std::uint64_t> slots = table<std::uint64_t>(array);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // Slots are 8 bytes each, so slot i's virtual address is what a relocation's r_offset names
      // when it fills that slot.
      const std::uint64_t slot_addr = array.sh_addr + i * 8;
      std::uint64_t target = slots[i];
      // In a position-independent object the slot is filled by a relocation.
      if (auto relocated = relocation_target(slot_addr)) target = *relocated;
      // .ctors holds -1 and 0 as markers around its entries.
      if (target == 0 || target == ~std::uint64_t{0}) continue;
      out.push_back(symbol_at(target));
    }
  }

  // A defined dynamic symbol: what the shared object exports.
  struct Symbol {
    std::string name;
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    unsigned type = 0;  // STT_FUNC, STT_OBJECT, ...
  };
  // Skips undefined and nameless entries, and any dynamic symbol table whose sh_link does not name
  // a section; names come from the string table that sh_link points at.
  std::vector<Symbol> exported_symbols() const {
    std::vector<Symbol> out;
    for (const Elf64_Shdr* st : sections_of_type(SHT_DYNSYM)) {
      if (st->sh_link >= header()->e_shnum) continue;
      for (const Elf64_Sym& s : table<Elf64_Sym>(*st)) {
        if (s.st_shndx == SHN_UNDEF || s.st_name == 0) continue;
        out.push_back(Symbol{std::string(string_at(shdr(st->sh_link), s.st_name)), s.st_value, s.st_size,
                             static_cast<unsigned>(ELF64_ST_TYPE(s.st_info))});
      }
    }
    return out;
  }
  // The file bytes at a virtual address, if a section holding file data covers them.
  std::optional<std::string_view> bytes_at(std::uint64_t addr, std::uint64_t size) const {
    for (std::size_t i = 0; i < header()->e_shnum; ++i) {
      const Elf64_Shdr& s = shdr(i);
      if (s.sh_type == SHT_NOBITS || s.sh_addr == 0) continue;
      if (addr < s.sh_addr || addr + size > s.sh_addr + s.sh_size) continue;
      const std::uint64_t off = s.sh_offset + (addr - s.sh_addr);
      // The range is covered but the file is cut short, so later sections are not tried.
      if (off + size > b_.size()) return std::nullopt;
      return std::string_view(b_.data() + off, size);
    }
    return std::nullopt;
  }

 private:
  const Elf64_Ehdr* header() const { return reinterpret_cast<const Elf64_Ehdr*>(b_.data()); }
  std::string_view section_name(const Elf64_Shdr& s) const { return string_at(shdr(header()->e_shstrndx), s.sh_name); }

  // Reads only RELA sections. R_X86_64_RELATIVE gives the addend itself, and R_X86_64_64 gives the
  // symbol's value plus the addend; any other type at this address is passed over, and the search
  // goes on.
  std::optional<std::uint64_t> relocation_target(std::uint64_t addr) const {
    for (const Elf64_Shdr* rs : sections_of_type(SHT_RELA)) {
      for (const Elf64_Rela& r : table<Elf64_Rela>(*rs)) {
        if (r.r_offset != addr) continue;
        const std::uint32_t type = ELF64_R_TYPE(r.r_info);
        if (type == R_X86_64_RELATIVE) return static_cast<std::uint64_t>(r.r_addend);
        if (type == R_X86_64_64 && rs->sh_link < header()->e_shnum) {
          const auto syms = table<Elf64_Sym>(shdr(rs->sh_link));
          const std::uint64_t k = ELF64_R_SYM(r.r_info);
          if (k < syms.size()) return syms[k].st_value + static_cast<std::uint64_t>(r.r_addend);
        }
      }
    }
    return std::nullopt;
  }

  // Prefers the full symbol table over the dynamic one and matches only function symbols at
  // exactly addr; with no match it returns "?" and the decimal address, for example "?4096".
  std::string symbol_at(std::uint64_t addr) const {
    for (std::uint32_t type : {std::uint32_t{SHT_SYMTAB}, std::uint32_t{SHT_DYNSYM}}) {
      for (const Elf64_Shdr* st : sections_of_type(type)) {
        if (st->sh_link >= header()->e_shnum) continue;
        for (const Elf64_Sym& s : table<Elf64_Sym>(*st)) {
          if (s.st_value == addr && ELF64_ST_TYPE(s.st_info) == STT_FUNC) {
            return std::string(string_at(shdr(st->sh_link), s.st_name));
          }
        }
      }
    }
    return "?" + std::to_string(addr);
  }

  std::vector<char> b_;
};

// The whole file, or an empty object when it cannot be read.
inline Elf read_elf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector, which valid() rejects.
  return Elf(std::vector<char>(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace korva::abi_test
