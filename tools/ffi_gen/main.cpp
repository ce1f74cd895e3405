// Writes everything that names the exported C interface, from the one table
// in src/connect/ffi/interface_table.hpp:
//   korva_connect.h              the C header (types, callback tables, every export)
//   korva_connect.map            the linker's version script: these symbols and nothing else
//   connect/ffi/exports.hpp      the C++ prototypes of the implementations (korva::ffi::exports)
//   exports.cpp                  the export thunks, checksum functions and metadata records
// Usage: ffi_gen <output directory>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "connect/ffi/interface_table.hpp"

namespace {

using namespace korva::ffi::interface;
using Bytes = std::vector<std::uint8_t>;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

// ---------------------------------------------------------------------------
// Metadata records.

class Record {
 public:
  void byte(std::uint8_t b) { bytes_.push_back(b); }
  void str(const std::string& s) {
    if (s.size() > 255) fail("name longer than 255 bytes: " + s);
    byte(static_cast<std::uint8_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  void doc(const std::string& s) {
    if (s.size() > 0xffff) fail("documentation longer than 65535 bytes");
    if (s.find('\\') != std::string::npos) fail("documentation holds a backslash: " + s);
    byte(static_cast<std::uint8_t>(s.size() & 0xff));
    byte(static_cast<std::uint8_t>(s.size() >> 8));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  void u32le(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void count(std::size_t n) {
    if (n > 255) fail("more than 255 entries");
    byte(static_cast<std::uint8_t>(n));
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

std::uint16_t checksum(const Bytes& b) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t c : b) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return static_cast<std::uint16_t>((h & 0xffff) ^ ((h >> 16) & 0xffff) ^ ((h >> 32) & 0xffff) ^ (h >> 48));
}

class Generator {
 public:
  explicit Generator(Interface api) : api_(std::move(api)) {
    for (const Object& o : api_.objects) object_cpp_[o.name] = o.cpp_type;
    for (const CallbackInterface& c : api_.callbacks) callback_cpp_[c.name] = c.proxy_cpp;
    for (const Error& e : api_.errors) error_cpp_[e.name] = e.cpp_type;
  }

  void run(const std::filesystem::path& out) {
    emit_all();
    std::filesystem::create_directories(out / "connect" / "ffi");
    write(out / "korva_connect.h", header_.str());
    write(out / "korva_connect.map", map_text());
    write(out / "connect" / "ffi" / "exports.hpp", prototypes_.str());
    write(out / "exports.cpp", thunks_.str());
  }

 private:
  // ----- types -----
  void type(Record& r, const Type& t) {
    switch (t.kind) {
      case Type::U64: r.byte(3); break;
      case Type::I64: r.byte(7); break;
      case Type::Bool: r.byte(10); break;
      case Type::Text: r.byte(11); break;
      case Type::Bytes: r.byte(17); r.byte(0); break;
      case Type::Optional: r.byte(12); type(r, t.parts.at(0)); break;
      case Type::List: r.byte(17); type(r, t.parts.at(0)); break;
      case Type::Map: r.byte(18); type(r, t.parts.at(0)); type(r, t.parts.at(1)); break;
      case Type::Object: check_object(t.name); r.byte(16); r.str(api_.module_path); r.str(t.name); break;
      case Type::Callback: check_callback(t.name); r.byte(21); r.str(api_.module_path); r.str(t.name); break;
      case Type::Nothing: r.byte(255); break;
    }
  }
  void result_type(Record& r, const Callable& c) {
    if (c.error) {
      check_error(*c.error);
      r.byte(23);
      type(r, c.result);
      r.byte(14);
      r.str(api_.module_path);
      r.str(*c.error);
    } else {
      type(r, c.result);
    }
  }
  // From the asynchronous flag to the documentation: shared by every callable.
  void callable_tail(Record& r, const Callable& c) {
    r.byte(0);  // asynchronous: never
    r.byte(0);
    r.count(c.args.size());
    for (const Arg& a : c.args) {
      r.str(a.name);
      type(r, a.type);
      r.byte(0);
      r.byte(0);
    }
    result_type(r, c);
    r.doc(c.doc);
  }

  std::string descriptor(const Type& t) {
    const std::string ns = "::korva::ffi::ty::";
    switch (t.kind) {
      case Type::U64: return ns + "U64";
      case Type::I64: return ns + "I64";
      case Type::Bool: return ns + "Bool";
      case Type::Text: return ns + "Text";
      case Type::Bytes: return ns + "Bytes";
      case Type::Optional: return ns + "Optional<" + descriptor(t.parts.at(0)) + ">";
      case Type::List: return ns + "List<" + descriptor(t.parts.at(0)) + ">";
      case Type::Map: return ns + "Map<" + descriptor(t.parts.at(0)) + ", " + descriptor(t.parts.at(1)) + ">";
      case Type::Object: return ns + "Object<" + object_cpp_.at(t.name) + ">";
      case Type::Callback: return ns + "Callback<" + callback_cpp_.at(t.name) + ">";
      case Type::Nothing: return ns + "Nothing";
    }
    fail("unknown type");
  }
  // An argument's descriptor: a viewed one is read in place.
  std::string arg_descriptor(const Arg& a) {
    if (!a.viewed) return descriptor(a.type);
    const bool text_or_texts =
        a.type.kind == Type::Text || (a.type.kind == Type::List && a.type.parts.at(0).kind == Type::Text);
    if (!text_or_texts) fail("argument " + a.name + " cannot be viewed: only a text or a list of texts can");
    return "::korva::ffi::ty::Borrowed<" + descriptor(a.type) + ">";
  }
  std::string error_descriptor(const Callable& c) { return c.error ? error_cpp_.at(*c.error) : "void"; }
  static std::string c_type(const Type& t) {
    switch (t.kind) {
      case Type::U64: return "uint64_t";
      case Type::I64: return "int64_t";
      case Type::Bool: return "int8_t";
      case Type::Object:
      case Type::Callback: return "uint64_t";
      case Type::Nothing: return "void";
      default: return "KorvaConnectByteBuffer";
    }
  }
  static bool is_buffer(const Type& t) { return c_type(t) == "KorvaConnectByteBuffer"; }

  void check_object(const std::string& n) {
    if (!object_cpp_.count(n)) fail("unknown object " + n);
  }
  void check_callback(const std::string& n) {
    if (!callback_cpp_.count(n)) fail("unknown callback interface " + n);
  }
  void check_error(const std::string& n) {
    if (!error_cpp_.count(n)) fail("unknown error " + n);
  }

  // ----- emitters -----
  void record(const std::string& name, const Record& r, const std::string& checksum_fn = {}) {
    const Bytes& b = r.bytes();
    const std::string sym = "KORVA_CONNECT_META_" + name;
    header_ << "KORVA_CONNECT_API extern const uint8_t " << sym << "[" << b.size() << "];\n";
    thunks_ << "KORVA_CONNECT_API KORVA_CONNECT_RECORD extern const uint8_t " << sym << "[" << b.size() << "] = {";
    for (std::size_t i = 0; i < b.size(); ++i) thunks_ << (i % 24 == 0 ? "\n    " : "") << unsigned{b[i]} << ",";
    thunks_ << "};\n";
    exported_.push_back(sym);
    if (!checksum_fn.empty()) {
      const std::string fn = "korva_connect_checksum_" + checksum_fn;
      header_ << "KORVA_CONNECT_API uint16_t " << fn << "(void) KORVA_CONNECT_NOEXCEPT;\n";
      thunks_ << "KORVA_CONNECT_API uint16_t " << fn << "(void) KORVA_CONNECT_NOEXCEPT { return " << checksum(b)
              << "; }\n";
      exported_.push_back(fn);
    }
  }

  // One export thunk through the guarded call.
  void thunk(const std::string& c_name, const std::string& impl, const Callable& c, const Object* receiver) {
    const std::string* receiver_cpp = receiver ? &receiver->cpp_type : nullptr;
    std::ostringstream params;
    std::ostringstream proto_params;
    if (receiver_cpp) {
      params << "uint64_t self_handle, ";
      proto_params << "::korva::ffi::Ref<" << *receiver_cpp << "> self";
    }
    for (const Arg& a : c.args) {
      params << c_type(a.type) << " " << a.name << ", ";
      if (proto_params.tellp() > 0) proto_params << ", ";
      proto_params << "typename " << arg_descriptor(a) << "::Cpp " << a.name;
    }
    params << "KorvaConnectCallStatus* out_status";
    const std::string ret = c_type(c.result);
    // Not noexcept: the releases made at the call's end let an unwind that
    // ends the thread inside a host's free pass through.
    header_ << "KORVA_CONNECT_API " << ret << " " << c_name << "(" << params.str() << ");\n";
    prototypes_ << "::korva::ffi::ty::Ret<" << descriptor(c.result) << ", " << error_descriptor(c) << "> " << impl
                << "(" << proto_params.str() << ");\n";

    thunks_ << "KORVA_CONNECT_API " << ret << " " << c_name << "(" << params.str() << ") {\n";
    thunks_ << "  return ::korva::ffi::exported_call<" << descriptor(c.result) << ">(out_status, [&]() noexcept {\n";
    if (receiver_cpp) thunks_ << "  auto self = ::korva::ffi::Ref<" << *receiver_cpp << ">::adopt(self_handle);\n";
    for (const Arg& a : c.args)
      if (is_buffer(a.type)) thunks_ << "  ::korva::ffi::OwnedBuffer buf_" << a.name << "(" << a.name << ");\n";
    thunks_ << "  return ::korva::ffi::guarded<" << descriptor(c.result) << ", " << error_descriptor(c)
            << ">(out_status, [&]() {\n";
    for (const Arg& a : c.args) {
      thunks_ << "    auto arg_" << a.name << " = ::korva::ffi::lift_arg<" << arg_descriptor(a) << ">(\"" << a.name
              << "\", " << (is_buffer(a.type) ? "buf_" : "") << a.name << ");\n";
    }
    // After the arguments: a call refused for its receiver releases them as
    // any other failing call does.
    if (receiver_cpp) thunks_ << "    ::korva::ffi::check_receiver(self, \"" << receiver->name << "\");\n";
    thunks_ << "    return ::korva::ffi::exports::" << impl << "(";
    bool first = true;
    if (receiver_cpp) {
      thunks_ << "std::move(self)";
      first = false;
    }
    for (const Arg& a : c.args) {
      thunks_ << (first ? "" : ", ") << "std::move(arg_" << a.name << ")";
      first = false;
    }
    thunks_ << ");\n  });\n  });\n}\n";
    exported_.push_back(c_name);
  }

  void emit_all() {
    header_ << R"(/* The C interface of libkorva_connect. Generated at build time from the
 * library's interface table; do not edit. */
#ifndef KORVA_CONNECT_H
#define KORVA_CONNECT_H
#include <stdint.h>
#if defined(__GNUC__)
#define KORVA_CONNECT_API __attribute__((visibility("default")))
#else
#define KORVA_CONNECT_API
#endif
#ifdef __cplusplus
#define KORVA_CONNECT_NOEXCEPT noexcept
extern "C" {
#else
#define KORVA_CONNECT_NOEXCEPT
#endif

/* Owned bytes; allocated and released only by the buffer functions below. */
typedef struct KorvaConnectByteBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
} KorvaConnectByteBuffer;

/* Bytes the host owns, read only during one call. */
typedef struct KorvaConnectBorrowedBytes {
  int32_t len;
  const uint8_t* data;
} KorvaConnectBorrowedBytes;

/* 0 success, 1 declared error (error_buf: the encoded error), 2 unexpected
 * failure (error_buf: UTF-8 text), 3 cancelled. */
typedef struct KorvaConnectCallStatus {
  int8_t code;
  KorvaConnectByteBuffer error_buf;
} KorvaConnectCallStatus;

typedef void (*KorvaConnectFutureContinuation)(uint64_t data, int8_t poll_result);

KORVA_CONNECT_API KorvaConnectByteBuffer ffi_korva_connect_buffer_alloc(uint64_t size, KorvaConnectCallStatus* out_status) KORVA_CONNECT_NOEXCEPT;
KORVA_CONNECT_API KorvaConnectByteBuffer ffi_korva_connect_buffer_from_bytes(KorvaConnectBorrowedBytes bytes, KorvaConnectCallStatus* out_status) KORVA_CONNECT_NOEXCEPT;
KORVA_CONNECT_API void ffi_korva_connect_buffer_free(KorvaConnectByteBuffer buf, KorvaConnectCallStatus* out_status) KORVA_CONNECT_NOEXCEPT;
KORVA_CONNECT_API KorvaConnectByteBuffer ffi_korva_connect_buffer_reserve(KorvaConnectByteBuffer buf, uint64_t additional, KorvaConnectCallStatus* out_status) KORVA_CONNECT_NOEXCEPT;
KORVA_CONNECT_API uint32_t ffi_korva_connect_contract_version(void) KORVA_CONNECT_NOEXCEPT;
)";
    for (const char* f : {"ffi_korva_connect_buffer_alloc", "ffi_korva_connect_buffer_from_bytes",
                          "ffi_korva_connect_buffer_free", "ffi_korva_connect_buffer_reserve",
                          "ffi_korva_connect_contract_version"})
      exported_.push_back(f);

    prototypes_ << "// The implementations behind the export thunks. Generated at build time from\n"
                   "// the interface table; do not edit.\n#pragma once\n\n"
                   "#include \"connect/ffi/exported_types.hpp\"\n\nnamespace korva::ffi::exports {\n\n";
    thunks_ << "// The export thunks, checksum functions and metadata records. Generated at\n"
               "// build time from the interface table; do not edit.\n"
               "#include <cstdint>\n#include <utility>\n\n#include \"korva_connect.h\"\n"
               "#include \"connect/ffi/exports.hpp\"\n#include \"connect/ffi/thunk_support.hpp\"\n\n"
               "// A record's symbol size is its length (generators read records by it), so\n"
               "// address sanitizing must not pad the records with red zones.\n"
               "#if defined(__clang__)\n#define KORVA_CONNECT_RECORD __attribute__((no_sanitize(\"address\")))\n"
               "#else\n#define KORVA_CONNECT_RECORD\n#endif\n\n"
               "extern \"C\" {\n\n";
    fixed_functions();

    // Namespace record.
    {
      Record r;
      r.byte(6);
      r.str(api_.library);
      r.str(api_.namespace_);
      header_ << "\n/* Metadata and checksums */\n";
      record("NAMESPACE", r);
    }
    for (const Error& e : api_.errors) {
      Record r;
      r.byte(3);
      r.str(api_.module_path);
      r.str(e.name);
      r.byte(0);
      r.byte(1);
      r.byte(0);
      r.count(e.variants.size());
      for (const Variant& v : e.variants) {
        r.str(v.name);
        r.byte(0);
        r.byte(0);
        r.count(v.fields.size());
        for (const Field& f : v.fields) {
          r.str(f.name);
          r.byte(0);
          type(r, f.type);
          r.byte(0);
          r.byte(0);
          r.byte(0);
        }
        r.doc(v.doc);
      }
      r.byte(0);
      r.doc(e.doc);
      record("ERROR_" + upper(e.name), r);
    }

    header_ << "\n/* Free functions */\n";
    for (const Callable& f : api_.functions) {
      thunk("korva_connect_fn_func_" + f.name, f.name, f, nullptr);
      Record r;
      r.byte(0);
      r.str(api_.module_path);
      r.str(f.name);
      callable_tail(r, f);
      record("FUNC_" + upper(f.name), r, "func_" + f.name);
    }

    for (const Object& o : api_.objects) {
      const std::string lo = lower(o.name);
      header_ << "\n/* " << o.name << " */\n";
      {
        Record r;
        r.byte(4);
        r.str(api_.module_path);
        r.str(o.name);
        r.byte(0);
        r.doc(o.doc);
        record("INTERFACE_" + upper(o.name), r);
      }
      for (const Callable& c : o.constructors) {
        thunk("korva_connect_fn_constructor_" + lo + "_" + c.name, lo + "_" + c.name, c, nullptr);
        Record r;
        r.byte(7);
        r.str(api_.module_path);
        r.str(o.name);
        r.str(c.name);
        callable_tail(r, c);
        record("CONSTRUCTOR_" + upper(o.name) + "_" + upper(c.name), r, "constructor_" + lo + "_" + c.name);
      }
      for (const Callable& m : o.methods) {
        thunk("korva_connect_fn_method_" + lo + "_" + m.name, lo + "_" + m.name, m, &o);
        Record r;
        r.byte(1);
        r.str(api_.module_path);
        r.str(o.name);
        r.str(m.name);
        callable_tail(r, m);
        record("METHOD_" + upper(o.name) + "_" + upper(m.name), r, "method_" + lo + "_" + m.name);
      }
      const std::string clone = "korva_connect_fn_clone_" + lo;
      const std::string free = "korva_connect_fn_free_" + lo;
      header_ << "KORVA_CONNECT_API uint64_t " << clone
              << "(uint64_t handle, KorvaConnectCallStatus* out_status) KORVA_CONNECT_NOEXCEPT;\n"
              << "KORVA_CONNECT_API void " << free << "(uint64_t handle, KorvaConnectCallStatus* out_status);\n";
      thunks_ << "KORVA_CONNECT_API uint64_t " << clone
              << "(uint64_t handle, KorvaConnectCallStatus* out_status) KORVA_CONNECT_NOEXCEPT {\n"
              << "  return ::korva::ffi::clone_handle<" << o.cpp_type << ">(handle, out_status);\n}\n"
              << "KORVA_CONNECT_API void " << free << "(uint64_t handle, KorvaConnectCallStatus* out_status) {\n"
              << "  ::korva::ffi::exported_call<::korva::ffi::ty::Nothing>(out_status, [&]() noexcept {"
              << " ::korva::ffi::free_handle<" << o.cpp_type << ">(handle, out_status); });\n}\n";
      exported_.push_back(clone);
      exported_.push_back(free);
    }

    for (const CallbackInterface& cb : api_.callbacks) {
      const std::string lo = lower(cb.name);
      const std::string table = "KorvaConnect" + cb.name + "VTable";
      header_ << "\n/* Callback interface " << cb.name << ": the host installs one table. */\n"
              << "typedef struct " << table << " {\n"
              << "  void (*free)(uint64_t handle);\n"
              << "  uint64_t (*clone)(uint64_t handle);\n";
      for (const Callable& m : cb.methods) {
        header_ << "  void (*" << m.name << ")(uint64_t handle";
        for (const Arg& a : m.args) header_ << ", " << c_type(a.type) << " " << a.name;
        const std::string rt = c_type(m.result);
        header_ << ", " << (rt == "void" ? "void" : rt) << "* out_return, KorvaConnectCallStatus* out_status);\n";
      }
      header_ << "} " << table << ";\n";
      const std::string installer = "korva_connect_fn_init_callback_vtable_" + lo;
      header_ << "KORVA_CONNECT_API void " << installer << "(const " << table << "* vtable) KORVA_CONNECT_NOEXCEPT;\n";
      thunks_ << "KORVA_CONNECT_API void " << installer << "(const " << table
              << "* vtable) KORVA_CONNECT_NOEXCEPT {\n  ::korva::ffi::install_callback_table(vtable);\n}\n";
      exported_.push_back(installer);
      {
        Record r;
        r.byte(9);
        r.str(api_.module_path);
        r.str(cb.name);
        r.doc(cb.doc);
        record("CALLBACK_INTERFACE_" + upper(cb.name), r);
      }
      std::uint32_t index = 0;
      for (const Callable& m : cb.methods) {
        Record r;
        r.byte(10);
        r.str(api_.module_path);
        r.str(cb.name);
        r.u32le(index++);
        r.str(m.name);
        callable_tail(r, m);
        record("METHOD_" + upper(cb.name) + "_" + upper(m.name), r, "method_" + lo + "_" + m.name);
      }
    }

    header_ << "\n#ifdef __cplusplus\n}\n#endif\n#endif\n";
    prototypes_ << "\n}  // namespace korva::ffi::exports\n";
    thunks_ << "\n}  // extern \"C\"\n";
  }

  // The buffer functions, the contract version and the asynchronous-call
  // functions: the same for every interface.
  void fixed_functions() {
    thunks_ << R"(KORVA_CONNECT_API KorvaConnectByteBuffer ffi_korva_connect_buffer_alloc(uint64_t size, KorvaConnectCallStatus* out_status) KORVA_CONNECT_NOEXCEPT {
  return ::korva::ffi::guarded<::korva::ffi::ty::RawBuffer, void>(out_status, [&] { return ::korva::ffi::buffer_alloc(size); });
}
KORVA_CONNECT_API KorvaConnectByteBuffer ffi_korva_connect_buffer_from_bytes(KorvaConnectBorrowedBytes bytes, KorvaConnectCallStatus* out_status) KORVA_CONNECT_NOEXCEPT {
  return ::korva::ffi::guarded<::korva::ffi::ty::RawBuffer, void>(out_status, [&] { return ::korva::ffi::buffer_from_bytes(bytes); });
}
KORVA_CONNECT_API void ffi_korva_connect_buffer_free(KorvaConnectByteBuffer buf, KorvaConnectCallStatus* out_status) KORVA_CONNECT_NOEXCEPT {
  ::korva::ffi::guarded<::korva::ffi::ty::Nothing, void>(out_status, [&] { ::korva::ffi::buffer_free(buf); });
}
KORVA_CONNECT_API KorvaConnectByteBuffer ffi_korva_connect_buffer_reserve(KorvaConnectByteBuffer buf, uint64_t additional, KorvaConnectCallStatus* out_status) KORVA_CONNECT_NOEXCEPT {
  return ::korva::ffi::guarded<::korva::ffi::ty::RawBuffer, void>(out_status, [&] { return ::korva::ffi::buffer_reserve(buf, additional); });
}
KORVA_CONNECT_API uint32_t ffi_korva_connect_contract_version(void) KORVA_CONNECT_NOEXCEPT { return ::korva::ffi::kContractVersion; }
)";
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"u8", "uint8_t"},   {"i8", "int8_t"},   {"u16", "uint16_t"}, {"i16", "int16_t"},
        {"u32", "uint32_t"}, {"i32", "int32_t"}, {"u64", "uint64_t"}, {"i64", "int64_t"},
        {"f32", "float"},    {"f64", "double"},  {"buffer", "KorvaConnectByteBuffer"}, {"void", "void"}};
    header_ << "\n/* Asynchronous-call functions (no export of this library is asynchronous). */\n";
    for (const auto& [kind, ct] : kinds) {
      const std::string p = "ffi_korva_connect_future_";
      header_ << "KORVA_CONNECT_API void " << p << "poll_" << kind
              << "(uint64_t handle, KorvaConnectFutureContinuation continuation, uint64_t data) KORVA_CONNECT_NOEXCEPT;\n"
              << "KORVA_CONNECT_API void " << p << "cancel_" << kind << "(uint64_t handle) KORVA_CONNECT_NOEXCEPT;\n"
              << "KORVA_CONNECT_API " << ct << " " << p << "complete_" << kind
              << "(uint64_t handle, KorvaConnectCallStatus* out_status) KORVA_CONNECT_NOEXCEPT;\n"
              << "KORVA_CONNECT_API void " << p << "free_" << kind << "(uint64_t handle) KORVA_CONNECT_NOEXCEPT;\n";
      thunks_ << "KORVA_CONNECT_API void " << p << "poll_" << kind
              << "(uint64_t handle, KorvaConnectFutureContinuation continuation, uint64_t data) KORVA_CONNECT_NOEXCEPT {\n"
              << "  ::korva::ffi::future_poll(handle, continuation, data);\n}\n"
              << "KORVA_CONNECT_API void " << p << "cancel_" << kind
              << "(uint64_t handle) KORVA_CONNECT_NOEXCEPT { ::korva::ffi::future_cancel(handle); }\n"
              << "KORVA_CONNECT_API " << ct << " " << p << "complete_" << kind
              << "(uint64_t handle, KorvaConnectCallStatus* out_status) KORVA_CONNECT_NOEXCEPT {\n"
              << "  return ::korva::ffi::future_complete<" << ct << ">(handle, out_status);\n}\n"
              << "KORVA_CONNECT_API void " << p << "free_" << kind
              << "(uint64_t handle) KORVA_CONNECT_NOEXCEPT { ::korva::ffi::future_free(handle); }\n";
      for (const char* op : {"poll_", "cancel_", "complete_", "free_"}) exported_.push_back(p + op + kind);
    }
  }

  std::string map_text() const {
    std::string s = "/* The exported symbols of libkorva_connect; generated, do not edit. */\n{\n  global:\n";
    for (const std::string& n : exported_) s += "    " + n + ";\n";
    s += "  local:\n    *;\n};\n";
    return s;
  }

  static void write(const std::filesystem::path& p, const std::string& text) {
    // Rewrite only on change, so that an unchanged table rebuilds nothing.
    std::ifstream in(p, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (old.str() == text) return;
    }
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write " + p.string());
  }

  Interface api_;
  std::map<std::string, std::string> object_cpp_, callback_cpp_, error_cpp_;
  std::ostringstream header_, prototypes_, thunks_;
  std::vector<std::string> exported_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ffi_gen <output directory>\n";
    return 2;
  }
  try {
    Generator(korva::ffi::interface::korva_connect_interface()).run(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "ffi_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
