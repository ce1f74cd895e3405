// Loading libkorva_connect.so must run none of its code: the library has no
// static initialisers of its own. Checked on the built file: every entry of
// its .init_array (and .ctors, .preinit_array) must be one that the toolchain
// puts into every shared object, and nothing else.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The entries the toolchain itself contributes: the C runtime's
// frame_dummy, and the module constructors that sanitizer instrumentation
// adds to every instrumented object.
bool is_toolchain_entry(std::string_view name) {
  if (name == "frame_dummy") return true;
  for (std::string_view prefix : {"asan.module_ctor", "tsan.module_ctor", "msan.module_ctor", "hwasan.module_ctor",
                                  "sancov.module_ctor"}) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

struct Initialisers {
  std::vector<std::string> names;  // one per entry; "?<address>" when no symbol names it
  std::string error;               // set when the file cannot be read as a 64-bit ELF object
};

class Elf {
 public:
  explicit Elf(std::vector<char> bytes) : b_(std::move(bytes)) {}

  bool valid() const {
    if (b_.size() < sizeof(Elf64_Ehdr)) return false;
    const auto* eh = header();
    return std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
           eh->e_ident[EI_DATA] == ELFDATA2LSB && eh->e_shentsize == sizeof(Elf64_Shdr) &&
           eh->e_shoff + std::uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr) <= b_.size() && eh->e_shstrndx < eh->e_shnum;
  }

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
  const Elf64_Shdr& shdr(std::size_t i) const {
    return *reinterpret_cast<const Elf64_Shdr*>(b_.data() + header()->e_shoff + i * sizeof(Elf64_Shdr));
  }
  template <class T>
  std::vector<T> table(const Elf64_Shdr& s) const {
    std::vector<T> out;
    if (s.sh_type == SHT_NOBITS || s.sh_offset + s.sh_size > b_.size()) return out;
    out.resize(s.sh_size / sizeof(T));
    std::memcpy(out.data(), b_.data() + s.sh_offset, out.size() * sizeof(T));
    return out;
  }
  std::string_view string_at(const Elf64_Shdr& strtab, std::uint64_t offset) const {
    if (strtab.sh_offset + offset >= b_.size()) return {};
    const char* p = b_.data() + strtab.sh_offset + offset;
    return std::string_view(p, strnlen(p, b_.size() - (strtab.sh_offset + offset)));
  }

  // The functions an initialiser-array section points at, named.
  void entries(const Elf64_Shdr& array, Initialisers& out) const {
    const std::vector<std::uint64_t> slots = table<std::uint64_t>(array);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const std::uint64_t slot_addr = array.sh_addr + i * 8;
      std::uint64_t target = slots[i];
      // In a position-independent object the slot is filled by a relocation.
      if (auto relocated = relocation_target(slot_addr)) target = *relocated;
      // .ctors holds -1 and 0 as markers around its entries.
      if (target == 0 || target == ~std::uint64_t{0}) continue;
      out.names.push_back(symbol_at(target));
    }
  }

 private:
  const Elf64_Ehdr* header() const { return reinterpret_cast<const Elf64_Ehdr*>(b_.data()); }
  std::string_view section_name(const Elf64_Shdr& s) const { return string_at(shdr(header()->e_shstrndx), s.sh_name); }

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

Initialisers initialisers_of(const std::string& path) {
  Initialisers out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.error = "cannot open " + path;
    return out;
  }
  Elf elf(std::vector<char>(std::istreambuf_iterator<char>(in), {}));
  if (!elf.valid()) {
    out.error = path + " is not a 64-bit little-endian ELF object with section headers";
    return out;
  }
  for (const char* name : {".preinit_array", ".init_array", ".ctors"})
    if (const Elf64_Shdr* s = elf.section(name)) elf.entries(*s, out);
  return out;
}

std::vector<std::string> foreign(const Initialisers& in) {
  std::vector<std::string> out;
  for (const std::string& n : in.names)
    if (!is_toolchain_entry(n)) out.push_back(n);
  return out;
}

TEST(SharedLibrary, HasNoStaticInitialisersOfItsOwn) {
  const Initialisers in = initialisers_of(KORVA_CONNECT_SO);
  ASSERT_TRUE(in.error.empty()) << in.error;
  EXPECT_EQ(foreign(in), std::vector<std::string>{}) << "static initialisers in " << KORVA_CONNECT_SO;
}

// The same check finds the initialisers of this test program (its tests
// register themselves from static initialisers), so an empty answer above
// means something.
TEST(SharedLibrary, TheCheckFindsStaticInitialisers) {
  const Initialisers in = initialisers_of("/proc/self/exe");
  ASSERT_TRUE(in.error.empty()) << in.error;
  const std::vector<std::string> found = foreign(in);
  ASSERT_FALSE(found.empty());
  bool named_after_this_file = false;
  for (const std::string& n : found)
    named_after_this_file = named_after_this_file || n.find("static_initialisers_test") != std::string::npos;
  EXPECT_TRUE(named_after_this_file) << found.front();
}

}  // namespace
