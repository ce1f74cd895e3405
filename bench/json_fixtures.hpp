// The realistic messages that the JSON benchmarks parse: a request of about
// 1 KB, the shape of a signed invoke request with a tool's arguments, and a
// list of knowledge entries of about a given size.
#pragma once

#include <cstddef>
#include <string>

namespace korva::bench {

inline std::string request_1k() {
  std::string args;
  for (int i = 0; i < 8; ++i) {
    if (i) args += ',';
    args += "\"field_" + std::to_string(i) + "\":{\"query\":\"knowledge entries about item " + std::to_string(i) +
            "\",\"limit\":" + std::to_string(10 + i) + ",\"weight\":" + std::to_string(0.25 * i) +
            ",\"flags\":[true,false,null]}";
  }
  return R"({"auth":null,"extensions":{},"op":"tools.search.find_entries","payload":{"arguments":{)" + args +
         R"(}},"request_id":"6f1c1f0e-8d2a-4f5b-9a53-0b6f2d6f1e11","sequence":42,)"
         R"("session_id":"c2Vzc2lvbi1pZC0wMTIzNDU2Nzg5","signature":)"
         R"("VGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgaGFzIHRoZSByaWdodCBsZW5ndGggZm9yIGJlbmNobWFyaw"})";
}

// A list of knowledge entries, just under `bytes` long.
inline std::string list_of_entries(std::size_t bytes) {
  std::string out = "[";
  for (int i = 0; out.size() < bytes - 600; ++i) {
    if (i) out += ',';
    out += R"({"entry_id":"entry-)" + std::to_string(i) +
           R"(","entry_type":"person","body":{"attributes":[{"trait_type":"name","value":"Person number )" +
           std::to_string(i) +
           R"("},{"trait_type":"age","value":)" + std::to_string(20 + i) +
           R"(}],"computable":{},"state":{"score":)" + std::to_string(i * 1.5) +
           R"(},"summary":"A short summary of the entry, with \"quotes\" and a newline\n in it.","tags":["a","b","c"]},)"
           R"("source_anchor":{"source_id":"doc-1","span":{"start":)" +
           std::to_string(i * 100) + R"(,"end":)" + std::to_string(i * 100 + 42) +
           R"(}},"created_at":"2024-05-01T10:30:00.500Z","extensions":{"x_meta":{"rank":)" + std::to_string(i) +
           R"(}}})";
  }
  return out + "]";
}

}  // namespace korva::bench
