// Loading libkorva_connect.so must run none of its code: the library has no
// static initialisers of its own. Checked on the built file: every entry of
// its .init_array (and .ctors, .preinit_array) must be one that the toolchain
// puts into every shared object, and nothing else.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf.hpp"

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

Initialisers initialisers_of(const std::string& path) {
  Initialisers out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.error = "cannot open " + path;
    return out;
  }
  korva::abi_test::Elf elf(std::vector<char>(std::istreambuf_iterator<char>(in), {}));
  if (!elf.valid()) {
    out.error = path + " is not a 64-bit little-endian ELF object with section headers";
    return out;
  }
  for (const char* name : {".preinit_array", ".init_array", ".ctors"})
    if (const Elf64_Shdr* s = elf.section(name)) elf.entries(*s, out.names);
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
