// The extract-response union on arbitrary bytes: no crash, no hang, no leak.
// What the text path accepts, the value read of the same document accepts
// too, and every accepted response writes compact text that reads back to the
// same text, as compact text and as a generic value. Texts are compared rather
// than records so that a -0.0 is told from a 0.0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/write.hpp"
#include "schemas/ops/extract_response.hpp"

using namespace korva;
using schemas::ExtractResponse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto rec = schemas::from_bytes<ExtractResponse>(in);
  if (!rec.ok()) return 0;
  const std::string text = schemas::to_compact(*rec);

  auto val = json::parse_bytes(in);
  if (!val.ok()) std::abort();
  auto from_val = schemas::from_value<ExtractResponse>(*val);
  if (!from_val.ok() || schemas::to_compact(*from_val) != text) std::abort();

  auto back = schemas::from_bytes<ExtractResponse>(text);
  if (!back.ok() || schemas::to_compact(*back) != text) std::abort();

  json::Value as_value = schemas::to_value(*rec);
  if (json::to_compact(as_value) != text) std::abort();
  auto back_val = schemas::from_value<ExtractResponse>(as_value);
  if (!back_val.ok() || schemas::to_compact(*back_val) != text) std::abort();
  return 0;
}
