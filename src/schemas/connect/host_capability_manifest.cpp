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

using json::detail::write_canonical_object;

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
  write_canonical_object(d.input, m.key("input"));
  write_string(d.op.as_str(), m.key("op"));
  write_canonical_object(d.output, m.key("output"));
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
    for (const auto& [k, v] : manifest.extensions) write_canonical_object(v, e.key(k.as_str()));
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
