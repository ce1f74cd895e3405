// The routed face of RemoteAdapter: pure forwarding. Each pending operation
// holds its own reference to the adapter, so a peer unregistered from a
// router mid-call still finishes the call.
#include "connect/route/routed_remote_adapter.hpp"

#include <utility>

#include "connect/dial/remote_adapter.hpp"

namespace korva::connect::remote {

namespace {

using operations::KorvaResult;
using operations::ports::PortResult;

// A coroutine, so under the lazy Async rules its frame holds the adapter pointer and every
// argument by value until it ends. The adapter's method is not called until the returned Async is
// awaited. T must be named at each call, because only the method's result type fixes it.
template <class T, class Method, class... Args>
rt::Async<KorvaResult<T>> forward(std::shared_ptr<RemoteAdapter> adapter, Method method, Args... args) {
  // Each argument is moved once into the adapter's method, and its result is returned unchanged,
  // whether success or reject.
  co_return co_await (adapter.get()->*method)(std::move(args)...);
}

// Holds no state but the adapter, so it adds no check, retry or time limit of its own.
class RemoteAdapterRoute final : public RoutedRemoteAdapter {
 public:
  explicit RemoteAdapterRoute(std::shared_ptr<RemoteAdapter> adapter) : adapter_(std::move(adapter)) {}

  // The three getters answer synchronously through the adapter. This class adds no coroutine and
  // no lock, which keeps state() usable from the router's call under its peers lock.
  RemoteAdapterState state() const override { return adapter_->state(); }
  std::optional<std::string> remote_peer_id() const override { return adapter_->remote_peer_id(); }
  std::optional<schemas::HostCapabilityManifest> remote_manifest() const override {
    return adapter_->remote_manifest();
  }

  PortResult<schemas::KnowledgeEntry> get_knowledge_entry(std::string entry_id) override {
    // Passing adapter_ by value gives the pending operation its own reference, so the operation
    // completes even if this route is released first.
    return forward<schemas::KnowledgeEntry>(adapter_, &RemoteAdapter::get_knowledge_entry, std::move(entry_id));
  }
  PortResult<schemas::KnowledgeEntry> put_knowledge_entry(
      schemas::KnowledgeEntry entry, std::optional<std::uint64_t> expected_base_revision) override {
    // The optional revision holds only an integer, so it is copied rather than moved.
    return forward<schemas::KnowledgeEntry>(adapter_, &RemoteAdapter::put_knowledge_entry, std::move(entry),
                                            expected_base_revision);
  }
  PortResult<schemas::Relation> get_relation(std::string relation_id) override {
    return forward<schemas::Relation>(adapter_, &RemoteAdapter::get_relation, std::move(relation_id));
  }
  PortResult<schemas::Relation> put_relation(schemas::Relation relation,
                                             std::optional<std::uint64_t> expected_base_revision) override {
    return forward<schemas::Relation>(adapter_, &RemoteAdapter::put_relation, std::move(relation),
                                      expected_base_revision);
  }
  PortResult<std::vector<schemas::KnowledgeEntry>> list_knowledge_entries(schemas::Scope scope) override {
    return forward<std::vector<schemas::KnowledgeEntry>>(adapter_, &RemoteAdapter::list_knowledge_entries,
                                                         std::move(scope));
  }
  PortResult<std::vector<schemas::TimelineEvent>> list_timeline_events(schemas::Scope scope) override {
    return forward<std::vector<schemas::TimelineEvent>>(adapter_, &RemoteAdapter::list_timeline_events,
                                                        std::move(scope));
  }
  PortResult<std::vector<schemas::Finding>> put_findings(std::vector<schemas::Finding> findings) override {
    return forward<std::vector<schemas::Finding>>(adapter_, &RemoteAdapter::put_findings, std::move(findings));
  }
  PortResult<std::vector<schemas::Rule>> list_rules(std::vector<std::string> rule_refs) override {
    return forward<std::vector<schemas::Rule>>(adapter_, &RemoteAdapter::list_rules, std::move(rule_refs));
  }
  PortResult<schemas::HostCapabilityManifest> get_host_capability_manifest() override {
    return forward<schemas::HostCapabilityManifest>(adapter_, &RemoteAdapter::get_host_capability_manifest);
  }
  PortResult<std::vector<schemas::HostCapabilityManifest>> list_peer_host_capability_manifests() override {
    return forward<std::vector<schemas::HostCapabilityManifest>>(adapter_,
                                                                 &RemoteAdapter::list_peer_host_capability_manifests);
  }
  // Forwards the same way as the port operations and returns the tool's json result unchanged.
  rt::Async<KorvaResult<json::Value>> invoke_tool(std::string capability_id, json::Value arguments) override {
    return forward<json::Value>(adapter_, &RemoteAdapter::invoke_tool, std::move(capability_id), std::move(arguments));
  }

 private:
  // Const, so the route targets one adapter for its whole life.
  const std::shared_ptr<RemoteAdapter> adapter_;
};

}  // namespace

std::shared_ptr<RoutedRemoteAdapter> routed_remote_adapter(std::shared_ptr<RemoteAdapter> adapter) {
  // The concrete class can be reached only through this factory, so callers see just the
  // RoutedRemoteAdapter face.
  return std::make_shared<RemoteAdapterRoute>(std::move(adapter));
}

}  // namespace korva::connect::remote
