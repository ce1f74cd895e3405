// The exported router's record of its registered connections: what a
// forked child's free of the router lets go of. It must name exactly the
// connections the router holds (at the fork, for a child), whatever the
// threads of the parent were registering and unregistering: a connection the
// record misses keeps the child's copies of its host objects (a socket the
// parent's peer then never sees end), and one it names in excess is let go
// of though the router no longer held it.
//
// The connection here is a real dialing session wrapped as the exported
// adapter, with one host object of the test's own in its group: its release
// is counted, and counting is all it does, so a child may make it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connect/ffi/exports.hpp"
#include "connect/ffi/remote_adapter_ffi.hpp"
#include "connect/ffi/router_ffi.hpp"
#include "e2e/hosts.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVA_FFI_SANITIZED 1
#endif
#if __has_feature(thread_sanitizer)
#define KORVA_FFI_TSAN 1
#endif
#endif

namespace korva::ffi {
namespace {

namespace remote = connect::remote;

std::atomic<int> g_releases{0};
void count_release(std::uint64_t) { g_releases.fetch_add(1); }

// One established session; its dialing end as the exported adapter, whose
// connection's group holds the counted host object.
struct Connection {
  remote::e2e::Hosts hosts;
  Ref<RemoteAdapterFFI> adapter;
  std::string peer_id;

  Connection() {
    std::shared_ptr<remote::Transport> client;
    remote::e2e::HostOptions o;
    o.wrap_client = [&client](std::shared_ptr<remote::Transport> end) { return client = std::move(end); };
    hosts = remote::e2e::connect_hosts(o);
    auto group = std::make_shared<HostGroup>();
    group->join(&count_release, 1);
    adapter = Ref<RemoteAdapterFFI>::make(hosts.adapter, std::move(group), std::move(client));
    peer_id = hosts.adapter->remote_peer_id().value();
  }
};

bool lists(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void register_with(const Ref<MultiPeerRouterFFI>& router, const Connection& c) {
  auto r = exports::multipeerrouterffi_register_peer(router.share(), c.adapter.share());
  if (!r.ok() || r.value() != c.peer_id) throw std::runtime_error("register_peer failed");
}
void unregister_from(const Ref<MultiPeerRouterFFI>& router, const Connection& c) {
  exports::multipeerrouterffi_unregister_peer(router.share(), c.peer_id);
}

// ----- a child forked while a thread of the parent registers -------------------

enum ChildExit : int {
  kReleasedUnheld = 1,  // the router's free released a connection the router did not hold
  kMissedHeld,          // the router's free released nothing of a connection the router held
  kNotOnce,             // after the adapter's free too, the host object was not released exactly once
};
constexpr unsigned kChildAlarm = 10;
constexpr int kHung = 128 + SIGALRM;

// In the child: whether the router held the connection at the fork, then
// what the frees of the router and of the adapter release. Reading the
// router's registrations takes its locks, which the child must never do:
// the test may, because the only thread of the parent that used this router
// took them inside the lock that the fork handlers hold, so none was held at
// the fork.
[[noreturn]] void in_child(Ref<MultiPeerRouterFFI> router, Ref<RemoteAdapterFFI> adapter, const std::string& id) {
  alarm(kChildAlarm);
  const bool held = lists(router->router().list_peers(), id);
  const int before = g_releases.load();
  CallStatus status{};
  free_handle<MultiPeerRouterFFI>(router.into_handle(), &status);
  const int by_router = g_releases.load() - before;
  if (by_router != 0 && !held) _exit(kReleasedUnheld);
  if (by_router != 1 && held) _exit(kMissedHeld);
  free_handle<RemoteAdapterFFI>(adapter.into_handle(), &status);
  _exit(g_releases.load() - before == 1 ? 0 : kNotOnce);
}

// Forks; the exit status of the child, which runs `body` under its alarm
// (the parent kills it if it outlives even that).
template <class Body>
int fork_child(Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) body();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildAlarm + 20);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RouterRecord, AChildsFreeOfTheRouterReleasesExactlyTheConnectionsItHeldAtTheFork) {
#ifdef KORVA_FFI_TSAN
  GTEST_SKIP() << "ThreadSanitizer does not support fork with threads running";
#endif
  Connection c;
  Ref<MultiPeerRouterFFI> router = exports::new_multi_peer_router_ffi();
#ifdef KORVA_FFI_SANITIZED
  // A sanitizer's allocator of this toolchain takes no lock around fork, so
  // a sanitized build forks an idle parent, registered and not in turn.
  constexpr int kChildren = 6;
  const bool load = false;
#else
  constexpr int kChildren = 400;
  const bool load = true;
#endif
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::thread loader;
  if (load) {
    loader = std::thread([&] {
      while (!stop.load()) {
        register_with(router, c);
        unregister_from(router, c);
        rounds.fetch_add(1);
      }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rounds.load() < 10 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  int outcomes[256] = {};
  int other = 0;
  for (int i = 0; i < kChildren; ++i) {
    if (!load && i % 2 == 0) register_with(router, c);
    if (!load && i % 2 == 1) unregister_from(router, c);
    const int exit = fork_child([&] { in_child(router.share(), c.adapter.share(), c.peer_id); });
    if (exit < 0 || exit > 255) {
      ++other;
      break;
    }
    ++outcomes[exit];
    if (exit == kHung) break;  // the others would wait alike
  }
  stop = true;
  if (loader.joinable()) loader.join();
  EXPECT_EQ(outcomes[0], kChildren) << "of " << kChildren << " children: " << outcomes[kReleasedUnheld]
                                    << " released a connection the router did not hold, " << outcomes[kMissedHeld]
                                    << " missed one it held, " << outcomes[kNotOnce]
                                    << " did not release it exactly once in all, " << outcomes[kHung]
                                    << " hung until their alarm, " << other << " ended otherwise";
  EXPECT_EQ(g_releases.load(), 0) << "the parent released the connection's host object while it was held";
}

// ----- two threads of the parent --------------------------------------------------

// register_peer of a connection and unregister_peer of its peer id, at the
// same time, many rounds: after each, the record names the connection
// exactly when the router lists it.
TEST(RouterRecord, ARegistrationRacingAnUnregistrationLeavesTheRecordInStep) {
  Connection c;
  Ref<MultiPeerRouterFFI> router = exports::new_multi_peer_router_ffi();
#ifdef KORVA_FFI_SANITIZED
  constexpr int kRounds = 5'000;
#else
  constexpr int kRounds = 20'000;
#endif
  std::barrier start(3), done(3);
  std::thread registering([&] {
    for (int i = 0; i < kRounds; ++i) {
      start.arrive_and_wait();
      register_with(router, c);
      done.arrive_and_wait();
    }
  });
  std::thread unregistering([&] {
    for (int i = 0; i < kRounds; ++i) {
      start.arrive_and_wait();
      unregister_from(router, c);
      done.arrive_and_wait();
    }
  });
  int held_only = 0, recorded_only = 0, listed = 0;
  for (int i = 0; i < kRounds; ++i) {
    start.arrive_and_wait();
    done.arrive_and_wait();
    const bool held = lists(router->router().list_peers(), c.peer_id);
    const bool recorded = lists(router->recorded_peer_ids(), c.peer_id);
    listed += held ? 1 : 0;
    held_only += held && !recorded ? 1 : 0;
    recorded_only += recorded && !held ? 1 : 0;
  }
  registering.join();
  unregistering.join();
  EXPECT_EQ(held_only + recorded_only, 0)
      << "of " << kRounds << " rounds: " << held_only << " left the router holding a connection its record misses, "
      << recorded_only << " left the record naming one the router no longer held";
  // Both orders happened, or the rounds tested little.
  EXPECT_GT(listed, 0);
  EXPECT_LT(listed, kRounds);
}

}  // namespace
}  // namespace korva::ffi
