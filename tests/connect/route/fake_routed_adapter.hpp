// A RoutedRemoteAdapter for the router tests: a settable state, peer id and
// manifest; every port operation answers with a reject that names the peer,
// the operation and its arguments (put_findings answers its findings back),
// and invoke_tool answers {"arguments", "peer", "tool"}. A held tool call
// waits until the test releases it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "connect/route/routed_remote_adapter.hpp"
#include "connect/route/router_testing.hpp"
#include "connect/runtime/oneshot.hpp"
#include "json/write.hpp"

namespace korva::connect::remote::testing {

// Shared state has three guards: state_ and fault_on_state are atomics, manifest_ and hold_ sit
// under mutex_, and peer_id_ is const, so the router's threads can read it without a lock.
class FakeRoutedAdapter final : public RoutedRemoteAdapter {
 public:
  // Either optional may be empty. The registration tests use that to make the router refuse with
  // PeerIdUnavailable or ManifestUnavailable. The state defaults to Established, so a plain fake
  // counts as connected.
  FakeRoutedAdapter(std::optional<std::string> peer_id, std::optional<schemas::HostCapabilityManifest> manifest,
                    RemoteAdapterState state = RemoteAdapterState::Established)
      : state_(state), peer_id_(std::move(peer_id)), manifest_(std::move(manifest)) {}

  // An atomic store, so a test can close or reopen the peer while router threads read state()
  // concurrently. Closing here does not unregister anything.
  void set_state(RemoteAdapterState s) { state_.store(s); }
  // Taken under mutex_ so that a concurrent remote_manifest() copy never sees a partly assigned
  // manifest. The router only sees the change when it reads the manifest again, for example on a
  // second register_peer.
  void set_manifest(schemas::HostCapabilityManifest m) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(m);
  }

  // The next tool call tells `started` when it begins and then waits for
  // `release`.
  void hold_next_tool_call(rt::OneshotSender<int> started, rt::OneshotReceiver<int> release) {
    // There is a single slot. A second call before any tool call consumes the first replaces the
    // earlier sender and receiver, and emplace destroys them.
    std::lock_guard lock(mutex_);
    hold_.emplace(Hold{std::move(started), std::move(release)});
  }

  // The fault is checked before the state is read. The lock-poisoning test uses it to make the
  // router throw while it holds its peers lock.
  RemoteAdapterState state() const override {
    if (fault_on_state.load()) throw std::runtime_error("state fault");
    return state_.load();
  }
  // state() faults while set.
  std::atomic<bool> fault_on_state{false};
  // Returns a copy of the const optional without locking. An empty optional reaches the router as
  // "no peer id".
  std::optional<std::string> remote_peer_id() const override { return peer_id_; }
  std::optional<schemas::HostCapabilityManifest> remote_manifest() const override {
    std::lock_guard lock(mutex_);
    return manifest_;
  }

  // The reject a port operation answers.
  static operations::KorvaReject answer(const std::string& peer, std::string_view op, std::string_view args) {
    json::Object details;
    details.insert_or_assign("peer", peer);
    return {operations::KorvaRejectCode::RevisionConflict, std::string(op) + "(" + std::string(args) + ")",
            std::move(details)};
  }

  operations::ports::PortResult<schemas::KnowledgeEntry> get_knowledge_entry(std::string entry_id) override {
    return refuse<schemas::KnowledgeEntry>(id(), "get_knowledge_entry", entry_id);
  }
  operations::ports::PortResult<schemas::KnowledgeEntry> put_knowledge_entry(
      schemas::KnowledgeEntry entry, std::optional<std::uint64_t> rev) override {
    // revision() writes "none" for an absent revision. So a put with no revision names
    // "ke-1,none", while revision 0 names "ke-1,0", which keeps zero apart from absent.
    return refuse<schemas::KnowledgeEntry>(id(), "put_knowledge_entry", entry.entry_id + "," + revision(rev));
  }
  operations::ports::PortResult<schemas::Relation> get_relation(std::string relation_id) override {
    return refuse<schemas::Relation>(id(), "get_relation", relation_id);
  }
  operations::ports::PortResult<schemas::Relation> put_relation(schemas::Relation relation,
                                                                std::optional<std::uint64_t> rev) override {
    return refuse<schemas::Relation>(id(), "put_relation", relation.relation_id + "," + revision(rev));
  }
  operations::ports::PortResult<std::vector<schemas::KnowledgeEntry>> list_knowledge_entries(
      schemas::Scope scope) override {
    return refuse<std::vector<schemas::KnowledgeEntry>>(id(), "list_knowledge_entries", scope.scope_id);
  }
  operations::ports::PortResult<std::vector<schemas::TimelineEvent>> list_timeline_events(
      schemas::Scope scope) override {
    return refuse<std::vector<schemas::TimelineEvent>>(id(), "list_timeline_events", scope.scope_id);
  }
  operations::ports::PortResult<std::vector<schemas::Finding>> put_findings(
      std::vector<schemas::Finding> findings) override {
    // The only port operation that succeeds: the findings come back as given, so the tests can
    // check that a success passes through the router unchanged.
    return echo(std::move(findings));
  }
  operations::ports::PortResult<std::vector<schemas::Rule>> list_rules(std::vector<std::string> refs) override {
    std::string joined;
    // A comma goes only before the second and later refs: {"r1","r2"} gives "r1,r2" and {} gives
    // "", which yields "list_rules()".
    for (const auto& r : refs) joined += (joined.empty() ? "" : ",") + r;
    return refuse<std::vector<schemas::Rule>>(id(), "list_rules", joined);
  }
  // A router never asks its adapters for these two.
  operations::ports::PortResult<schemas::HostCapabilityManifest> get_host_capability_manifest() override {
    return refuse<schemas::HostCapabilityManifest>(id(), "get_host_capability_manifest", "");
  }
  operations::ports::PortResult<std::vector<schemas::HostCapabilityManifest>> list_peer_host_capability_manifests()
      override {
    return refuse<std::vector<schemas::HostCapabilityManifest>>(id(), "list_peer_host_capability_manifests", "");
  }

  rt::Async<operations::KorvaResult<json::Value>> invoke_tool(std::string capability_id,
                                                              json::Value arguments) override {
    // The pending hold is swapped out under the lock with std::exchange. Only this call consumes
    // it, and the next tool call runs without waiting.
    std::optional<Hold> hold;
    {
      std::lock_guard lock(mutex_);
      hold = std::exchange(hold_, std::nullopt);
    }
    // The peer id, capability and arguments are evaluated here and handed to the static coroutine
    // by value. Its frame owns them, so the result never refers back to this adapter's members.
    return tool(id(), std::move(capability_id), std::move(arguments), std::move(hold));
  }

 private:
  // A started sender and a release receiver, moved together into one tool call.
  struct Hold {
    rt::OneshotSender<int> started;
    rt::OneshotReceiver<int> release;
  };

  // An absent peer id is named as the empty string in every answer.
  std::string id() const { return peer_id_.value_or(""); }
  // For example, 7 gives "7" and nullopt gives "none".
  static std::string revision(std::optional<std::uint64_t> rev) { return rev ? std::to_string(*rev) : "none"; }

  // Static and taking its strings by value, so the coroutine frame owns copies. Nothing points
  // into the caller's temporaries after the call returns.
  template <class T>
  static rt::Async<operations::KorvaResult<T>> refuse(std::string peer, std::string op, std::string args) {
    co_return korva::unexpected(answer(peer, op, args));
  }
  static rt::Async<operations::KorvaResult<std::vector<schemas::Finding>>> echo(std::vector<schemas::Finding> f) {
    co_return f;
  }
  static rt::Async<operations::KorvaResult<json::Value>> tool(std::string peer, std::string capability_id,
                                                              json::Value arguments, std::optional<Hold> hold) {
    // Signals start, then suspends until the test sends on release. The results of send and recv
    // are discarded, so the call goes on to answer once recv completes, whatever it reports.
    if (hold) {
      (void)hold->started.send(1);
      (void)co_await hold->release.recv();
    }
    // The keys match the expected JSON {"arguments":…, "peer":…, "tool":…} that the router tests
    // compare against.
    json::Object o;
    o.insert_or_assign("arguments", std::move(arguments));
    o.insert_or_assign("peer", std::move(peer));
    o.insert_or_assign("tool", std::move(capability_id));
    co_return json::Value(std::move(o));
  }

  // Atomic so that set_state and state() can run on different threads.
  std::atomic<RemoteAdapterState> state_;
  const std::optional<std::string> peer_id_;
  // mutable so that the const remote_manifest() can lock it.
  mutable std::mutex mutex_;
  std::optional<schemas::HostCapabilityManifest> manifest_;
  std::optional<Hold> hold_;
};

// Builds the manifest from the test fields through manifest() and wraps the adapter in a
// shared_ptr, as register_peer takes it. The state defaults to Established.
inline std::shared_ptr<FakeRoutedAdapter> fake(std::string id, const ManifestFields& fields,
                                               RemoteAdapterState state = RemoteAdapterState::Established) {
  return std::make_shared<FakeRoutedAdapter>(std::move(id), manifest(fields), state);
}

}  // namespace korva::connect::remote::testing
