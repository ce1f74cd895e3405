// The realistic request that the JSON benchmarks parse: about 1 KB, the
// shape of a signed invoke request with a tool's arguments.
#pragma once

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

}  // namespace korva::bench
