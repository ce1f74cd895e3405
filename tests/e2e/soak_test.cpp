// A randomized soak: many sessions, many calls in flight both ways, slow
// handlers and ports, time-outs and closes at random points. Small by
// default; sized for long runs by KORVA_E2E_SOAK_SESSIONS and
// KORVA_E2E_SOAK_CALLS (KORVA_E2E_SOAK_SEED repeats a run).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hosts.hpp"

namespace korva::connect::remote::e2e {
namespace {

using operations::KorvaRejectCode;
using operations::KorvaResult;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Answers {"by": who, "echo": arguments} after arguments.delay_ms.
ToolHandler delayed_echo(std::string who) {
  return ToolHandler([who](json::Value args) -> rt::Async<ToolHandler::Outcome> {
    return [](std::string by, json::Value a) -> rt::Async<ToolHandler::Outcome> {
      const json::Value* d = a.get("delay_ms");
      if (d && d->as_u64() > 0) co_await rt::sleep_for(std::chrono::milliseconds(d->as_u64()));
      json::Object o;
      o.insert_or_assign("by", json::Value(std::move(by)));
      o.insert_or_assign("echo", std::move(a));
      co_return json::Value(std::move(o));
    }(who, std::move(args));
  });
}

// (g++ 12 cannot build an initializer list inside a coroutine.)
std::vector<std::string> rule_r() { return {"r"}; }

rt::Async<KorvaResult<json::Value>> list_rule_r(std::shared_ptr<RemoteAdapter> adapter) {
  auto r = co_await adapter->list_rules(rule_r());
  if (!r.ok()) co_return unexpected(std::move(r).error());
  co_return schemas::to_value(*r);
}

const std::vector<std::string> kCaps{"korva-baseline", "tools.host.echo", "tools.dialer.echo"};

// The handshake shares the short time-out the soak wants for its calls, so
// on a loaded machine (sanitizers, many test processes) it can run out
// before the hosts have spoken. Such a dial is tried again on a fresh pair;
// any other failure fails the test.
Hosts connect_soak_hosts() {
  for (int attempt = 1;; ++attempt) {
    try {
      return connect_hosts(
          {.serving_capabilities = kCaps, .dialing_capabilities = kCaps, .serve_budget_ms = 100, .dial_timeout_ms = 150});
    } catch (const std::runtime_error& e) {
      if (attempt == 10 || std::string_view(e.what()).find("timed out") == std::string_view::npos) throw;
    }
  }
}

TEST(Soak, EveryCallCompletesOnceAndNothingIsLeftBehind) {
  const std::uint64_t sessions = env_or("KORVA_E2E_SOAK_SESSIONS", 6);
  const std::uint64_t calls_per_session = env_or("KORVA_E2E_SOAK_CALLS", 24);
  const std::uint64_t seed = env_or("KORVA_E2E_SOAK_SEED", std::random_device{}());
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("KORVA_E2E_SOAK_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::initializer_list<std::uint64_t> choices) {
    return *(choices.begin() + static_cast<std::ptrdiff_t>(rng() % choices.size()));
  };

  (void)rt::runtime();
  const int threads_before = thread_count();

  struct Call {
    rt::Task<KorvaResult<json::Value>> task;
    json::Value expected;  // null: a port call answering [rule "r"]
  };
  std::vector<Call> calls;
  std::vector<std::weak_ptr<void>> left;
  {
    // Every session is established before the first call, so that no dial
    // competes with the calls of the sessions before it.
    std::vector<Hosts> hosts;
    for (std::uint64_t s = 0; s < sessions; ++s) hosts.push_back(connect_soak_hosts());
    for (Hosts& h : hosts) {
      ASSERT_TRUE(h.responder->register_tool_handler("tools.host.echo", delayed_echo("server")).ok());
      h.adapter->register_tool_handler("tools.dialer.echo", delayed_echo("dialer"));
      h.ports->delay_ms = static_cast<std::int64_t>(pick({0, 5, 400}));
      const std::uint64_t close_at = rng() % (calls_per_session * 2);  // about half the sessions close mid-flight
      for (std::uint64_t c = 0; c < calls_per_session; ++c) {
        json::Object args;
        args.insert_or_assign("delay_ms", json::Value(pick({0, 0, 3, 300})));
        args.insert_or_assign("n", json::Value(c));
        switch (rng() % 3) {
          case 0: {
            json::Object expected{};
            expected.insert_or_assign("by", json::Value("server"));
            expected.insert_or_assign("echo", json::Value(args));
            calls.push_back({rt::spawn(h.adapter->invoke_tool("tools.host.echo", json::Value(args))), expected});
            break;
          }
          case 1: {
            json::Object expected{};
            expected.insert_or_assign("by", json::Value("dialer"));
            expected.insert_or_assign("echo", json::Value(args));
            calls.push_back({rt::spawn(h.responder->invoke_tool("tools.dialer.echo", json::Value(args))), expected});
            break;
          }
          default:
            calls.push_back({rt::spawn(list_rule_r(h.adapter)), nullptr});
        }
        if (c == close_at) {
          if (rng() % 2) {
            h.adapter->close_session("local shutdown");
          } else {
            h.responder->close_session("local shutdown");
          }
        }
      }
      left.push_back(h.responder);
      left.push_back(h.adapter);
      left.push_back(h.ports);
    }

    const json::Value rules = schemas::to_value(std::vector<schemas::Rule>{rule("r")});
    std::size_t ok = 0;
    for (Call& call : calls) {
      auto joined = rt::testing::run(call.task.join());
      ASSERT_TRUE(joined.ok()) << joined.error().message;
      const KorvaResult<json::Value>& r = *joined;
      if (r.ok()) {
        ++ok;
        EXPECT_EQ(*r, call.expected.is_null() ? rules : call.expected);
        continue;
      }
      EXPECT_EQ(r.error().code, KorvaRejectCode::InternalError) << r.error().message;
      const std::string kind = kind_of(r.error());
      EXPECT_TRUE(kind == "timeout" || kind == "session_closed" || kind == "transport")
          << kind << ": " << r.error().message;
    }
    RecordProperty("calls", std::to_string(calls.size()));
    RecordProperty("succeeded", std::to_string(ok));
    for (Hosts& h : hosts) h.close_both();
  }
  calls.clear();
  // Every loop, invoke task, watchdog and send has ended and let go.
  eventually([&] {
    for (const auto& w : left) {
      if (!w.expired()) return false;
    }
    return true;
  });
  eventually([&] { return thread_count() == threads_before; });
}

}  // namespace
}  // namespace korva::connect::remote::e2e
