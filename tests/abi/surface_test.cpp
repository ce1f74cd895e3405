// The exported surface as the system's own tools see it (nm -D): its size by
// kind, and the fixed choices a binding generator relies on that are not the
// records' layout: the contract version, and which router items carry
// documentation.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "elf.hpp"
#include "library.hpp"

namespace korva::abi_test {
namespace {

TEST(Surface, NmSeesExactly219FunctionsAnd98Records) {
  FILE* p = popen("nm -D --defined-only " KORVA_CONNECT_SO, "r");
  ASSERT_NE(p, nullptr);
  std::map<char, int> by_kind;
  int async_calls = 0, checksums = 0;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::istringstream in(line);
    std::string address, name;
    char kind = 0;
    in >> address >> kind >> name;
    ++by_kind[kind];
    if (name.rfind("ffi_korva_connect_future_", 0) == 0) ++async_calls;
    if (name.rfind("korva_connect_checksum_", 0) == 0) ++checksums;
  }
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(by_kind['T'], 219);
  EXPECT_EQ(by_kind['R'], 98);  // read-only data: the metadata records
  EXPECT_EQ(by_kind.size(), 2u) << "nothing but functions and records";
  EXPECT_EQ(async_calls, 48);
  EXPECT_EQ(checksums, 82);
  EXPECT_EQ(KC(ffi_korva_connect_contract_version)(), 30u);
}

// A record's documentation is its last field: a 16-bit little-endian length,
// then the text.
std::string record(const std::string& name) {
  static const Elf elf = read_elf(KORVA_CONNECT_SO);
  for (const auto& s : elf.exported_symbols())
    if (s.name == "KORVA_CONNECT_META_" + name) return std::string(*elf.bytes_at(s.value, s.size));
  ADD_FAILURE() << "no record " << name;
  return {};
}
bool has_no_doc(const std::string& r) { return r.size() >= 2 && r[r.size() - 1] == 0 && r[r.size() - 2] == 0; }

TEST(Surface, OnlyTheRoutersInvokeToolIsDocumented) {
  for (const char* name :
       {"INTERFACE_MULTIPEERROUTERFFI", "FUNC_NEW_MULTI_PEER_ROUTER_FFI", "METHOD_MULTIPEERROUTERFFI_REGISTER_PEER",
        "METHOD_MULTIPEERROUTERFFI_LIST_PEERS", "METHOD_MULTIPEERROUTERFFI_GET_KNOWLEDGE_ENTRY",
        "METHOD_MULTIPEERROUTERFFI_GET_HOST_CAPABILITY_MANIFEST", "METHOD_MULTIPEERROUTERFFI_UNREGISTER_PEER"})
    EXPECT_TRUE(has_no_doc(record(name))) << name;
  const std::string invoke = record("METHOD_MULTIPEERROUTERFFI_INVOKE_TOOL");
  for (const char* part : {"exact tool capability", "lowest peer id", "CAPABILITY_PORT_MISSING", "no_capable_peer",
                           "INVALID_INPUT", "without traffic"})
    EXPECT_NE(invoke.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace korva::abi_test
