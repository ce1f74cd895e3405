// The JSON text reader on arbitrary bytes: no crash, no hang, no leak; what
// it accepts writes back to compact text that reads to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/canonical.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto text = korva::json::parse(in);
  auto bytes = korva::json::parse_bytes(in);
  if (bytes.ok() && !text.ok()) std::abort();  // bytes are the stricter path
  if (!bytes.ok()) return 0;
  std::string compact = korva::json::to_compact(*bytes);
  auto again = korva::json::parse_bytes(compact);
  if (!again.ok() || !(*again == *bytes)) std::abort();
  std::string canonical = korva::json::to_canonical(*bytes);
  if (!korva::json::parse_bytes(canonical).ok()) std::abort();
  return 0;
}
