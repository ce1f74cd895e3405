/*
 * Checks the two transport error kinds: the text each one displays, and the equality rule that
 * compares both the kind and the detail.
 */
#include <gtest/gtest.h>

#include "connect/transport/transport_error.hpp"

namespace korva::connect::remote {
namespace {

TEST(TransportError, DisplayTexts) {
  struct Case {
    TransportError error;
    const char* text;
  };
  // Each case pairs an error with its expected display text.
  const Case cases[] = {
      {TransportError::closed(), "transport is closed"},
      {TransportError::io("broken pipe"), "transport I/O error: broken pipe"},
      {TransportError::io(""), "transport I/O error: "},
      {TransportError::io("\"quoted\" {} \xE2\x80\x94"), "transport I/O error: \"quoted\" {} \xE2\x80\x94"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(TransportError, KindsAndEquality) {
  EXPECT_EQ(TransportError::closed().kind, TransportError::Closed);
  EXPECT_EQ(TransportError::io("x").kind, TransportError::Io);
  EXPECT_EQ(TransportError::io("x"), TransportError::io("x"));
  EXPECT_NE(TransportError::io("x"), TransportError::io("y"));
  // Kind counts in equality, so an empty I/O error is not the same as closed.
  EXPECT_NE(TransportError::io(""), TransportError::closed());
}

}  // namespace
}  // namespace korva::connect::remote
