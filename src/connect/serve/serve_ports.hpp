// What a responder serves port operations and "extract" from: the six
// baseline port interfaces plus three optional faces (computable, fork
// timeline, extract), and the one implementation that joins a baseline face
// with the optional ones.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "operations/ports/ports.hpp"
#include "schemas/ops/extract_request.hpp"
#include "schemas/ops/extract_response.hpp"

namespace korva::connect::remote {

// The optional extract face. Either branch of the response is a success;
// only a reject is a failure.
class RemoteExtractService {
 public:
  virtual ~RemoteExtractService() = default;
  virtual operations::ports::PortResult<schemas::ExtractResponse> extract(schemas::ExtractRequest request) = 0;
};

// A shared object, safe to use from several threads at once. The optional
// faces are borrowed views, valid while the object lives; they neither wait
// nor fail.
class RemoteServePorts : public operations::ports::BaselinePorts {
 public:
  virtual operations::ports::ComputablePort* as_computable() noexcept = 0;
  virtual operations::ports::ForkTimelineQueryPort* as_fork_timeline() noexcept = 0;
  virtual RemoteExtractService* as_extract() noexcept = 0;
};

// A mandatory baseline face and three optional faces, possibly all one
// object. Forwards every baseline operation to `base` unchanged (no check,
// no time bound, no conversion) and hands out the optional faces. Never
// changes after construction.
class RemoteServePortsComposite final : public RemoteServePorts {
 public:
  RemoteServePortsComposite(std::shared_ptr<operations::ports::BaselinePorts> base,
                            std::shared_ptr<operations::ports::ComputablePort> computable,
                            std::shared_ptr<operations::ports::ForkTimelineQueryPort> fork_timeline,
                            std::shared_ptr<RemoteExtractService> extract) noexcept
      : base_(std::move(base)),
        computable_(std::move(computable)),
        fork_timeline_(std::move(fork_timeline)),
        extract_(std::move(extract)) {}

  using Base = operations::ports::BaselinePorts;
  template <class T>
  using R = operations::ports::PortResult<T>;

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

  operations::ports::ComputablePort* as_computable() noexcept override { return computable_.get(); }
  operations::ports::ForkTimelineQueryPort* as_fork_timeline() noexcept override { return fork_timeline_.get(); }
  RemoteExtractService* as_extract() noexcept override { return extract_.get(); }

 private:
  const std::shared_ptr<operations::ports::BaselinePorts> base_;
  const std::shared_ptr<operations::ports::ComputablePort> computable_;
  const std::shared_ptr<operations::ports::ForkTimelineQueryPort> fork_timeline_;
  const std::shared_ptr<RemoteExtractService> extract_;
};

}  // namespace korva::connect::remote
