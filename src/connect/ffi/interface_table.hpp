// The exported interface, in one table: every free function, object,
// constructor, method, callback interface and error that crosses the C ABI,
// with argument names and types, result and error types and documentation.
//
// The build-time generator (tools/ffi_gen) produces from it the export
// thunks (argument reading and result writing around the implementation in
// korva::ffi::exports), the C header, the linker's export list, and the
// metadata records with their checksums. A new export is a row here plus
// its implementation; nothing else names it.
//
// Documentation texts hold no backslash (generated docstrings would break);
// the generator refuses one.
#pragma once

#include "connect/ffi/interface_model.hpp"

namespace korva::ffi::interface {

// Builds the whole exported interface as one Interface value: errors, free functions and plain
// objects are assigned as braced lists, then the connection constructors and connection objects
// are appended with push_back, and the callback interfaces are assigned last. Rows refer to each
// other only by exported name: each Callable's error names an entry of api.errors, and each
// object() or callback() type names an entry of api.objects or api.callbacks. The helpers
// adapter_query and routed, and the shared texts may_call, never_reenter and never_wait_for_close,
// stamp out repeated rows and documentation. Appending relies on the braced assignments having run
// first; a later assignment to the same list would discard the appended rows.
inline Interface korva_connect_interface() {
  // Every list starts empty and is filled below, so a section left out simply exports nothing of
  // that kind.
  Interface api;
  // library, namespace_ and module_path all get the same text here; they are separate fields, so
  // changing one leaves the other two as they are.
  api.library = "korva_connect";
  api.namespace_ = "korva_connect";
  api.module_path = "korva_connect";

  // One Type for the envelope of the exported LoopbackTransport's send and recv and of the host
  // Transport callback's send and recv, so the two transports always declare the same message
  // type; changing it changes both together.
  const Type transport_bytes = bytes();

  // ----- errors ------------------------------------------------------------
  api.errors = {
      {"FfiError", "::korva::ffi::FfiError",
       "The error of the connection objects, their constructors and the host's tool and ports handlers.",
       {{"Dial", {{"kind", text()}, {"message", text()}},
         "A connection constructor failed before any object existed; kind is config, handshake, "
         "protocol_version_mismatch or timeout."},
        {"Rejected",
         {{"code", text()}, {"message", text()}, {"kind", optional(text())}, {"wire_code", optional(text())}},
         "A request, registration or argument was rejected, or a fault was caught (kind panic)."}}},
      {"TransportError", "::korva::ffi::TransportError", "The error of a transport operation.",
       {{"Closed", {}, "The connection is closed."}, {"Io", {{"message", text()}}, "The transport failed."}}},
      {"CoreError", "::korva::ffi::CoreError", "Hello and identity failures of the protocol primitives.",
       {{"InvalidHelloSignature", {}, "The hello signature does not verify."},
        {"NonceReplay", {}, "The hello nonce was seen before."},
        {"HandshakeFailed", {{"reason", text()}}, "The hello does not bind the expected peer, or cannot be read."},
        {"InvalidNonce", {{"message", text()}}, "The nonce is not acceptable."},
        {"Crypto", {{"message", text()}}, "A key or secret cannot be used."},
        {"Jcs", {{"message", text()}}, "The canonical hello bytes or the hello text cannot be written."},
        {"TokenInvalid", {{"message", text()}}, "A capability token is invalid."},
        {"ProtocolVersionMismatch", {{"reason", text()}}, "The hello speaks another protocol version."}}},
      {"CoreInvokeError", "::korva::ffi::CoreInvokeError", "Sequence and correlation failures of the invoke path.",
       {{"SequenceExhausted", {}, "Every sequence has been handed out; reopen the session."},
        {"InboundSequenceMismatch", {{"expected", u64()}, {"actual", i64()}},
         "The sequence is not the next one expected."},
        {"CorrelationMismatch", {}, "A response does not echo its request."}}},
  };

  // ----- free functions ------------------------------------------------------
  api.functions = {
      {"check_response_correlation",
       {{"expected_session_id", text()},
        {"expected_sequence", u64()},
        {"expected_request_id", text()},
        {"actual_session_id", text()},
        {"actual_sequence", u64()},
        {"actual_request_id", text()}},
       nothing(),
       "CoreInvokeError",
       "Succeeds when a response echoes the session id, sequence and request id of its request."},
      {"derive_peer_id_from_ed25519_pubkey", {{"pubkey", bytes()}}, text(), "CoreError",
       "The peer id of a 32-byte Ed25519 public key."},
      {"dispatch_allowed",
       {{"op", text()}, {"negotiated_capabilities", list(text())}},
       boolean(),
       std::nullopt,
       "True when the op requires a capability and the negotiated capabilities hold it."},
      {"is_allowlisted", {{"allowlist", list(text()), kViewed}, {"peer_id", text(), kViewed}}, boolean(), std::nullopt,
       "True when the peer id is in the allowlist, compared byte for byte."},
      {"loopback_transport_pair", {}, object("LoopbackTransportPair"), std::nullopt,
       "Two connected in-memory transport ends."},
      {"protocol_version", {}, u64(), std::nullopt, "The connect protocol version, always 1."},
      {"required_capability", {{"op", text()}}, optional(text()), std::nullopt,
       "The capability an op requires, if any."},
      {"sign_hello_ed25519",
       {{"secret", bytes()}, {"nonce", text()}, {"host_json", text()}},
       text(),
       "CoreError",
       "A signed hello as compact JSON, from a 32-byte seed, a nonce and the host manifest as JSON."},
      {"verify_hello_ed25519",
       {{"public_key", bytes()}, {"expected_peer_id", text()}, {"hello_json", text()}},
       nothing(),
       "CoreError",
       "Verifies a hello against a 32-byte public key and the peer id it must carry."},
  };

  // ----- objects ---------------------------------------------------------------
  api.objects = {
      {"InboundSequence", "::korva::ffi::InboundSequence",
       "The next inbound sequence that will be accepted, starting at 0.",
       {{"new", {}, object("InboundSequence"), std::nullopt, "A fresh expectation of 0."}},
       {{"advance", {{"sequence", i64()}}, u64(), "CoreInvokeError",
         "Accepts the expected sequence and returns the new expectation."}}},
      {"LoopbackTransport", "::korva::ffi::LoopbackTransport", "One end of an in-memory connection.",
       {},
       {{"close", {}, nothing(), "TransportError", "Closes both directions of the connection."},
        {"recv", {}, transport_bytes, "TransportError", "Waits for the next message from the other end."},
        {"send", {{"envelope", transport_bytes}}, nothing(), "TransportError",
         "Delivers one message to the other end."}}},
      {"LoopbackTransportPair", "::korva::ffi::LoopbackTransportPair", "The two ends of an in-memory connection.",
       {},
       {{"client", {}, object("LoopbackTransport"), std::nullopt, "The client end."},
        {"server", {}, object("LoopbackTransport"), std::nullopt, "The server end."}}},
      {"NonceStore", "::korva::ffi::NonceStore", "The record of accepted (peer id, nonce) pairs.",
       {{"new", {}, object("NonceStore"), std::nullopt, "An empty store."}},
       {{"check_and_record", {{"peer_id", text()}, {"nonce", text()}}, boolean(), std::nullopt,
         "Records the pair; true when it was new, false on a replay."}}},
      {"OutboundSequence", "::korva::ffi::OutboundSequence", "The next outbound sequence, starting at 0.",
       {{"new", {}, object("OutboundSequence"), std::nullopt, "A fresh counter at 0."}},
       {{"allocate", {}, u64(), "CoreInvokeError", "Hands out the next sequence."}}},
  };


  // ----- connection objects --------------------------------------------------
  // The dialing and serving objects and the router: their constructors, and
  // their methods (records cross as compact JSON text, failures as FfiError).
  const Type opt_text = optional(text());
  // An optional u64 for expected_base_revision, shared by the adapter's and the router's
  // put_knowledge_entry and put_relation so all four rows declare one type; the absent case is the
  // Optional's empty value.
  const Type rev = optional(u64());
  // Appended after the nine braced free functions, so the connection constructors come last in the
  // table's order of functions. The result names the RemoteAdapterFFI object appended below and
  // the error names the FfiError entry above; the transport is the host's Transport callback
  // interface, not the exported loopback object.
  api.functions.push_back(
      {"connect_remote_adapter_ffi",
       {{"transport", callback("Transport")},
        {"local_seed", bytes()},
        {"local_manifest_json", text()},
        {"remote_pubkey", bytes()},
        {"allowlist", list(text())},
        {"invoke_timeout_ms", optional(u64())}},
       object("RemoteAdapterFFI"),
       "FfiError",
       "Dials a peer over a connected host transport and returns the established connection. The seed and the "
       "peer's public key are 32 bytes each; an empty allowlist admits no peer; the timeout bounds each handshake "
       "step and each request (default 5000 ms)."});
  // Unlike the dialer, the responder takes peer_keys as a Map, whose Type carries two parts (key
  // text, value bytes), and ports as an Optional wrapping the PortsHandler callback, so the host
  // may pass no ports handler at all.
  api.functions.push_back(
      {"connect_responder_ffi",
       {{"transport", callback("Transport")},
        {"seed", bytes()},
        {"manifest_json", text()},
        {"allowlist", list(text())},
        {"peer_keys", map(text(), bytes())},
        {"ports", optional(callback("PortsHandler"))},
        {"invoke_timeout_ms", optional(u64())}},
       object("ConnectResponderFFI"),
       "FfiError",
       "Serves one dialer over a connected host transport. Returns at once; the handshake runs in the background "
       "and a failed one shows as state Closed. Without ports, port and extract invokes are refused."});
  // No arguments and no declared error (std::nullopt), so this constructor cannot report a failure
  // across the C ABI; its documentation is empty, as for several router rows below.
  api.functions.push_back({"new_multi_peer_router_ffi", {}, object("MultiPeerRouterFFI"), std::nullopt, ""});

  // Stamps out the adapter's one-argument queries: a single text argument, a text result and the
  // FfiError error. For example, adapter_query("compute", "compute_request_json", doc) yields
  // compute(compute_request_json: text) -> text, failing with FfiError.
  auto adapter_query = [&](const char* name, const char* arg, const char* doc) {
    // Callable is an aggregate read in declaration order (name, args, result, error, doc); the
    // literal "FfiError" initializes the std::optional error, and the const char* name and
    // argument name become std::string.
    return Callable{name, {{arg, text()}}, text(), "FfiError", doc};
  };
  // RemoteAdapterFFI has no constructors ({}): a handle comes only from
  // connect_remote_adapter_ffi. Its state, session_id, remote_peer_id, remote_manifest and close
  // rows declare no error, so those calls cannot fail at the ABI; every other method declares
  // FfiError. The query rows come from adapter_query, while the rows with a revision or a list
  // argument are written out.
  api.objects.push_back(
      {"RemoteAdapterFFI", "::korva::ffi::RemoteAdapterFFI",
       "One established dialing connection. Every method call consumes one reference: clone the handle before "
       "each call. The call that gives up the connection's last reference (a free, a method call, or the router's "
       "unregister_peer or free for an adapter registered with it) closes the connection as close does and "
       "releases its host objects (transport, tool handlers) before it returns. close, made on a host thread, "
       "returns once the host transport's close and every call into the connection's host objects that had "
       "started have returned; from then on none starts but their release. Made inside a host callback, close "
       "or that last free waits for the transport's close only (inside that close, not even for it), and the "
       "host objects still in use are released after their last call ends. Made on a host thread, close or that "
       "last free waits for a running tool-handler call of the connection as long as that call runs, so a handler "
       "must never wait for a close or free of its own connection made on another thread (one it posted to the "
       "host's event loop, say): the two would wait for each other until the handler gives up. In a forked child "
       "a connection made before the fork is closed: state reads Closed, session_id, remote_peer_id and "
       "remote_manifest read absent, every other method but close fails at once (kind session_closed), close "
       "returns at once, nothing is sent, and its first close or free of a handle there releases its host objects "
       "without calling them otherwise.",
       {},
       {{"state", {}, text(), std::nullopt, "Disconnected, Handshaking, Established or Closed."},
        {"session_id", {}, opt_text, std::nullopt, "The session id, once established."},
        {"remote_peer_id", {}, opt_text, std::nullopt, "The peer's verified peer id, once established."},
        {"remote_manifest", {}, opt_text, std::nullopt, "The peer's host capability manifest as JSON."},
        {"register_tool_handler",
         {{"capability_id", text()}, {"handler", callback("ToolHandler")}},
         nothing(),
         "FfiError",
         "Serves the peer's reverse invokes of one tool; a later registration for the id replaces it."},
        {"invoke_tool",
         {{"capability_id", text()}, {"arguments_json", text()}},
         text(),
         "FfiError",
         "Calls a tool of the peer; the result as JSON."},
        adapter_query("get_knowledge_entry", "entry_id", "Reads a knowledge entry of the peer."),
        {"put_knowledge_entry",
         {{"entry_json", text()}, {"expected_base_revision", rev}},
         text(),
         "FfiError",
         "Stores a knowledge entry at the peer; the stored entry as JSON."},
        adapter_query("get_relation", "relation_id", "Reads a relation of the peer."),
        {"put_relation",
         {{"relation_json", text()}, {"expected_base_revision", rev}},
         text(),
         "FfiError",
         "Stores a relation at the peer; the stored relation as JSON."},
        adapter_query("list_knowledge_entries", "scope_json", "Lists the peer's knowledge entries in a scope."),
        adapter_query("list_timeline_events", "scope_json", "Lists the peer's timeline events in a scope."),
        adapter_query("put_findings", "findings_json", "Stores a JSON list of findings at the peer."),
        {"list_rules", {{"rule_refs", list(text())}}, text(), "FfiError", "Lists the peer's rules by reference."},
        {"get_host_capability_manifest", {}, text(), "FfiError",
         "The peer's manifest from its hello; sends nothing."},
        {"list_peer_host_capability_manifests", {}, text(), "FfiError", "The manifests of the peer's own peers."},
        adapter_query("list_fork_timeline_events", "scope_json", "Lists the timeline events of a fork branch."),
        adapter_query("compute", "compute_request_json", "Runs a compute request at the peer."),
        adapter_query("extract", "extract_request_json", "Runs an extract request at the peer."),
        adapter_query("project", "project_request_json", "Runs a project request at the peer."),
        {"close", {}, nothing(), std::nullopt,
         "Closes the session; pending requests fail. Never fails; closing twice does nothing."}}});
  // ConnectResponderFFI also has no constructors; a handle comes only from connect_responder_ffi.
  // Compared with the adapter it exports only the state and session reads, register_tool_handler,
  // invoke_tool and close: it has no port query methods, and the dialer's port calls reach the
  // host through the PortsHandler callback instead.
  api.objects.push_back(
      {"ConnectResponderFFI", "::korva::ffi::ConnectResponderFFI",
       "The serving side of one connection. Every method call consumes one reference: clone the handle before "
       "each call. The call that gives up the last reference (a free or a method call) closes the connection as "
       "close does and releases its host objects (transport, tool handlers, ports handler) before it returns. "
       "close, made on a host thread, returns once the host transport's close and every call into the "
       "connection's host objects that had started have returned; from then on none starts but their release. "
       "Made inside a host callback, close or that last free waits for the transport's close only (inside that "
       "close, not even for it), and the host objects still in use are released after their last call ends. Made "
       "on a host thread, close or that last free waits for a running tool-handler or ports-handler call of the "
       "connection as long as that call runs, so a handler must never wait for a close or free of its own "
       "connection made on another thread (one it posted to the host's event loop, say): the two would wait for "
       "each other until the handler gives up. In a forked child a connection made before the fork is closed: "
       "state reads Closed, session_id, remote_peer_id and remote_manifest read absent, every other method but "
       "close fails at once (kind session_closed), close returns at once, nothing is sent, and its first close or "
       "free of a handle there releases its host objects without calling them otherwise.",
       {},
       {{"state", {}, text(), std::nullopt, "Disconnected, Handshaking, Established or Closed."},
        {"session_id", {}, opt_text, std::nullopt, "The session id, once the handshake has recorded it."},
        {"remote_peer_id", {}, opt_text, std::nullopt, "The dialer's peer id, once the handshake has recorded it."},
        {"remote_manifest", {}, opt_text, std::nullopt, "The dialer's host capability manifest as JSON."},
        {"register_tool_handler",
         {{"capability_id", text()}, {"handler", callback("ToolHandler")}},
         nothing(),
         "FfiError",
         "Serves the dialer's invokes of one tool; a later registration for the id replaces it."},
        {"invoke_tool",
         {{"capability_id", text()}, {"arguments_json", text()}},
         text(),
         "FfiError",
         "Calls a tool of the dialer over the session; the result as JSON."},
        {"close", {}, nothing(), std::nullopt,
         "Closes the session and cancels running invokes. Never fails; closing twice does nothing."}}});

  // Stamps out router methods: any argument list, a text result, the FfiError error and an empty
  // documentation text. Unlike adapter_query the argument list is free, so zero, one or two
  // arguments fit, e.g. routed("put_relation", {{"relation_json", text()},
  // {"expected_base_revision", rev}}).
  auto routed = [&](const char* name, std::vector<Arg> args) {
    // args is taken by value and moved into the Callable, so each row's argument vector is built
    // once.
    return Callable{name, std::move(args), text(), "FfiError", ""};
  };
  // The router has no constructors (new_multi_peer_router_ffi makes it) and no close or state
  // rows. Among the port queries it exports no compute, extract, project or
  // list_fork_timeline_events, which the adapter does. list_peers and unregister_peer declare no
  // error, so they cannot fail at the ABI; register_peer takes a RemoteAdapterFFI handle and
  // returns text. invoke_tool is the only router row with documentation.
  api.objects.push_back(
      {"MultiPeerRouterFFI", "::korva::ffi::MultiPeerRouterFFI", "", {},
       {routed("get_host_capability_manifest", {}),
        routed("get_knowledge_entry", {{"entry_id", text()}}),
        routed("get_relation", {{"relation_id", text()}}),
        {"invoke_tool",
         {{"capability_id", text()}, {"arguments_json", text()}},
         text(),
         "FfiError",
         "Routes a tool invoke to the registered peer whose cached manifest advertises the exact tool capability; "
         "the lowest peer id wins ties. The router does all selection. When no peer can serve it, the call fails "
         "with Rejected, code CAPABILITY_PORT_MISSING, kind no_capable_peer and wire code no_capable_peer. An id "
         "without the 'tools.' prefix or grammar, or malformed arguments, fail with INVALID_INPUT before any "
         "selection and without traffic."},
        routed("list_knowledge_entries", {{"scope_json", text()}}),
        {"list_peers", {}, list(text()), std::nullopt, ""},
        routed("list_peer_host_capability_manifests", {}),
        routed("list_rules", {{"rule_refs", list(text())}}),
        routed("list_timeline_events", {{"scope_json", text()}}),
        routed("put_findings", {{"findings_json", text()}}),
        routed("put_knowledge_entry", {{"entry_json", text()}, {"expected_base_revision", rev}}),
        routed("put_relation", {{"relation_json", text()}, {"expected_base_revision", rev}}),
        {"register_peer", {{"adapter", object("RemoteAdapterFFI")}}, text(), "FfiError", ""},
        {"unregister_peer", {{"peer_id", text()}}, nothing(), std::nullopt, ""}}});

  // ----- callback interfaces ---------------------------------------------------
  // What a callback may call: the buffer functions, and clone, close and free of any handle (its own
  // connection's included); a transport's callbacks also the exported loopback ends.
  const std::string may_call =
      " Inside a callback the host may use the buffer functions and may clone handles and let go of them "
      "(close, free), those of its own connection included; a close or free made there waits for the closed "
      "connection's transport close only, never for running callbacks.";
  // never_reenter extends may_call with the ban on any other export. PortsHandler and ToolHandler
  // use it together with never_wait_for_close; Transport uses may_call alone with its own tail,
  // because a transport's callbacks may also call the exported loopback ends. Each shared text
  // starts with a space, so it reads as a new sentence after a doc that ends with a period.
  const std::string never_reenter =
      may_call + " It must never call back into any other exported function of this library.";
  // What a handler must never wait for: a close made on a host thread waits for the handler.
  const std::string never_wait_for_close =
      " A close or last free of its connection made on a host thread waits for a running call as long as it runs, "
      "so a handler must never wait for a close or free of its own connection made on another thread (one it "
      "posted to the host's event loop, say): the two would wait for each other until the handler gives up.";
  // Must stay optional(u64()): PortsHandlerProxy::put_knowledge_entry and put_relation encode the
  // revision with write_whole<ty::Optional<ty::U64>>, so the declared type and that encoding have
  // to agree.
  const Type opt_revision = optional(u64());
  // The PortsHandler rows are the adapter's port queries minus get_host_capability_manifest, which
  // RemoteServePortsBridge answers itself without calling the host. Every handler row returns text
  // with FfiError, while the Transport rows fail with TransportError. Each doc expression adds the
  // shared std::string texts to a literal (adjacent literals join first), giving one std::string.
  api.callbacks = {
      {"PortsHandler", "::korva::ffi::PortsHandlerProxy",
       "The host's port operations, served to the dialer; records cross as JSON text. Called on library "
       "threads, concurrently." +
           never_reenter + never_wait_for_close,
       {{"get_knowledge_entry", {{"entry_id", text()}}, text(), "FfiError", ""},
        {"put_knowledge_entry", {{"entry_json", text()}, {"expected_base_revision", opt_revision}}, text(),
         "FfiError", ""},
        {"get_relation", {{"relation_id", text()}}, text(), "FfiError", ""},
        {"put_relation", {{"relation_json", text()}, {"expected_base_revision", opt_revision}}, text(),
         "FfiError", ""},
        {"list_knowledge_entries", {{"scope_json", text()}}, text(), "FfiError", ""},
        {"list_timeline_events", {{"scope_json", text()}}, text(), "FfiError", ""},
        {"put_findings", {{"findings_json", text()}}, text(), "FfiError", ""},
        {"list_rules", {{"rule_refs", list(text())}}, text(), "FfiError", ""},
        {"list_peer_host_capability_manifests", {}, text(), "FfiError", ""},
        {"project", {{"project_request_json", text()}}, text(), "FfiError", ""},
        {"compute", {{"compute_request_json", text()}}, text(), "FfiError", ""},
        {"list_fork_timeline_events", {{"scope_json", text()}}, text(), "FfiError", ""},
        {"extract", {{"extract_request_json", text()}}, text(), "FfiError", ""}}},
      {"ToolHandler", "::korva::ffi::ToolHandlerProxy",
       "A host tool: takes the arguments as JSON text and returns the result as JSON text. Called on "
       "library threads, concurrently." +
           never_reenter + never_wait_for_close,
       {{"handle", {{"arguments_json", text()}}, text(), "FfiError", ""}}},
      {"Transport", "::korva::ffi::TransportProxy",
       "A connected, message-oriented connection supplied by the host. Called on library threads, "
       "concurrently. close must make a waiting recv return (Closed) and a stalled send fail (Closed or Io): a "
       "close or last free of the connection made on a host thread waits for them." +
           may_call +
           " A close or free of its own connection made inside this close does not wait for it. It may also "
           "call the exported loopback ends (LoopbackTransport), and no other exported function of this library.",
       {{"send", {{"envelope", transport_bytes}}, nothing(), "TransportError", ""},
        {"recv", {}, transport_bytes, "TransportError", ""},
        {"close", {}, nothing(), "TransportError", ""}}},
  };
  // Returned by value: each call builds a fresh table with no state shared between calls.
  return api;
}

}  // namespace korva::ffi::interface
