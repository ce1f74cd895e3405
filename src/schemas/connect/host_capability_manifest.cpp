#include "schemas/connect/host_capability_manifest.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "json/canonical.hpp"

namespace korva::schemas {

namespace {

// The json layer's appending writers set up an output sink per call, which
// costs a pass over the buffer's spare capacity each time. A manifest is a
// hundred or so small strings, so strings, integers and free-form values are
// written here with plain appends; only non-integral numbers (and the rare
// object whose byte order is not its UTF-16 order) go through the json layer.

// True when none of the eight bytes at `p` is below 0x20, a quote or a
// backslash (each such byte sets the high bit of its lane).
inline bool clean8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t below = (w - kOnes * 0x20) & ~w;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return ((below | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHigh) == 0;
}

// RFC 8785 string escapes: quote and backslash, \b \f \n \r \t, other
// control characters as \u00xx (lower-case hex); everything else as is.
void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  for (;;) {
    while (end - p >= 8 && clean8(p)) p += 8;
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c == '"' || c == '\\') break;
      ++p;
    }
    if (p == end) break;
    out.append(run, static_cast<std::size_t>(p - run));
    const auto c = static_cast<unsigned char>(*p);
    run = ++p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(run, static_cast<std::size_t>(p - run));
  out += '"';
}

// Integers up to 2^53 in magnitude are exact doubles, written as plain
// integers; larger ones are rounded to the nearest double first, as every
// canonical number.
constexpr std::uint64_t kExactInt = std::uint64_t{1} << 53;

template <class I>
void write_integer(I i, std::string& out) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, i).ptr - buf));
}

void write_number(std::uint64_t u, std::string& out) {
  if (u <= kExactInt) {
    write_integer(u, out);
  } else {
    json::write_canonical_number(static_cast<double>(u), out);
  }
}

class Members {
 public:
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    write_string(name, out_);
    out_ += ':';
    return out_;
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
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

void write_object(const json::Object& o, std::string& out);

void write_value(const json::Value& v, std::string& out) {
  switch (v.kind()) {
    case json::Kind::null: out += "null"; return;
    case json::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case json::Kind::u64: write_number(v.as_u64(), out); return;
    case json::Kind::i64: {
      const std::int64_t i = v.as_i64();
      if (i >= -static_cast<std::int64_t>(kExactInt)) {
        write_integer(i, out);
      } else {
        json::write_canonical_number(static_cast<double>(i), out);
      }
      return;
    }
    case json::Kind::f64: json::write_canonical_number(v.as_f64(), out); return;
    case json::Kind::string: write_string(v.as_string(), out); return;
    case json::Kind::array: {
      out += '[';
      bool first = true;
      for (const json::Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value(e, out);
      }
      out += ']';
      return;
    }
    case json::Kind::object: write_object(v.as_object(), out); return;
  }
}

void write_object(const json::Object& o, std::string& out) {
  if (!byte_order_is_utf16_order(o)) {
    json::write_canonical(json::Value(o), out);  // re-sorts by UTF-16 code units
    return;
  }
  Members m(out);
  for (const json::Member& member : o) write_value(member.value, m.key(member.key));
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

namespace korva::schemas {
KORVA_SCHEMAS_INSTANTIATE(HostCapabilityManifestAuthority);
KORVA_SCHEMAS_INSTANTIATE(HostCapabilityManifest);
KORVA_SCHEMAS_INSTANTIATE(std::vector<HostCapabilityManifest>);
}  // namespace korva::schemas
