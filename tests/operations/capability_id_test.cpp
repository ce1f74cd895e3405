/*
 * Checks which tool capability ids parse_tool_capability_id accepts and rejects, and how
 * debug_quote escapes the text it quotes into error messages. An accepted id splits into a
 * namespace and a tool id. Each rejection must carry InvalidInput, an exact message and exactly
 * one capability_id detail. The message shows the id escaped by the quoting, while the detail
 * keeps the raw id, so each rejection case checks both forms.
 */
#include "operations/tools/capability_id.hpp"

#include <gtest/gtest.h>

#include "operations/tools/debug_text.hpp"

namespace korva::operations {
namespace {

// Suffix that follows the quoted id in every grammar failure; prefix failures end at the quoted id
// without it.
const std::string kGrammarTail =
    " (expected tools.<ns>.<tool_id> with ns ^[a-z][a-z0-9_-]*$ and tool_id ^[a-z0-9][a-z0-9_-]*$)";

TEST(ParseToolCapabilityIdTest, Valid) {
  // Each tuple is the input id, the expected namespace and the expected tool id. The tool id may
  // start with a digit ("0", "9-") but the namespace may not. Hyphens and underscores are allowed
  // anywhere after the first character, including at the end.
  const std::tuple<std::string_view, std::string, std::string> cases[] = {
      {"tools.notes.search", "notes", "search"},
      {"tools.a.0", "a", "0"},
      {"tools.a-b_c.d-e_f", "a-b_c", "d-e_f"},
      {"tools.a9.9-", "a9", "9-"},
  };
  for (const auto& [id, ns, tool] : cases) {
    auto r = parse_tool_capability_id(id);
    // ASSERT ends this iteration on failure, so r->first and r->second are never read from a
    // failed result.
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->first, ns);
    EXPECT_EQ(r->second, tool);
  }
}

TEST(ParseToolCapabilityIdTest, Rejects) {
  // Ids that do not begin with exactly "tools." get the prefix message: case matters
  // ("Tools.a.b"), and "tools" alone lacks the dot. Ids with the prefix but a bad remainder get
  // the grammar message, e.g. "tools.a" has the prefix but no second dot. The last two cases show
  // a newline, a quote and a backslash escaped inside the message.
  const std::pair<std::string_view, std::string> cases[] = {
      {"tool.a.b", "Tool capability id must start with \"tools.\" prefix: \"tool.a.b\""},
      {"", "Tool capability id must start with \"tools.\" prefix: \"\""},
      {"tools", "Tool capability id must start with \"tools.\" prefix: \"tools\""},
      {"Tools.a.b", "Tool capability id must start with \"tools.\" prefix: \"Tools.a.b\""},
      {"tools.0a.b", "Invalid tool capability grammar: \"tools.0a.b\"" + kGrammarTail},
      {"tools.A.b", "Invalid tool capability grammar: \"tools.A.b\"" + kGrammarTail},
      {"tools..b", "Invalid tool capability grammar: \"tools..b\"" + kGrammarTail},
      {"tools.a", "Invalid tool capability grammar: \"tools.a\"" + kGrammarTail},
      {"tools.a.", "Invalid tool capability grammar: \"tools.a.\"" + kGrammarTail},
      {"tools.a.b.c", "Invalid tool capability grammar: \"tools.a.b.c\"" + kGrammarTail},
      {"tools.a.b\n", "Invalid tool capability grammar: \"tools.a.b\\n\"" + kGrammarTail},
      {"tools.", "Invalid tool capability grammar: \"tools.\"" + kGrammarTail},
      {"tools.a\"b\\.c", "Invalid tool capability grammar: \"tools.a\\\"b\\\\.c\"" + kGrammarTail},
  };
  for (const auto& [id, message] : cases) {
    auto r = parse_tool_capability_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().code, KorvaRejectCode::InvalidInput);
    EXPECT_EQ(r.error().message, message);
    // Exactly one detail: the id itself, unescaped.
    ASSERT_TRUE(r.error().details);
    ASSERT_EQ(r.error().details->size(), 1u);
    // Compared with the raw id, so "tools.a.b\n" keeps its real newline here while the message
    // shows it as \n.
    EXPECT_EQ(r.error().details->find("capability_id")->as_string(), id);
  }
}

TEST(DebugQuoteTest, Escapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c'd", "\"a\\\"b\\\\c'd\""},
      {std::string_view("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                 // printable: unchanged
      {"e\xCC\x81", "\"e\\u{301}\""},                      // combining acute accent
      {"a\xE2\x80\x8B" "b", "\"a\\u{200b}b\""},            // zero-width space (format)
      {"\xC2\xA0", "\"\\u{a0}\""},                         // no-break space (separator)
      {"\xE2\x80\xA8", "\"\\u{2028}\""},                   // line separator
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},        // emoji: unchanged
      {"\xF3\xA0\x80\x81", "\"\\u{e0001}\""},              // language tag (format)
      {"\xEE\x80\x80", "\"\\u{e000}\""},                   // private use
      {"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},                // CJK: unchanged
      {"\xFF" "a\xC3", "\"\\u{fffd}a\\u{fffd}\""},         // not UTF-8
      {"\xED\xA0\x80", "\"\\u{fffd}\\u{fffd}\\u{fffd}\""},  // encoded surrogate
  };
  // Streaming the input names the failing case.
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quote(in), out) << in;
}

}  // namespace
}  // namespace korva::operations
