/*
 * Tests NamedMutex<T>, whose value is reached only through the guard that lock() returns. A change
 * made through one guard is seen by the next. A fault thrown while a guard is held poisons the
 * mutex for good, while locking inside an unrelated catch block does not. Eight threads
 * incrementing under the lock lose no update.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connect/runtime/named_mutex.hpp"

namespace korva::rt {
namespace {

TEST(NamedMutex, GuardsItsValue) {
  // The arguments after the name build the vector: three copies of 1, so the first guard sees size
  // 3.
  NamedMutex<std::vector<int>> m("state lock", 3, 1);
  {
    auto g = m.lock();
    EXPECT_EQ(g->size(), 3u);
    g->push_back(2);
  }
  // The first guard was released at the closing brace, so this lock succeeds and sees 3 + 1 = 4
  // elements.
  EXPECT_EQ(m.lock()->size(), 4u);
  EXPECT_EQ(m.name(), "state lock");
}

TEST(NamedMutex, AHolderFaultPoisonsItForGood) {
  for (const char* name : {"state lock", "session lock", "pending lock", "loopback channel lock"}) {
    NamedMutex<int> m(name, 0);
    try {
      auto g = m.lock();
      *g = 1;
      throw std::runtime_error("holder fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.is_poisoned());
    // Two attempts show that a refused lock leaves the mutex poisoned.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        (void)m.lock();
        FAIL() << "no fault";
      } catch (const LockPoisoned& e) {
        // rfind(name, 0) == 0 checks that the LockPoisoned message begins with the mutex's name.
        EXPECT_EQ(std::string(e.what()).rfind(name, 0), 0u) << e.what();
      }
    }
  }
}

TEST(NamedMutex, LockingInsideAnUnrelatedHandlerDoesNotPoison) {
  NamedMutex<int> m("state lock", 0);
  try {
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
    auto g = m.lock();
    *g = 2;
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.lock(), 2);
}

TEST(NamedMutex, ExcludesConcurrentHolders) {
  NamedMutex<long> m("state lock", 0L);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // 8 threads × 2000 increments = 16000; an update lost between holders would leave a smaller
      // total.
      for (int i = 0; i < 2000; ++i) ++*m.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*m.lock(), 16000);
}

}  // namespace
}  // namespace korva::rt
