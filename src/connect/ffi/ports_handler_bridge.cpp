/*
 * Bridges the host's PortsHandler callback to the connection's serving ports. Each
 * PortsHandlerProxy method encodes its arguments as buffers and calls the matching entry of the
 * host's PortsHandler table through call_host_text_method, getting JSON text or an FfiError back.
 * Each RemoteServePortsBridge method writes its record as compact JSON, runs the proxy call as a
 * job on the blocking pool (bridged), and reads the answer back as the record type
 * (call_and_read), turning host errors and malformed JSON into Korva rejects.
 * into_remote_serve_ports puts one bridge behind all four parts of a RemoteServePortsComposite.
 */
#include "connect/ffi/ports_handler_bridge.hpp"

#include <utility>

#include "connect/ffi/host_calls.hpp"
#include "connect/ffi/panic.hpp"
#include "connect/ffi/releases.hpp"
#include "connect/ffi/value_codec.hpp"
#include "connect/runtime/run_blocking.hpp"
#include "schemas/engine/record.hpp"

namespace korva::ffi {

namespace {

using operations::KorvaRejectCode;
using operations::KorvaResult;

// Copies the text's bytes into a fresh buffer that the host call is given.
ByteBuffer text_arg(const std::string& text) { return buffer_copy(text); }
// The revision crosses as a whole Optional<U64> value, matching the interface table's
// optional(u64()) for expected_base_revision.
ByteBuffer revision_arg(std::optional<std::uint64_t> revision) {
  return buffer_copy(write_whole<ty::Optional<ty::U64>>(revision));
}

// Runs on the pool thread: the host call (`call`) and the reading of its
// answer as T.
template <class T, class Call>
KorvaResult<T> call_and_read(const PortsHandlerProxy& proxy, const char* label, const Call& call) {
  // The closure calls one proxy method; the answer is either the host's JSON text or its FfiError.
  auto answer = call(proxy);
  if (!answer.ok()) {
    FfiError& e = answer.error();
    // A Dial from a ports handler becomes InternalError with its kind and message folded in, e.g.
    // "foreign ports handler threw Dial(timeout) for put_relation: ..." for kind timeout.
    if (const auto* dial = e.as_dial()) {
      return operations::korva_reject(KorvaRejectCode::InternalError, "foreign ports handler threw Dial(" +
                                                                          dial->kind + ") for " + label + ": " +
                                                                          dial->message);
    }
    // FfiError has two variants in the interface table, Dial and Rejected, so any error that is
    // not a Dial is read as Rejected and mapped by host_rejection.
    return unexpected(host_rejection(std::get<FfiError::Rejected>(std::move(e.value))));
  }
  // The host's text is parsed as T; a parse failure becomes InternalError naming the label and the
  // parser's display text.
  auto read = schemas::from_text<T>(*answer);
  if (!read.ok()) {
    return operations::korva_reject(KorvaRejectCode::InternalError, std::string("foreign ports handler returned "
                                                                                "malformed JSON for ") +
                                                                        label + ": " + read.error().display());
  }
  return std::move(read).value();
}

// `label` is a string literal (it outlives every call).
template <class T, class Call>
rt::Async<KorvaResult<T>> bridged(std::shared_ptr<PortsHandlerProxy> proxy, rt::BlockingPool* pool, const char* label,
                                  Call call) {
  // Rethrowing rt::Aborted lets cancellation propagate unchanged; any other exception from
  // building or awaiting the job becomes InternalError "foreign ports handler task failed for
  // <label>: <text>", with the text from panic_payload_message.
  try {
    // Built before the co_await (see tool_handler_bridge.cpp).
    // The job drops its reference inside its release scope (see
    // tool_handler_bridge.cpp).
    auto job = rt::run_blocking(bridge_pool(pool), [proxy = std::move(proxy), label, call = std::move(call)]() mutable {
      // proxy and call are moved into the job, so the job holds its own reference to the host
      // object for as long as the call runs.
      return in_job_scope_holding(proxy, [&](const auto& held) { return call_and_read<T>(*held, label, call); });
    });
    // The awaited job yields the KorvaResult<T> from call_and_read, which is returned as is.
    co_return co_await std::move(job);
  } catch (const rt::Aborted&) {
    throw;
  } catch (...) {
    co_return operations::korva_reject(KorvaRejectCode::InternalError,
                                       std::string("foreign ports handler task failed for ") + label + ": " +
                                           panic_payload_message(std::current_exception()));
  }
}

// Completes at once with InternalError and makes no host call: the PortsHandler table has no entry
// for this method.
rt::Async<KorvaResult<schemas::HostCapabilityManifest>> manifest_not_served() {
  co_return operations::korva_reject(KorvaRejectCode::InternalError,
                                     "get_host_capability_manifest is not served through the foreign ports handler");
}

}  // namespace

// ----- the proxy ---------------------------------------------------------------

// The table is looked up before any argument buffer is made, so a missing
// table leaks nothing.
#define KORVA_PORTS_CALL(method, ...)                    \
  const PortsHandlerVTable& t = table("PortsHandler"); \
  return call_host_text_method("PortsHandler", #method, group().get(), t.method, \
                               CallbackProxy::handle() __VA_OPT__(, ) __VA_ARGS__)

// Each proxy method returns what call_host_text_method gives for the named entry of the host
// table, passing the callback handle first and the argument buffers after it in the table's order.
PortsHandlerProxy::Answer PortsHandlerProxy::get_knowledge_entry(const std::string& entry_id) const {
  KORVA_PORTS_CALL(get_knowledge_entry, text_arg(entry_id));
}
// The entry JSON and the revision go as two separate buffers, in the order of the callback row's
// arguments.
PortsHandlerProxy::Answer PortsHandlerProxy::put_knowledge_entry(const std::string& entry_json,
                                                                 std::optional<std::uint64_t> revision) const {
  KORVA_PORTS_CALL(put_knowledge_entry, text_arg(entry_json), revision_arg(revision));
}
PortsHandlerProxy::Answer PortsHandlerProxy::get_relation(const std::string& relation_id) const {
  KORVA_PORTS_CALL(get_relation, text_arg(relation_id));
}
PortsHandlerProxy::Answer PortsHandlerProxy::put_relation(const std::string& relation_json,
                                                          std::optional<std::uint64_t> revision) const {
  KORVA_PORTS_CALL(put_relation, text_arg(relation_json), revision_arg(revision));
}
PortsHandlerProxy::Answer PortsHandlerProxy::list_knowledge_entries(const std::string& scope_json) const {
  KORVA_PORTS_CALL(list_knowledge_entries, text_arg(scope_json));
}
PortsHandlerProxy::Answer PortsHandlerProxy::list_timeline_events(const std::string& scope_json) const {
  KORVA_PORTS_CALL(list_timeline_events, text_arg(scope_json));
}
PortsHandlerProxy::Answer PortsHandlerProxy::put_findings(const std::string& findings_json) const {
  KORVA_PORTS_CALL(put_findings, text_arg(findings_json));
}
PortsHandlerProxy::Answer PortsHandlerProxy::list_rules(const std::vector<std::string>& rule_refs) const {
  // A reference longer than 2147483647 bytes cannot be encoded: a fault.
  KORVA_PORTS_CALL(list_rules, buffer_copy(write_whole<ty::List<ty::Text>>(rule_refs)));
}
// With no arguments, __VA_OPT__ drops the trailing comma and only the handle is passed.
PortsHandlerProxy::Answer PortsHandlerProxy::list_peer_host_capability_manifests() const {
  KORVA_PORTS_CALL(list_peer_host_capability_manifests);
}
PortsHandlerProxy::Answer PortsHandlerProxy::project(const std::string& project_request_json) const {
  KORVA_PORTS_CALL(project, text_arg(project_request_json));
}
PortsHandlerProxy::Answer PortsHandlerProxy::compute(const std::string& compute_request_json) const {
  KORVA_PORTS_CALL(compute, text_arg(compute_request_json));
}
PortsHandlerProxy::Answer PortsHandlerProxy::list_fork_timeline_events(const std::string& scope_json) const {
  KORVA_PORTS_CALL(list_fork_timeline_events, text_arg(scope_json));
}
PortsHandlerProxy::Answer PortsHandlerProxy::extract(const std::string& extract_request_json) const {
  KORVA_PORTS_CALL(extract, text_arg(extract_request_json));
}

#undef KORVA_PORTS_CALL

// ----- the bridge ----------------------------------------------------------------

using P = PortsHandlerProxy;

// The closure owns the id because it runs later on a pool thread; proxy_ is copied, so the bridge
// keeps its own reference.
RemoteServePortsBridge::R<schemas::KnowledgeEntry> RemoteServePortsBridge::get_knowledge_entry(std::string entry_id) {
  return bridged<schemas::KnowledgeEntry>(proxy_, pool_, "get_knowledge_entry",
                                          [id = std::move(entry_id)](const P& p) { return p.get_knowledge_entry(id); });
}

// The entry is written as compact JSON here, before the job starts, so the job captures only a
// string and the revision by value.
RemoteServePortsBridge::R<schemas::KnowledgeEntry> RemoteServePortsBridge::put_knowledge_entry(
    schemas::KnowledgeEntry entry, std::optional<std::uint64_t> expected_base_revision) {
  return bridged<schemas::KnowledgeEntry>(
      proxy_, pool_, "put_knowledge_entry",
      [json = schemas::to_compact(entry), expected_base_revision](const P& p) {
        return p.put_knowledge_entry(json, expected_base_revision);
      });
}

RemoteServePortsBridge::R<schemas::Relation> RemoteServePortsBridge::get_relation(std::string relation_id) {
  return bridged<schemas::Relation>(proxy_, pool_, "get_relation",
                                    [id = std::move(relation_id)](const P& p) { return p.get_relation(id); });
}

RemoteServePortsBridge::R<schemas::Relation> RemoteServePortsBridge::put_relation(
    schemas::Relation relation, std::optional<std::uint64_t> expected_base_revision) {
  return bridged<schemas::Relation>(proxy_, pool_, "put_relation",
                                    [json = schemas::to_compact(relation), expected_base_revision](const P& p) {
                                      return p.put_relation(json, expected_base_revision);
                                    });
}

RemoteServePortsBridge::R<std::vector<schemas::KnowledgeEntry>> RemoteServePortsBridge::list_knowledge_entries(
    schemas::Scope scope) {
  return bridged<std::vector<schemas::KnowledgeEntry>>(
      proxy_, pool_, "list_knowledge_entries",
      [json = schemas::to_compact(scope)](const P& p) { return p.list_knowledge_entries(json); });
}

RemoteServePortsBridge::R<std::vector<schemas::TimelineEvent>> RemoteServePortsBridge::list_timeline_events(
    schemas::Scope scope) {
  return bridged<std::vector<schemas::TimelineEvent>>(
      proxy_, pool_, "list_timeline_events",
      [json = schemas::to_compact(scope)](const P& p) { return p.list_timeline_events(json); });
}

RemoteServePortsBridge::R<std::vector<schemas::Finding>> RemoteServePortsBridge::put_findings(
    std::vector<schemas::Finding> findings) {
  return bridged<std::vector<schemas::Finding>>(
      proxy_, pool_, "put_findings",
      [json = schemas::to_compact(findings)](const P& p) { return p.put_findings(json); });
}

RemoteServePortsBridge::R<std::vector<schemas::Rule>> RemoteServePortsBridge::list_rules(
    std::vector<std::string> rule_refs) {
  return bridged<std::vector<schemas::Rule>>(proxy_, pool_, "list_rules",
                                             [refs = std::move(rule_refs)](const P& p) { return p.list_rules(refs); });
}

// Never reaches the host: the caller always gets the InternalError reject from
// manifest_not_served.
RemoteServePortsBridge::R<schemas::HostCapabilityManifest> RemoteServePortsBridge::get_host_capability_manifest() {
  return manifest_not_served();
}

RemoteServePortsBridge::R<std::vector<schemas::HostCapabilityManifest>>
RemoteServePortsBridge::list_peer_host_capability_manifests() {
  return bridged<std::vector<schemas::HostCapabilityManifest>>(
      proxy_, pool_, "list_peer_host_capability_manifests",
      [](const P& p) { return p.list_peer_host_capability_manifests(); });
}

RemoteServePortsBridge::R<schemas::ProjectResponse> RemoteServePortsBridge::project(schemas::ProjectRequest request) {
  return bridged<schemas::ProjectResponse>(proxy_, pool_, "project",
                                           [json = schemas::to_compact(request)](const P& p) { return p.project(json); });
}

RemoteServePortsBridge::R<schemas::ComputeResponse> RemoteServePortsBridge::compute(schemas::ComputeRequest request) {
  return bridged<schemas::ComputeResponse>(proxy_, pool_, "compute",
                                           [json = schemas::to_compact(request)](const P& p) { return p.compute(json); });
}

RemoteServePortsBridge::R<std::vector<schemas::TimelineEvent>> RemoteServePortsBridge::list_fork_timeline_events(
    schemas::Scope scope) {
  return bridged<std::vector<schemas::TimelineEvent>>(
      proxy_, pool_, "list_fork_timeline_events",
      [json = schemas::to_compact(scope)](const P& p) { return p.list_fork_timeline_events(json); });
}

RemoteServePortsBridge::R<schemas::ExtractResponse> RemoteServePortsBridge::extract(schemas::ExtractRequest request) {
  return bridged<schemas::ExtractResponse>(proxy_, pool_, "extract",
                                           [json = schemas::to_compact(request)](const P& p) { return p.extract(json); });
}

// One bridge serves every port group; pool is passed through bridge_pool on each call.
std::shared_ptr<connect::remote::RemoteServePorts> into_remote_serve_ports(std::shared_ptr<PortsHandlerProxy> proxy,
                                                                           rt::BlockingPool* pool) {
  auto bridge = std::make_shared<RemoteServePortsBridge>(std::move(proxy), pool);
  // The same bridge object fills all four composite parts, so one proxy and one pool serve every
  // port operation of the connection.
  return std::make_shared<connect::remote::RemoteServePortsComposite>(bridge, bridge, bridge, bridge);
}

}  // namespace korva::ffi
