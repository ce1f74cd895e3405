// The demo of the README runs and prints the tool's result.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(Demo, CallsTheResponderToolOverTheLoopbackAndPrintsTheResult) {
#ifndef KORVA_DEMO
  GTEST_SKIP() << "the demo is not built in this configuration";
#else
  FILE* p = popen(KORVA_DEMO " 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "tools.demo.greet -> {\"arguments\":{\"name\":\"demo\"},\"greeting\":\"hello from the responder\"}\n");
#endif
}

}  // namespace
