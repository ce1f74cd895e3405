/*
 * Forwards every knowledge, relation, timeline, finding, rule and capability-manifest request to
 * the base object held in base_, moving each by-value argument into that call. The composite adds
 * no checks, caching or translation of its own, so each result and error is the base's, unchanged.
 */
#include "connect/serve/serve_ports.hpp"

#include <utility>

namespace korva::connect::remote {

// Each operation hands back the base's own pending operation: abandoning it
// abandons the base's. Callers keep the composite alive while they await.

RemoteServePortsComposite::R<schemas::KnowledgeEntry> RemoteServePortsComposite::get_knowledge_entry(
    std::string entry_id) {
  return base_->get_knowledge_entry(std::move(entry_id));
}

RemoteServePortsComposite::R<schemas::KnowledgeEntry> RemoteServePortsComposite::put_knowledge_entry(
    schemas::KnowledgeEntry entry, std::optional<std::uint64_t> expected_base_revision) {
  // The expected revision goes through as given: an empty optional reaches the base as empty, and
  // any revision comparison is the base's alone.
  return base_->put_knowledge_entry(std::move(entry), expected_base_revision);
}

RemoteServePortsComposite::R<schemas::Relation> RemoteServePortsComposite::get_relation(std::string relation_id) {
  return base_->get_relation(std::move(relation_id));
}

RemoteServePortsComposite::R<schemas::Relation> RemoteServePortsComposite::put_relation(
    schemas::Relation relation, std::optional<std::uint64_t> expected_base_revision) {
  // Relations take the same revision handling as knowledge entries.
  return base_->put_relation(std::move(relation), expected_base_revision);
}

RemoteServePortsComposite::R<std::vector<schemas::KnowledgeEntry>> RemoteServePortsComposite::list_knowledge_entries(
    schemas::Scope scope) {
  return base_->list_knowledge_entries(std::move(scope));
}

RemoteServePortsComposite::R<std::vector<schemas::TimelineEvent>> RemoteServePortsComposite::list_timeline_events(
    schemas::Scope scope) {
  return base_->list_timeline_events(std::move(scope));
}

RemoteServePortsComposite::R<std::vector<schemas::Finding>> RemoteServePortsComposite::put_findings(
    std::vector<schemas::Finding> findings) {
  // The whole batch moves to the base in one call; an empty vector is forwarded too, not answered
  // here.
  return base_->put_findings(std::move(findings));
}

RemoteServePortsComposite::R<std::vector<schemas::Rule>> RemoteServePortsComposite::list_rules(
    std::vector<std::string> rule_refs) {
  // The rule references go over as they are, duplicates and an empty list included.
  return base_->list_rules(std::move(rule_refs));
}

RemoteServePortsComposite::R<schemas::HostCapabilityManifest>
RemoteServePortsComposite::get_host_capability_manifest() {
  return base_->get_host_capability_manifest();
}

RemoteServePortsComposite::R<std::vector<schemas::HostCapabilityManifest>>
RemoteServePortsComposite::list_peer_host_capability_manifests() {
  return base_->list_peer_host_capability_manifests();
}

}  // namespace korva::connect::remote
