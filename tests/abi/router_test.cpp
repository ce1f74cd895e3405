// The exported router: an empty one, registration of an exported dialing
// connection (which the router keeps after the host frees its handle),
// routed tool calls and port operations, and the refusals before selection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session.hpp"

namespace korva::abi_test {
namespace {

Obj new_router() {
  Status st = ok_status();
  return router_obj(KC(korva_connect_fn_func_new_multi_peer_router_ffi)(&st));
}

std::vector<std::string> list_peers(const Obj& router) {
  Status st = ok_status();
  Dec d(take(KC(korva_connect_fn_method_multipeerrouterffi_list_peers)(router.use(), &st)));
  std::vector<std::string> out(static_cast<std::size_t>(d.i32()));
  for (auto& p : out) p = d.text();
  return out;
}

TextOutcome routed_invoke(const Obj& router, const std::string& id, const std::string& args) {
  Status st = ok_status();
  Buffer b = KC(korva_connect_fn_method_multipeerrouterffi_invoke_tool)(router.use(), make_buffer(id),
                                                                        make_buffer(args), &st);
  return text_outcome(b, st);
}

TEST(Router, AnEmptyRouterAnswersItselfAndRefusesToRoute) {
  Obj router = new_router();
  EXPECT_EQ(list_peers(router), std::vector<std::string>{});
  Status st = ok_status();
  auto m = text_outcome(KC(korva_connect_fn_method_multipeerrouterffi_get_host_capability_manifest)(router.use(), &st),
                        st);
  ASSERT_TRUE(m.text) << m.error.message;
  EXPECT_NE(m.text->find(R"("host_id":"multi-peer-router")"), std::string::npos) << *m.text;
  EXPECT_NE(m.text->find(R"("router":{"peers":[]})"), std::string::npos) << *m.text;

  auto entry = text_outcome(
      KC(korva_connect_fn_method_multipeerrouterffi_get_knowledge_entry)(router.use(), make_buffer("e1"), &st), st);
  ASSERT_FALSE(entry.text);
  EXPECT_EQ(entry.error.a, "CAPABILITY_PORT_MISSING");
  EXPECT_NE(entry.error.message.find("no established peer registered"), std::string::npos) << entry.error.message;
  EXPECT_EQ(entry.error.kind, "no_capable_peer");
  EXPECT_EQ(entry.error.wire_code, "no_capable_peer");

  // The arguments are read before the id is examined; a well-formed call
  // with a bad id is the grammar's refusal, also without peers.
  auto malformed = routed_invoke(router, "no-prefix", "{");
  EXPECT_EQ(malformed.error.a, "INVALID_INPUT");
  EXPECT_EQ(malformed.error.message.rfind("invalid tool arguments JSON: ", 0), 0u) << malformed.error.message;
  auto bad_id = routed_invoke(router, "no-prefix", "{}");
  EXPECT_EQ(bad_id.error.a, "INVALID_INPUT");
  EXPECT_EQ(bad_id.error.message.rfind("Tool capability id must start with", 0), 0u) << bad_id.error.message;
  EXPECT_EQ(bad_id.error.kind, std::nullopt);

  // Unregistering an unknown peer changes nothing.
  st = ok_status();
  KC(korva_connect_fn_method_multipeerrouterffi_unregister_peer)(router.use(), make_buffer("nobody"), &st);
  EXPECT_EQ(st.code, 0);
}

TEST(Router, RoutesToARegisteredConnectionAfterTheHostFreedItsHandle) {
  auto ports = std::make_shared<PortsHost>();
  ports->methods["put_knowledge_entry"] = [](const std::vector<std::string>& args, Buffer* out, Status*) {
    answer_text(out, args.at(0));
  };
  Session s;
  s.open(Hosts::get().add(ports), [](const Obj& r) { ASSERT_EQ(register_on(r, true, kEcho, echo_tool()), 0); });
  Obj router = new_router();

  Status st = ok_status();
  for (int i = 0; i < 2; ++i) {  // registering again gives the same id
    auto id = text_outcome(
        KC(korva_connect_fn_method_multipeerrouterffi_register_peer)(router.use(), s.adapter.use(), &st), st);
    ASSERT_TRUE(id.text) << id.error.message;
    EXPECT_EQ(*id.text, s.server.peer_id);
  }
  EXPECT_EQ(list_peers(router), std::vector<std::string>{s.server.peer_id});

  // The host gives up its handle but one reference, kept for the close.
  const uint64_t for_close = s.adapter.use();
  s.adapter.reset();

  auto r = routed_invoke(router, kEcho, R"({"x":1})");
  ASSERT_TRUE(r.text) << r.error.message;
  EXPECT_EQ(*r.text, R"({"echo":{"x":1}})");
  auto put = text_outcome(KC(korva_connect_fn_method_multipeerrouterffi_put_knowledge_entry)(
                              router.use(),
                              make_buffer(R"({"body":{},"canonical_name":"c","entry_id":"e1","entry_type":"t",)"
                                          R"("extensions":{},"schema_version":1,"status":"active"})"),
                              none(), &st),
                          st);
  ASSERT_TRUE(put.text) << put.error.message;
  {
    std::lock_guard lock(ports->mutex);
    EXPECT_EQ(ports->seen["put_knowledge_entry"].at(0).at(1), std::string(1, '\0'));  // absent stays absent
  }

  // A closed connection stays registered but is not routed to.
  KC(korva_connect_fn_method_remoteadapterffi_close)(for_close, &st);
  auto closed = routed_invoke(router, kEcho, "{}");
  EXPECT_EQ(closed.error.a, "CAPABILITY_PORT_MISSING");
  EXPECT_EQ(list_peers(router), std::vector<std::string>{s.server.peer_id});
  KC(korva_connect_fn_method_multipeerrouterffi_unregister_peer)(router.use(), make_buffer(s.server.peer_id), &st);
  EXPECT_EQ(list_peers(router), std::vector<std::string>{});
  router.reset();
  s.close_all();
  EXPECT_EQ(Hosts::get().violations(), std::vector<std::string>{});
}

// When the router holds the last share of a connection (the host freed its
// adapter handles), replacing it with another connection of the same peer
// id, or unregistering that id, closes it: its host transport is released
// before the call returns, once, and the other connection goes on.
TEST(Router, ReplacingOrUnregisteringTheLastShareClosesTheConnectionBeforeReturning) {
  Session first, second;  // the same server identity: one peer id
  first.open();
  second.open(std::nullopt, [](const Obj& r) { ASSERT_EQ(register_on(r, true, kEcho, echo_tool()), 0); });
  ASSERT_EQ(first.server.peer_id, second.server.peer_id);
  Obj router = new_router();
  const auto register_peer = [&](Obj& adapter) {
    Status st = ok_status();
    auto id = text_outcome(
        KC(korva_connect_fn_method_multipeerrouterffi_register_peer)(router.use(), adapter.use(), &st), st);
    adapter.reset();  // the router's share is the last
    return id.text.value_or(id.error.message);
  };

  ASSERT_EQ(register_peer(first.adapter), first.server.peer_id);
  EXPECT_EQ(Hosts::get().frees(first.transports.ha), 0);
  ASSERT_EQ(register_peer(second.adapter), second.server.peer_id);
  EXPECT_EQ(Hosts::get().frees(first.transports.ha), 1) << "the replaced connection's transport";
  EXPECT_EQ(Hosts::get().frees(second.transports.ha), 0);
  auto routed = routed_invoke(router, kEcho, "{}");
  EXPECT_EQ(routed.text, std::optional<std::string>(R"({"echo":{}})")) << routed.error.message;

  Status st = ok_status();
  KC(korva_connect_fn_method_multipeerrouterffi_unregister_peer)(router.use(), make_buffer(second.server.peer_id),
                                                                  &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(Hosts::get().frees(second.transports.ha), 1) << "the unregistered connection's transport";
  EXPECT_EQ(list_peers(router), std::vector<std::string>{});
  router.reset();
  first.close_all();
  second.close_all();
  EXPECT_EQ(Hosts::get().violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korva::abi_test
