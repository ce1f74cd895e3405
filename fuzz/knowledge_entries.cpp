// Lists of knowledge entries on arbitrary bytes: no crash, no hang. Every
// accepted list writes compact text that reads back to an equal list (and to
// the same text, so that a -0.0 is told from a 0.0), the value writer agrees
// with the compact writer, and the generic value of the same document reads
// to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/write.hpp"
#include "schemas/data/knowledge_entry.hpp"

using namespace korva;
using Entries = std::vector<schemas::KnowledgeEntry>;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto list = schemas::from_bytes<Entries>(in);
  if (!list.ok()) {
    (void)list.error().display();
    return 0;
  }
  const std::string text = schemas::to_compact(*list);

  auto back = schemas::from_bytes<Entries>(text);
  if (!back.ok() || !(*back == *list) || schemas::to_compact(*back) != text) std::abort();

  json::Value as_value = schemas::to_value(*list);
  if (json::to_compact(as_value) != text) std::abort();
  auto back_val = schemas::from_value<Entries>(as_value);
  if (!back_val.ok() || !(*back_val == *list)) std::abort();

  auto parsed = json::parse_bytes(in);
  if (!parsed.ok()) std::abort();
  auto from_val = schemas::from_value<Entries>(*parsed);
  if (!from_val.ok() || !(*from_val == *list)) std::abort();
  return 0;
}
