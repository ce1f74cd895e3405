// A serving host that answers port operations through its ports handler,
// and the dialing host that calls them, both through the exported
// interface: what the host is handed, and how its answers come back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session.hpp"

namespace korva::abi_test {
namespace {

// Payloads go over as-is. kEntry is also what the put_knowledge_entry answer echoes back, so the
// two must compare equal byte for byte.
const std::string kEntry =
    R"({"body":{},"canonical_name":"c","entry_id":"e1","entry_type":"t","extensions":{},"schema_version":1,"status":"active"})";
const std::string kScope = R"({"scope_id":"s"})";
const std::string kFinding =
    R"({"description":"d","extensions":{},"finding_id":"f1","schema_version":1,"severity":"s","status":"open","title":"t"})";
const std::string kCompute = R"({"computable":{},"entry_id":"e","session_id":"s"})";
const std::string kExtract = R"({"run_id":"r1","sources":[]})";

using Answer = std::function<void(const std::vector<std::string>&, Buffer*, Status*)>;
// The answer ignores the arguments it receives and always answers with the same text.
Answer text_answer(std::string text) {
  return [text](const std::vector<std::string>&, Buffer* out, Status*) { answer_text(out, text); };
}

class Ports : public ::testing::Test {
 protected:
  // The ports host is registered first, and the handle that registration returns is what the
  // session opens with.
  void SetUp() override {
    ports_ = std::make_shared<PortsHost>();
    s_.open(Hosts::get().add(ports_));
  }
  // After every connection is closed, the host's handle must have been freed exactly once, and the
  // host side must have recorded no violations.
  void TearDown() override {
    s_.close_all();
    EXPECT_EQ(Hosts::get().frees(s_.ports_handle), 1);
    EXPECT_EQ(Hosts::get().violations(), std::vector<std::string>{});
  }
  // methods and seen are guarded by the host's mutex, so installing a handler and reading what was
  // seen both take it.
  void serve(const std::string& method, Answer a) {
    std::lock_guard lock(ports_->mutex);
    ports_->methods[method] = std::move(a);
  }
  std::vector<std::vector<std::string>> seen(const std::string& method) {
    std::lock_guard lock(ports_->mutex);
    return ports_->seen[method];
  }

  Session s_;
  std::shared_ptr<PortsHost> ports_;
};

TEST_F(Ports, ArgumentsReachTheHostInTheirEncodings) {
  serve("list_rules", text_answer("[]"));
  serve("put_knowledge_entry", [](const std::vector<std::string>& args, Buffer* out, Status*) {
    answer_text(out, args.at(0));  // stores what it was given
  });
  Status st = ok_status();
  auto rules = text_outcome(KC(korva_connect_fn_method_remoteadapterffi_list_rules)(s_.adapter.use(), text_list({}), &st), st);
  ASSERT_TRUE(rules.text) << rules.error.message;
  EXPECT_EQ(*rules.text, "[]");
  // text_list({}) reaches the host as four zero bytes, a zero count as a 4-byte big-endian number.
  EXPECT_EQ(seen("list_rules").at(0).at(0), std::string(4, '\0'));

  // The same handler is called once without and once with the optional revision, so both optional
  // encodings are checked.
  for (bool with_revision : {false, true}) {
    auto put = text_outcome(KC(korva_connect_fn_method_remoteadapterffi_put_knowledge_entry)(
                                s_.adapter.use(), make_buffer(kEntry), with_revision ? some_u64(7) : none(), &st),
                            st);
    ASSERT_TRUE(put.text) << put.error.message;
    EXPECT_EQ(*put.text, kEntry);
  }
  auto calls = seen("put_knowledge_entry");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].at(0), kEntry);
  // An absent optional is a single 0 byte. A present one is a 1 followed by the value as an 8-byte
  // big-endian number, as the next line shows for 7.
  EXPECT_EQ(calls[0].at(1), std::string(1, '\0'));
  EXPECT_EQ(calls[1].at(1), std::string("\x01\0\0\0\0\0\0\0\x07", 9));
}

// When text is set the call must succeed with exactly that text. Otherwise code must match and the
// message must start with message_start.
struct PortCase {
  const char* name;
  const char* method;  // the host method, and the label in messages
  std::function<Buffer(Status*)> call;  // the dialer's exported call
  Answer answer;
  std::optional<std::string> text;
  std::string code, message_start;
};

TEST_F(Ports, HostAnswersMapOntoResultsAndRejects) {
  // The closure keeps fn and a copy of arg, and makes a fresh buffer on each call, because the
  // call takes the buffer it is given.
  auto adapter = [this](auto fn, std::string arg) {
    return [this, fn, arg](Status* st) { return fn(s_.adapter.use(), make_buffer(arg), st); };
  };
  const auto list_entries = adapter(KC(korva_connect_fn_method_remoteadapterffi_list_knowledge_entries), kScope);
  // The cases show that " [] " comes back trimmed to "[]", and that an object where a list belongs
  // becomes INTERNAL_ERROR. A Dial error and a status 2 fault both become INTERNAL_ERROR with the
  // method's name in the message. A Rejected error keeps its own code and message.
  const std::vector<PortCase> cases = {
      {"an empty list", "list_knowledge_entries", list_entries, text_answer(" [] "), "[]", "", ""},
      {"an object for a list", "list_knowledge_entries", list_entries, text_answer("{}"), {}, "INTERNAL_ERROR",
       "foreign ports handler returned malformed JSON for list_knowledge_entries: "},
      {"Dial", "put_findings", adapter(KC(korva_connect_fn_method_remoteadapterffi_put_findings), "[" + kFinding + "]"),
       [](const std::vector<std::string>&, Buffer*, Status* st) { answer_error(st, ffi_dial("handshake", "nope")); },
       {}, "INTERNAL_ERROR", "foreign ports handler threw Dial(handshake) for put_findings: nope"},
      {"declined", "extract", adapter(KC(korva_connect_fn_method_remoteadapterffi_extract), kExtract),
       [](const std::vector<std::string>&, Buffer*, Status* st) {
         answer_error(st, ffi_rejected("CAPABILITY_PORT_MISSING", "no extraction here"));
       },
       {}, "CAPABILITY_PORT_MISSING", "no extraction here"},
      {"status 2", "compute", adapter(KC(korva_connect_fn_method_remoteadapterffi_compute), kCompute),
       [](const std::vector<std::string>&, Buffer*, Status* st) { answer_fault(st, "compute crashed"); }, {},
       "INTERNAL_ERROR", "foreign ports handler task failed for compute: "},
  };
  // All cases run in one session, and serve replaces each method's handler before its call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.method, c.answer);
    Status st = ok_status();
    Buffer b = c.call(&st);
    TextOutcome r = text_outcome(b, st);
    if (c.text) {
      ASSERT_TRUE(r.text) << r.error.message;
      EXPECT_EQ(*r.text, *c.text);
      continue;
    }
    ASSERT_FALSE(r.text);
    EXPECT_EQ(r.error.a, c.code);
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the expected text.
    EXPECT_EQ(r.error.message.rfind(c.message_start, 0), 0u) << r.error.message;
  }
}

}  // namespace
}  // namespace korva::abi_test
