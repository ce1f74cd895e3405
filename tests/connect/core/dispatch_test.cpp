/*
 * Tables pin three decisions: which capability an operation name needs, whether a negotiated
 * capability list admits an operation, and whether a peer id is on an allowlist. Every comparison
 * the tables expect is byte-exact, so case, a leading space or a trailing space each change the
 * answer.
 */
#include "connect/core/dispatch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korva::connect::core {
namespace {

TEST(RequiredCapabilityTest, Table) {
  // Names with the exact prefix "tools." need themselves as their capability. Listed verbs map to
  // fixed capability strings. Anything else maps to nothing, including port.* operations, a bare
  // "tools" and the empty string.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"tools.notes.search", "tools.notes.search"},
      {"tools.", "tools."},
      {"tools.A..b", "tools.A..b"},  // the grammar is not this table's business
      {"tools", std::nullopt},
      {"Tools.notes.search", std::nullopt},
      {"check", "korva-baseline"},
      {"upsert", "korva-baseline"},
      {"relate", "korva-baseline"},
      {"promote", "korva-baseline"},
      {"assemble", "korva-baseline"},
      {"project", "l2-computable"},
      {"compute", "l2-computable"},
      {"extract", "ke-extraction"},
      {"Extract", std::nullopt},
      {" extract", std::nullopt},
      {"extract ", std::nullopt},
      {"port.knowledge.get", std::nullopt},
      {"port.rule.list", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [op, cap] : cases) EXPECT_EQ(required_capability(op), cap) << op;
}

TEST(DispatchAllowedTest, FailsClosed) {
  using List = std::vector<std::string>;
  struct Case {
    std::string_view op;
    List negotiated;
    bool allowed;
  };
  // An operation that needs no known capability is refused even when the list holds its own name,
  // as "unknown" shows. When a capability is required, its presence anywhere in the list is
  // enough, whatever else the list holds.
  const Case cases[] = {
      {"compute", {"l2-computable"}, true},
      {"compute", {"L2-computable"}, false},
      {"compute", {}, false},
      {"port.rule.list", {"korva-baseline"}, false},
      {"tools.notes.search", {"korva-baseline"}, false},
      {"tools.notes.search", {"korva-baseline", "tools.notes.search"}, true},
      {"tools.notes.search", {"tools.notes.search "}, false},
      {"check", {"ke-extraction", "korva-baseline"}, true},
      {"unknown", {"unknown", "korva-baseline"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch_allowed(c.op, c.negotiated), c.allowed) << c.op;
}

TEST(IsAllowlistedTest, ExactMembership) {
  const std::string id = "12D3KooW9pNAk8aiBuGVQtWRdbkLmo5qVL3e2h5UxbN2Nz9ttwiw";
  const std::vector<std::string> list{"other", id};
  EXPECT_TRUE(is_allowlisted(id, list));
  EXPECT_FALSE(is_allowlisted(id, {}));
  EXPECT_FALSE(is_allowlisted(id + " ", list));
  EXPECT_FALSE(is_allowlisted("12d3koow9pnak8aibugvqtwrdbklmo5qvl3e2h5uxbn2nz9ttwiw", list));
}

}  // namespace
}  // namespace korva::connect::core
