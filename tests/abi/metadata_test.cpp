// The exported surface as binding generators see it: the dynamic symbol set,
// the metadata records (parsed here independently, from the shared object's
// file, by the symbols' sizes) and the checksum functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "elf.hpp"
#include "library.hpp"

namespace korva::abi_test {
namespace {

// The cast to unsigned char keeps std::toupper defined for bytes above 0x7f. Only ASCII letters
// change.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ----- the specified surface -------------------------------------------------

struct Surface {
  // The names of exported functions and of exported data symbols (the metadata records), kept
  // apart because ELF gives them different symbol types.
  std::set<std::string> functions;
  std::set<std::string> records;
};

// Builds the expected names. Every function, object method and constructor gets an fn_ export, a
// checksum_ export and a META_ record. Every object also gets clone and free plus an INTERFACE
// record. Callback methods get only a checksum and a record, since the host implements them.
Surface specified_surface() {
  Surface s;
  // For example, item("func", "protocol_version", "FUNC_PROTOCOL_VERSION") adds
  // korva_connect_fn_func_protocol_version, korva_connect_checksum_func_protocol_version and
  // KORVA_CONNECT_META_FUNC_PROTOCOL_VERSION.
  auto item = [&](const std::string& fn_kind, const std::string& lower_name, const std::string& record) {
    s.functions.insert("korva_connect_fn_" + fn_kind + "_" + lower_name);
    s.functions.insert("korva_connect_checksum_" + fn_kind + "_" + lower_name);
    s.records.insert("KORVA_CONNECT_META_" + record);
  };
  for (const char* f : {"connect_remote_adapter_ffi", "connect_responder_ffi", "new_multi_peer_router_ffi",
                        "loopback_transport_pair", "sign_hello_ed25519", "verify_hello_ed25519",
                        "derive_peer_id_from_ed25519_pubkey", "required_capability", "dispatch_allowed",
                        "is_allowlisted", "check_response_correlation", "protocol_version"})
    item("func", f, "FUNC_" + upper(f));
  const std::map<std::string, std::vector<std::string>> objects = {
      {"RemoteAdapterFFI",
       {"state", "session_id", "remote_peer_id", "remote_manifest", "register_tool_handler", "invoke_tool",
        "get_knowledge_entry", "put_knowledge_entry", "get_relation", "put_relation", "list_knowledge_entries",
        "list_timeline_events", "put_findings", "list_rules", "get_host_capability_manifest",
        "list_peer_host_capability_manifests", "list_fork_timeline_events", "compute", "extract", "project",
        "close"}},
      {"ConnectResponderFFI",
       {"state", "session_id", "remote_peer_id", "remote_manifest", "register_tool_handler", "invoke_tool",
        "close"}},
      {"MultiPeerRouterFFI",
       {"get_host_capability_manifest", "get_knowledge_entry", "get_relation", "invoke_tool",
        "list_knowledge_entries", "list_peers", "list_peer_host_capability_manifests", "list_rules",
        "list_timeline_events", "put_findings", "put_knowledge_entry", "put_relation", "register_peer",
        "unregister_peer"}},
      {"NonceStore", {"check_and_record"}},
      {"InboundSequence", {"advance"}},
      {"OutboundSequence", {"allocate"}},
      {"LoopbackTransportPair", {"client", "server"}},
      {"LoopbackTransport", {"send", "recv", "close"}},
  };
  // The lowercase form, such as "loopbacktransport", is used in function names. The uppercase form
  // is used in record names, for example METHOD_LOOPBACKTRANSPORT_SEND.
  for (const auto& [name, methods] : objects) {
    std::string lo = name;
    for (char& c : lo) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s.records.insert("KORVA_CONNECT_META_INTERFACE_" + upper(name));
    s.functions.insert("korva_connect_fn_clone_" + lo);
    s.functions.insert("korva_connect_fn_free_" + lo);
    for (const auto& m : methods) item("method", lo + "_" + m, "METHOD_" + upper(name) + "_" + upper(m));
    // Only these three objects have a constructor; every other object is obtained from a function
    // or a method.
    if (name == "NonceStore" || name == "InboundSequence" || name == "OutboundSequence")
      item("constructor", lo + "_new", "CONSTRUCTOR_" + upper(name) + "_NEW");
  }
  const std::map<std::string, std::vector<std::string>> callbacks = {
      {"Transport", {"send", "recv", "close"}},
      {"ToolHandler", {"handle"}},
      {"PortsHandler",
       {"get_knowledge_entry", "put_knowledge_entry", "get_relation", "put_relation", "list_knowledge_entries",
        "list_timeline_events", "put_findings", "list_rules", "list_peer_host_capability_manifests", "project",
        "compute", "list_fork_timeline_events", "extract"}},
  };
  // A callback interface exports a vtable initializer but no fn_ per method.
  for (const auto& [name, methods] : callbacks) {
    std::string lo = name;
    for (char& c : lo) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s.functions.insert("korva_connect_fn_init_callback_vtable_" + lo);
    s.records.insert("KORVA_CONNECT_META_CALLBACK_INTERFACE_" + upper(name));
    for (const auto& m : methods) {
      s.functions.insert("korva_connect_checksum_method_" + lo + "_" + m);
      s.records.insert("KORVA_CONNECT_META_METHOD_" + upper(name) + "_" + upper(m));
    }
  }
  for (const char* e : {"FFIERROR", "TRANSPORTERROR", "COREERROR", "COREINVOKEERROR"})
    s.records.insert(std::string("KORVA_CONNECT_META_ERROR_") + e);
  s.records.insert("KORVA_CONNECT_META_NAMESPACE");
  for (const char* f : {"alloc", "from_bytes", "free", "reserve"}) s.functions.insert(std::string("ffi_korva_connect_buffer_") + f);
  // Twelve result kinds times four operations gives 48 future functions.
  for (const char* k : {"u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64", "buffer", "void"})
    for (const char* op : {"poll", "cancel", "complete", "free"})
      s.functions.insert(std::string("ffi_korva_connect_future_") + op + "_" + k);
  s.functions.insert("ffi_korva_connect_contract_version");
  return s;
}

TEST(ExportedSurface, IsTheSpecifiedSetAndNothingElse) {
  const Surface wanted = specified_surface();
  // Worked count of functions: 24 for the 12 functions, 16 for clone and free, 100 for the 50
  // methods, 6 for the 3 constructors, 20 for callbacks (3 vtables and 17 checksums), 4 for
  // buffers, 48 for futures and 1 for the contract version. Records: 12 + 8 + 50 + 3 + 20 + 4
  // errors + 1 namespace gives 98.
  ASSERT_EQ(wanted.functions.size(), 219u);  // the list above is complete
  ASSERT_EQ(wanted.records.size(), 98u);

  const Elf elf = read_elf(KORVA_CONNECT_SO);
  ASSERT_TRUE(elf.valid());
  std::set<std::string> functions, records, other;
  // Any exported symbol that is neither a function nor a data object counts as unexpected.
  for (const auto& s : elf.exported_symbols()) {
    if (s.type == STT_FUNC) functions.insert(s.name);
    else if (s.type == STT_OBJECT) records.insert(s.name);
    else other.insert(s.name);
  }
  EXPECT_EQ(functions, wanted.functions);
  EXPECT_EQ(records, wanted.records);
  EXPECT_EQ(other, std::set<std::string>{});
}

// ----- records -----------------------------------------------------------------

class RecordReader {
 public:
  // Only a view is kept, so the bytes must outlive the reader. Every read moves forward and throws
  // rather than running past the end.
  explicit RecordReader(std::string_view b) : b_(b) {}
  uint8_t byte() {
    if (pos_ >= b_.size()) throw std::runtime_error("record too short");
    return static_cast<uint8_t>(b_[pos_++]);
  }
  // The error reports the offset of the byte that was not zero.
  void zero() {
    if (byte() != 0) throw std::runtime_error("a byte that must be zero is not, at " + std::to_string(pos_ - 1));
  }
  // A one-byte length, so a name can hold at most 255 bytes.
  std::string str() {
    const std::size_t n = byte();
    return chunk(n);
  }
  // A two-byte little-endian length: for example 0x05 then 0x01 gives 261.
  std::string doc() {
    const std::size_t n = byte() | (std::size_t{byte()} << 8);
    return chunk(n);
  }
  // Little-endian, unlike the big-endian values inside call buffers.
  uint32_t u32le() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
    return v;
  }
  // A type, written back as text: "u64", "opt<text>", "obj:Name", "result<T,err:E>".
  std::string type() {
    // Nested types recurse, so "opt<list<u8>>" reads three codes in a row. An unknown code throws,
    // so the test fails if a record uses any type outside this list.
    const uint8_t code = byte();
    switch (code) {
      case 0: return "u8";
      case 3: return "u64";
      case 7: return "i64";
      case 10: return "bool";
      case 11: return "text";
      case 12: return "opt<" + type() + ">";
      case 14: return "enum:" + path_and_name();
      case 16: return "obj:" + path_and_name();
      case 17: return "list<" + type() + ">";
      // The key is read in its own statement because the operands of an overloaded + are evaluated
      // in an unspecified order. That keeps the key before the value.
      case 18: {
        std::string k = type();
        return "map<" + k + "," + type() + ">";
      }
      case 21: return "callback:" + path_and_name();
      // Split the same way, so the ok type is always read before the error type.
      case 23: {
        std::string ok = type();
        return "result<" + ok + "," + type() + ">";
      }
      // This code marks the absence of a value, for example the ok side of a send that returns
      // nothing.
      case 255: return "nothing";
      default: throw std::runtime_error("unknown type code " + std::to_string(code));
    }
  }
  bool done() const { return pos_ == b_.size(); }

 private:
  // Named types carry a module path, which must be korva_connect, followed by the type's name.
  std::string path_and_name() {
    std::string path = str();
    if (path != "korva_connect") throw std::runtime_error("module path " + path);
    return str();
  }
  std::string chunk(std::size_t n) {
    if (b_.size() - pos_ < n) throw std::runtime_error("record too short");
    std::string s(b_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  std::string_view b_;
  std::size_t pos_ = 0;
};

struct Parsed {
  int kind = -1;
  std::string owner;  // object or interface, for methods and constructors
  std::string name;
  std::vector<std::pair<std::string, std::string>> args;
  std::string result;
  std::string doc;
  std::vector<std::string> docs;  // every documentation text in the record
  std::map<std::string, std::vector<std::string>> variant_fields;  // errors: variant -> "name:type"
};

// The layout shared by functions, methods, constructors and callback methods: two zero bytes, a
// one-byte argument count, then per argument a name, a type and two zero bytes. After the
// arguments come the result type and the doc text.
void callable_tail(RecordReader& r, Parsed& p) {
  r.zero();  // asynchronous flag
  r.zero();
  const int n = r.byte();
  for (int i = 0; i < n; ++i) {
    std::string name = r.str();
    p.args.emplace_back(name, r.type());
    r.zero();
    r.zero();
  }
  p.result = r.type();
  p.doc = r.doc();
  p.docs.push_back(p.doc);
}

// The first byte selects the layout, and any kind not handled here throws. Every kind except the
// namespace record (6) begins with the module path.
Parsed parse(std::string_view bytes) {
  RecordReader r(bytes);
  Parsed p;
  p.kind = r.byte();
  auto module = [&] {
    if (r.str() != "korva_connect") throw std::runtime_error("module path is not korva_connect");
  };
  switch (p.kind) {
    case 0: module(); p.name = r.str(); callable_tail(r, p); break;
    case 1:
    case 7: module(); p.owner = r.str(); p.name = r.str(); callable_tail(r, p); break;
    // A callback method stores its u32 index as a pseudo-argument "#index" at args[0]. Its real
    // arguments therefore start at index 1.
    case 10: module(); p.owner = r.str(); p.args.emplace_back("#index", std::to_string(r.u32le()));
      p.name = r.str(); callable_tail(r, p); break;
    // An error record is laid out as: name, a zero byte, a marker byte of 1, a zero byte, and a
    // variant count. Each variant holds a name, two zero bytes, a field count, fields (name, zero,
    // type, three zeros) and its doc. The record ends with a zero byte and the error's own doc.
    case 3: {
      module();
      p.name = r.str();
      r.zero();
      if (r.byte() != 1) throw std::runtime_error("error marker");
      r.zero();
      const int variants = r.byte();
      for (int v = 0; v < variants; ++v) {
        std::string vname = r.str();
        r.zero();
        r.zero();
        auto& fields = p.variant_fields[vname];
        const int nf = r.byte();
        for (int f = 0; f < nf; ++f) {
          std::string fname = r.str();
          r.zero();
          fields.push_back(fname + ":" + r.type());
          r.zero();
          r.zero();
          r.zero();
        }
        p.docs.push_back(r.doc());
      }
      r.zero();
      p.doc = r.doc();
      p.docs.push_back(p.doc);
      break;
    }
    // An object interface record is its name, a zero byte and its doc.
    case 4: module(); p.name = r.str(); r.zero(); p.doc = r.doc(); p.docs.push_back(p.doc); break;
    // The namespace record has no module check; it consists of two names.
    case 6:
      p.owner = r.str();
      p.name = r.str();
      break;
    case 9: module(); p.name = r.str(); p.doc = r.doc(); p.docs.push_back(p.doc); break;
    default: throw std::runtime_error("unknown record kind " + std::to_string(p.kind));
  }
  // Rejecting leftover bytes catches a layout change that still parses up to that point.
  if (!r.done()) throw std::runtime_error("bytes left after the record");
  return p;
}

// 64-bit FNV-1a with its standard offset basis and prime, then folded to 16 bits. For h =
// 0x0001000200030004 the low quarters XOR as 4^3^2^1, which gives 0x0004.
uint16_t fold_fnv1a(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return static_cast<uint16_t>((h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48)) & 0xffff);
}

struct RecordSet {
  std::map<std::string, std::string> bytes;  // symbol -> record bytes (from the file)
};

RecordSet records_from_file() {
  RecordSet out;
  const Elf elf = read_elf(KORVA_CONNECT_SO);
  for (const auto& s : elf.exported_symbols()) {
    if (s.name.rfind("KORVA_CONNECT_META_", 0) != 0) continue;
    // The bytes are taken from the file at the symbol's value and size. A record with no file
    // bytes stops the whole set.
    auto b = elf.bytes_at(s.value, s.size);
    if (!b) throw std::runtime_error("no file bytes for " + s.name);
    out.bytes[s.name] = std::string(*b);
  }
  return out;
}

TEST(Metadata, EveryRecordHasItsLayoutAndItsNameAndNoBackslash) {
  const RecordSet set = records_from_file();
  ASSERT_FALSE(set.bytes.empty());
  for (const auto& [sym, bytes] : set.bytes) {
    SCOPED_TRACE(sym);
    Parsed p;
    ASSERT_NO_THROW(p = parse(bytes));
    const std::string item = sym.substr(std::string("KORVA_CONNECT_META_").size());
    // Maps each record kind to its name prefix. Kinds 1 and 10 share METHOD_, so object methods
    // and callback methods use the same naming. prefix.at throws on any other kind, but parse
    // yields only these kinds and 6.
    const std::map<int, std::string> prefix = {{0, "FUNC_"},      {1, "METHOD_"},
                                               {3, "ERROR_"},     {4, "INTERFACE_"},
                                               {7, "CONSTRUCTOR_"}, {9, "CALLBACK_INTERFACE_"},
                                               {10, "METHOD_"}};
    if (p.kind == 6) {
      EXPECT_EQ(item, "NAMESPACE");
      EXPECT_EQ(p.owner, "korva_connect");
      EXPECT_EQ(p.name, "korva_connect");
      continue;
    }
    // For example, kind 1 with owner LoopbackTransport and name send gives
    // METHOD_LOOPBACKTRANSPORT_SEND.
    const std::string expected_name =
        prefix.at(p.kind) + (p.owner.empty() ? "" : upper(p.owner) + "_") + upper(p.name);
    EXPECT_EQ(item, expected_name);
    // Every doc text is checked, including each error variant's doc.
    for (const std::string& d : p.docs) EXPECT_EQ(d.find('\\'), std::string::npos);
  }
}

TEST(Metadata, RecordsDescribeTheInterface) {
  const RecordSet set = records_from_file();
  auto get = [&](const std::string& s) { return parse(set.bytes.at("KORVA_CONNECT_META_" + s)); };

  // Error types appear as references to enums, so CoreError reads as enum:CoreError inside the
  // result.
  Parsed sign = get("FUNC_SIGN_HELLO_ED25519");
  const std::vector<std::pair<std::string, std::string>> sign_args = {
      {"secret", "list<u8>"}, {"nonce", "text"}, {"host_json", "text"}};
  EXPECT_EQ(sign.args, sign_args);
  EXPECT_EQ(sign.result, "result<text,enum:CoreError>");

  EXPECT_EQ(get("FUNC_REQUIRED_CAPABILITY").result, "opt<text>");
  EXPECT_EQ(get("FUNC_LOOPBACK_TRANSPORT_PAIR").result, "obj:LoopbackTransportPair");
  EXPECT_EQ(get("CONSTRUCTOR_NONCESTORE_NEW").result, "obj:NonceStore");
  EXPECT_EQ(get("METHOD_LOOPBACKTRANSPORT_SEND").result, "result<nothing,enum:TransportError>");

  Parsed recv = get("METHOD_TRANSPORT_RECV");
  EXPECT_EQ(recv.kind, 10);
  // The index is the method's zero-based position in its interface: recv is second in Transport,
  // and extract is thirteenth in PortsHandler, giving 12.
  EXPECT_EQ(recv.args.at(0).second, "1");  // method index
  EXPECT_EQ(get("METHOD_PORTSHANDLER_EXTRACT").args.at(0).second, "12");
  Parsed put = get("METHOD_PORTSHANDLER_PUT_KNOWLEDGE_ENTRY");
  // Index 2 because "#index" fills args[0]; expected_base_revision is the second real argument.
  EXPECT_EQ(put.args.at(2), (std::pair<std::string, std::string>{"expected_base_revision", "opt<u64>"}));

  Parsed transport_error = get("ERROR_TRANSPORTERROR");
  EXPECT_EQ(transport_error.variant_fields["Io"], std::vector<std::string>{"message:text"});
  Parsed ffi_error = get("ERROR_FFIERROR");
  EXPECT_EQ(ffi_error.variant_fields["Rejected"],
            (std::vector<std::string>{"code:text", "message:text", "kind:opt<text>", "wire_code:opt<text>"}));

  // What a callback may call: the buffer functions and letting go of handles; a tool or ports handler
  // nothing else, a transport also the loopback ends.
  for (const char* cb : {"CALLBACK_INTERFACE_TOOLHANDLER", "CALLBACK_INTERFACE_PORTSHANDLER",
                         "CALLBACK_INTERFACE_TRANSPORT"}) {
    // The tests match only these phrases, so any other wording in the docs may change freely.
    const std::string doc = get(cb).doc;
    EXPECT_NE(doc.find("may use the buffer functions and may clone handles and let go of them (close, free)"),
              std::string::npos)
        << cb;
    EXPECT_NE(doc.find("never for running callbacks"), std::string::npos) << cb;
  }
  for (const char* cb : {"CALLBACK_INTERFACE_TOOLHANDLER", "CALLBACK_INTERFACE_PORTSHANDLER"})
    EXPECT_NE(get(cb).doc.find("must never call back into any other exported function"), std::string::npos) << cb;
  const std::string transport = get("CALLBACK_INTERFACE_TRANSPORT").doc;
  EXPECT_NE(transport.find("close must make a waiting recv return (Closed) and a stalled send fail"),
            std::string::npos);
  EXPECT_NE(transport.find("exported loopback ends"), std::string::npos);
  // Letting go of a connection's last handle closes it.
  for (const char* o : {"INTERFACE_REMOTEADAPTERFFI", "INTERFACE_CONNECTRESPONDERFFI"}) {
    const std::string doc = get(o).doc;
    EXPECT_EQ(doc.find("does not close"), std::string::npos) << o;
    EXPECT_NE(doc.find("closes the connection as close does and releases its host objects"), std::string::npos)
        << o;
  }
}

TEST(Metadata, EveryChecksumIsTheFoldedHashOfItsRecord) {
  const RecordSet set = records_from_file();
  const Elf elf = read_elf(KORVA_CONNECT_SO);
  int checked = 0;
  for (const auto& s : elf.exported_symbols()) {
    const std::string prefix = "korva_connect_checksum_";
    if (s.name.rfind(prefix, 0) != 0) continue;
    SCOPED_TRACE(s.name);
    // For example, korva_connect_checksum_method_loopbacktransport_send is cut at its first
    // underscore into METHOD and LOOPBACKTRANSPORT_SEND.
    const std::string rest = s.name.substr(prefix.size());  // func_x, constructor_o_new, method_o_m
    const std::size_t cut = rest.find('_');
    const std::string kind = upper(rest.substr(0, cut));
    const std::string item = upper(rest.substr(cut + 1));
    // Owner names hold no underscore, so the item's name is the record's.
    const std::string record = "KORVA_CONNECT_META_" + kind + "_" + item;
    ASSERT_TRUE(set.bytes.count(record)) << record;
    // Each checksum export takes no arguments and returns the 16-bit folded hash of its record's
    // bytes.
    auto* fn = Library::get().fn<uint16_t()>(s.name.c_str());
    EXPECT_EQ(fn(), fold_fnv1a(set.bytes.at(record)));
    ++checked;
  }
  // This keeps the test from passing when the prefix matches no symbols.
  EXPECT_GT(checked, 0);
}

// The records in memory are the records in the file.
TEST(Metadata, RecordsAreExportedDataReadableThroughTheLoader) {
  const RecordSet set = records_from_file();
  for (const auto& [sym, bytes] : set.bytes) {
    // The address comes from the loader; bytes.size() bytes are then read from it.
    const void* p = Library::get().raw(sym.c_str());
    ASSERT_NE(p, nullptr) << sym;
    EXPECT_EQ(std::string(static_cast<const char*>(p), bytes.size()), bytes) << sym;
  }
}

}  // namespace
}  // namespace korva::abi_test
