#include "schemas/connect/host_capability_manifest.hpp"

#include <cstdint>

#include "json/canonical.hpp"
#include "json/sink.hpp"

namespace korva::schemas {

namespace {

// Written straight into one output sink: a manifest is a hundred or so small
// strings, and a hello is signed over it on every connection.
using Out = json::detail::Sink;
using json::detail::write_string;

// Integers up to 2^53 in magnitude are exact doubles, written as plain
// integers; larger ones are rounded to the nearest double first, as every
// canonical number.
constexpr std::uint64_t kExactInt = std::uint64_t{1} << 53;

void write_number(std::uint64_t u, Out& out) {
  if (u <= kExactInt) {
    json::detail::write_u64(u, out);
  } else {
    json::detail::write_canonical_number(static_cast<double>(u), out);
  }
}

class Members {
 public:
  explicit Members(Out& out) : out_(out) { out_.put('{'); }
  Out& key(std::string_view name) {
    if (!first_) out_.put(',');
    first_ = false;
    write_string(name, out_);
    out_.put(':');
    return out_;
  }
  void close() { out_.put('}'); }

 private:
  Out& out_;
  bool first_ = true;
};

// Byte order (how a generic object keeps its members) and UTF-16 order agree
// unless a key holds a character from U+E000 on (lead byte 0xEE or above).
bool byte_order_is_utf16_order(const json::Object& o) {
  for (const json::Member& m : o) {
    for (char c : m.key) {
      if (static_cast<unsigned char>(c) >= 0xEE) return false;
    }
  }
  return true;
}

void write_object(const json::Object& o, Out& out);

void write_value(const json::Value& v, Out& out) {
  switch (v.kind()) {
    case json::Kind::null: out.append("null"); return;
    case json::Kind::boolean: out.append(v.as_bool() ? "true" : "false"); return;
    case json::Kind::u64: write_number(v.as_u64(), out); return;
    case json::Kind::i64: {
      const std::int64_t i = v.as_i64();
      if (i >= -static_cast<std::int64_t>(kExactInt)) {
        json::detail::write_i64(i, out);
      } else {
        json::detail::write_canonical_number(static_cast<double>(i), out);
      }
      return;
    }
    case json::Kind::f64: json::detail::write_canonical_number(v.as_f64(), out); return;
    case json::Kind::string: write_string(v.as_string(), out); return;
    case json::Kind::array: {
      out.put('[');
      bool first = true;
      for (const json::Value& e : v.as_array()) {
        if (!first) out.put(',');
        first = false;
        write_value(e, out);
      }
      out.put(']');
      return;
    }
    case json::Kind::object: write_object(v.as_object(), out); return;
  }
}

void write_object(const json::Object& o, Out& out) {
  if (!byte_order_is_utf16_order(o)) {
    json::detail::write_canonical_value(json::Value(o), out);  // re-sorts by UTF-16 code units
    return;
  }
  Members m(out);
  for (const json::Member& member : o) write_value(member.value, m.key(member.key));
  m.close();
}

void write_strings(const std::vector<std::string>& list, Out& out) {
  out.put('[');
  bool first = true;
  for (const std::string& s : list) {
    if (!first) out.put(',');
    first = false;
    write_string(s, out);
  }
  out.put(']');
}

void write_descriptor(const ToolDescriptor& d, Out& out) {
  Members m(out);
  write_string(d.capability_id.as_str(), m.key("capability_id"));
  write_string(d.description.as_str(), m.key("description"));
  m.key("idempotent").append(d.idempotent ? "true" : "false");
  write_object(d.input, m.key("input"));
  write_string(d.op.as_str(), m.key("op"));
  write_object(d.output, m.key("output"));
  write_number(d.schema_version.value, m.key("schema_version"));
  m.close();
}

}  // namespace

namespace {
void write_manifest(const HostCapabilityManifest& manifest, Out& out) {
  Members m(out);
  if (manifest.authority) {
    Members a(m.key("authority"));
    write_string(manifest.authority->scope_key.as_str(), a.key("scope_key"));
    a.close();
  }
  write_strings(manifest.capabilities, m.key("capabilities"));
  {
    // Extension keys pass the key pattern (ASCII), so the map's byte order is
    // the canonical order.
    Members e(m.key("extensions"));
    for (const auto& [k, v] : manifest.extensions) write_object(v, e.key(k.as_str()));
    e.close();
  }
  write_string(manifest.host_id.as_str(), m.key("host_id"));
  {
    Out& o = m.key("namespaces");
    o.put('[');
    bool first = true;
    for (const auto& ns : manifest.namespaces) {
      if (!first) o.put(',');
      first = false;
      write_string(ns.as_str(), o);
    }
    o.put(']');
  }
  write_strings(manifest.roles, m.key("roles"));
  write_number(manifest.schema_version.value, m.key("schema_version"));
  if (!manifest.tools.empty()) {
    Out& o = m.key("tools");
    o.put('[');
    bool first = true;
    for (const ToolDescriptor& d : manifest.tools) {
      if (!first) o.put(',');
      first = false;
      write_descriptor(d, o);
    }
    o.put(']');
  }
  m.close();
}
}  // namespace

void write_canonical(const HostCapabilityManifest& manifest, std::string& out) {
  Out sink(out);
  write_manifest(manifest, sink);
}

std::string to_canonical(const HostCapabilityManifest& manifest) {
  std::string out;
  write_canonical(manifest, out);
  return out;
}

}  // namespace korva::schemas

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(HostCapabilityManifestAuthority);
KORVA_SCHEMAS_INSTANTIATE(HostCapabilityManifest);
KORVA_SCHEMAS_INSTANTIATE(std::vector<HostCapabilityManifest>);
}  // namespace korva::schemas
