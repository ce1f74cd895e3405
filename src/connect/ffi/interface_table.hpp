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

inline Interface korva_connect_interface() {
  Interface api;
  api.library = "korva_connect";
  api.namespace_ = "korva_connect";
  api.module_path = "korva_connect";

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
      {"is_allowlisted", {{"allowlist", list(text())}, {"peer_id", text()}}, boolean(), std::nullopt,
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

  // ----- callback interfaces ---------------------------------------------------
  const std::string never_reenter = " It must never call back into any exported function of this library.";
  const Type opt_revision = optional(u64());
  api.callbacks = {
      {"PortsHandler", "::korva::ffi::PortsHandlerProxy",
       "The host's port operations, served to the dialer; records cross as JSON text. Called on library "
       "threads, concurrently." +
           never_reenter,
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
           never_reenter,
       {{"handle", {{"arguments_json", text()}}, text(), "FfiError", ""}}},
      {"Transport", "::korva::ffi::TransportProxy",
       "A connected, message-oriented connection supplied by the host. Called on library threads, "
       "concurrently.",
       {{"send", {{"envelope", transport_bytes}}, nothing(), "TransportError", ""},
        {"recv", {}, transport_bytes, "TransportError", ""},
        {"close", {}, nothing(), "TransportError", ""}}},
  };
  return api;
}

}  // namespace korva::ffi::interface
