#include "schemas/connect/host_capability_manifest.hpp"

#include "json/canonical.hpp"
#include "json/write.hpp"

namespace korva::schemas {

namespace {

// Every member name written here is plain ASCII and the members are emitted in
// byte order, which for ASCII is also UTF-16 order. Only the free-form objects
// (extension values, `input`, `output`) need the general canonical writer.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    json::write_canonical_string(name, out_);
    out_ += ':';
    return out_;
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_string(std::string_view s, std::string& out) { json::write_canonical_string(s, out); }

// Integers up to 2^53 are exact doubles, written as plain integers; larger
// ones are rounded to the nearest double first, as every canonical number.
void write_number(std::uint64_t u, std::string& out) {
  if (u <= (std::uint64_t{1} << 53)) {
    json::write_u64(u, out);
  } else {
    json::write_canonical_number(static_cast<double>(u), out);
  }
}

// Byte order (how a generic object keeps its members) and UTF-16 order agree
// unless a key holds a character from U+E000 on (lead byte 0xEE or above);
// only then is the general writer, which re-sorts, worth a copy.
bool byte_order_is_utf16_order(const json::Object& o) {
  for (const json::Member& m : o) {
    for (char c : m.key) {
      if (static_cast<unsigned char>(c) >= 0xEE) return false;
    }
  }
  return true;
}

void write_object(const json::Object& o, std::string& out) {
  if (!byte_order_is_utf16_order(o)) {
    json::write_canonical(json::Value(o), out);
    return;
  }
  Members m(out);
  for (const json::Member& member : o) json::write_canonical(member.value, m.key(member.key));
  m.close();
}

void write_strings(const std::vector<std::string>& list, std::string& out) {
  out += '[';
  bool first = true;
  for (const std::string& s : list) {
    if (!first) out += ',';
    first = false;
    write_string(s, out);
  }
  out += ']';
}

void write_descriptor(const ToolDescriptor& d, std::string& out) {
  Members m(out);
  write_string(d.capability_id.as_str(), m.key("capability_id"));
  write_string(d.description.as_str(), m.key("description"));
  m.key("idempotent") += d.idempotent ? "true" : "false";
  write_object(d.input, m.key("input"));
  write_string(d.op.as_str(), m.key("op"));
  write_object(d.output, m.key("output"));
  write_number(d.schema_version.value, m.key("schema_version"));
  m.close();
}

}  // namespace

void write_canonical(const HostCapabilityManifest& manifest, std::string& out) {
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
    std::string& o = m.key("namespaces");
    o += '[';
    bool first = true;
    for (const auto& ns : manifest.namespaces) {
      if (!first) o += ',';
      first = false;
      write_string(ns.as_str(), o);
    }
    o += ']';
  }
  write_strings(manifest.roles, m.key("roles"));
  write_number(manifest.schema_version.value, m.key("schema_version"));
  if (!manifest.tools.empty()) {
    std::string& o = m.key("tools");
    o += '[';
    bool first = true;
    for (const ToolDescriptor& d : manifest.tools) {
      if (!first) o += ',';
      first = false;
      write_descriptor(d, o);
    }
    o += ']';
  }
  m.close();
}

std::string to_canonical(const HostCapabilityManifest& manifest) {
  std::string out;
  write_canonical(manifest, out);
  return out;
}

}  // namespace korva::schemas
