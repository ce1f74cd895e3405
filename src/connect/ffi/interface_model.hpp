// The vocabulary of the exported interface's table (interface_table.hpp):
// types, arguments, callables, objects, callback interfaces and errors. Only
// the build-time generator (tools/ffi_gen) reads it; the library is built
// from what the generator writes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korva::ffi::interface {

struct Type {
  enum Kind { U64, I64, Bool, Text, Bytes, Optional, List, Map, Object, Callback, Nothing };
  Kind kind = Nothing;
  std::vector<Type> parts;  // Optional: 1, List: 1, Map: 2
  std::string name;         // Object, Callback: the item's exported name
};

inline Type u64() { return {Type::U64, {}, {}}; }
inline Type i64() { return {Type::I64, {}, {}}; }
inline Type boolean() { return {Type::Bool, {}, {}}; }
inline Type text() { return {Type::Text, {}, {}}; }
inline Type bytes() { return {Type::Bytes, {}, {}}; }
inline Type nothing() { return {Type::Nothing, {}, {}}; }
inline Type optional(Type t) { return {Type::Optional, {std::move(t)}, {}}; }
inline Type list(Type t) { return {Type::List, {std::move(t)}, {}}; }
inline Type map(Type k, Type v) { return {Type::Map, {std::move(k), std::move(v)}, {}}; }
inline Type object(std::string name) { return {Type::Object, {}, std::move(name)}; }
inline Type callback(std::string name) { return {Type::Callback, {}, std::move(name)}; }

struct Arg {
  std::string name;
  Type type;
  // Read in place: the implementation gets a view into the argument's
  // buffer, valid only during the call (for an argument it does not keep).
  // Only for a text or a list of texts; the metadata does not change.
  bool viewed = false;
};
inline constexpr bool kViewed = true;

// A free function, constructor, object method or callback-interface method.
struct Callable {
  std::string name;
  std::vector<Arg> args;
  Type result;
  std::optional<std::string> error;  // the declared error's exported name
  std::string doc;
};

struct Object {
  std::string name;      // exported name, e.g. "NonceStore"
  std::string cpp_type;  // the library's class behind the handle
  std::string doc;
  std::vector<Callable> constructors;
  std::vector<Callable> methods;
};

struct CallbackInterface {
  std::string name;       // exported name, e.g. "Transport"
  std::string proxy_cpp;  // the library's proxy class for one host object
  std::string doc;
  std::vector<Callable> methods;
};

struct Field {
  std::string name;
  Type type;
};
struct Variant {
  std::string name;
  std::vector<Field> fields;
  std::string doc;
};
struct Error {
  std::string name;
  std::string cpp_type;
  std::string doc;
  std::vector<Variant> variants;
};

struct Interface {
  std::string library;    // the namespace record's two names
  std::string namespace_;
  std::string module_path;
  std::vector<Callable> functions;
  std::vector<Object> objects;
  std::vector<CallbackInterface> callbacks;
  std::vector<Error> errors;
};

}  // namespace korva::ffi::interface
