// Host ports handlers: the PortsHandler callback interface (13 methods in
// slots 2 to 14, each answering JSON text or an FfiError), PortsHandlerProxy
// for one host handler, RemoteServePortsBridge, which serves every port
// operation a responder can be asked for by calling the host, and
// into_remote_serve_ports, which hands the bridge to a responder as all of
// its faces (baseline, computable, fork timeline, extract).
//
// Each bridge method writes its input as the host expects it (records as
// compact JSON, the revision as an optional 64-bit value, rule references as
// a list of texts) in the calling task, runs the host method and the reading
// of its answer on a blocking-pool thread, and maps the outcome, naming the
// host method (the label):
//   the answer reads as the result type          success
//   it does not                                   "INTERNAL_ERROR" "foreign ports handler returned malformed JSON for {}: {}"
//   FfiError::Dial {kind, message}                "INTERNAL_ERROR" "foreign ports handler threw Dial({}) for {}: {}"
//   FfiError::Rejected                            host_rejection (host_calls.hpp)
//   a fault in the pool task                      "INTERNAL_ERROR" "foreign ports handler task failed for {}: {}"
// get_host_capability_manifest never reaches the host: it is the fixed
// reject "get_host_capability_manifest is not served through the foreign
// ports handler".
//
// The bridge holds the proxy, and each call in progress holds it too: the
// host's free slot is called once, after its last call has returned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "connect/ffi/callback_table.hpp"
#include "connect/ffi/ffi_error.hpp"
#include "connect/serve/serve_ports.hpp"
#include "connect/runtime/blocking_pool.hpp"
#include "operations/ports/ports.hpp"

namespace korva::ffi {

using PortsHandlerVTable = KorvaConnectPortsHandlerVTable;

// Calls the host's table on the calling thread. Faults are exceptions.
class PortsHandlerProxy final : public CallbackProxy<PortsHandlerVTable> {
 public:
  using CallbackProxy::CallbackProxy;
  using Answer = Result<std::string, FfiError>;

  Answer get_knowledge_entry(const std::string& entry_id) const;
  Answer put_knowledge_entry(const std::string& entry_json, std::optional<std::uint64_t> expected_base_revision) const;
  Answer get_relation(const std::string& relation_id) const;
  Answer put_relation(const std::string& relation_json, std::optional<std::uint64_t> expected_base_revision) const;
  Answer list_knowledge_entries(const std::string& scope_json) const;
  Answer list_timeline_events(const std::string& scope_json) const;
  Answer put_findings(const std::string& findings_json) const;
  Answer list_rules(const std::vector<std::string>& rule_refs) const;
  Answer list_peer_host_capability_manifests() const;
  Answer project(const std::string& project_request_json) const;
  Answer compute(const std::string& compute_request_json) const;
  Answer list_fork_timeline_events(const std::string& scope_json) const;
  Answer extract(const std::string& extract_request_json) const;
};

class RemoteServePortsBridge final : public operations::ports::BaselinePorts,
                                     public operations::ports::ComputablePort,
                                     public operations::ports::ForkTimelineQueryPort,
                                     public connect::remote::RemoteExtractService {
 public:
  template <class T>
  using R = operations::ports::PortResult<T>;

  // `pool`: where the host calls run; the process runtime's pool by default.
  explicit RemoteServePortsBridge(std::shared_ptr<PortsHandlerProxy> proxy, rt::BlockingPool* pool = nullptr) noexcept
      : proxy_(std::move(proxy)), pool_(pool) {}

  R<schemas::KnowledgeEntry> get_knowledge_entry(std::string entry_id) override;
  R<schemas::KnowledgeEntry> put_knowledge_entry(schemas::KnowledgeEntry entry,
                                                 std::optional<std::uint64_t> expected_base_revision) override;
  R<schemas::Relation> get_relation(std::string relation_id) override;
  R<schemas::Relation> put_relation(schemas::Relation relation,
                                    std::optional<std::uint64_t> expected_base_revision) override;
  R<std::vector<schemas::KnowledgeEntry>> list_knowledge_entries(schemas::Scope scope) override;
  R<std::vector<schemas::TimelineEvent>> list_timeline_events(schemas::Scope scope) override;
  R<std::vector<schemas::Finding>> put_findings(std::vector<schemas::Finding> findings) override;
  R<std::vector<schemas::Rule>> list_rules(std::vector<std::string> rule_refs) override;
  R<schemas::HostCapabilityManifest> get_host_capability_manifest() override;
  R<std::vector<schemas::HostCapabilityManifest>> list_peer_host_capability_manifests() override;
  R<schemas::ProjectResponse> project(schemas::ProjectRequest request) override;
  R<schemas::ComputeResponse> compute(schemas::ComputeRequest request) override;
  R<std::vector<schemas::TimelineEvent>> list_fork_timeline_events(schemas::Scope scope) override;
  R<schemas::ExtractResponse> extract(schemas::ExtractRequest request) override;

 private:
  std::shared_ptr<PortsHandlerProxy> proxy_;
  rt::BlockingPool* pool_;
};

// One bridge as the composite's base and as all three optional faces. Calls
// nothing on the host.
std::shared_ptr<connect::remote::RemoteServePorts> into_remote_serve_ports(std::shared_ptr<PortsHandlerProxy> proxy,
                                                                           rt::BlockingPool* pool = nullptr);

}  // namespace korva::ffi
