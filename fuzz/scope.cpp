// A record reader (Scope) on arbitrary bytes: no crash, no hang, no leak. The
// text path and the value path agree: what text accepts, the value read of
// the same document accepts as an equal record, and writing reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "schemas/common/scope.hpp"

using namespace korva;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto rec = schemas::from_bytes<schemas::Scope>(in);
  auto val = json::parse_bytes(in);
  if (rec.ok()) {
    if (!val.ok()) std::abort();
    auto from_val = schemas::from_value<schemas::Scope>(*val);
    if (!from_val.ok() || !(*from_val == *rec)) std::abort();
    auto back = schemas::from_text<schemas::Scope>(schemas::to_compact(*rec));
    if (!back.ok() || !(*back == *rec)) std::abort();
  }
  return 0;
}
