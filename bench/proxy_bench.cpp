// The push behind proxies that answer 413 (HTTP payload too large) as shops' networks do, on the
// real queue file and the real push to a loopback HTTP server. Time is simulated: a push every
// minute, with 1 or 25 new records queued before each, for 10 minutes under the proxy; then the
// proxy is healthy again, the pushes go on without new records, and an hour later the records set
// aside are offered again.
//   Proxy/<kind>/<per push>  under the proxy: requests per push (mean, max), records set aside and
//                            pending at its end; once healthy: records delivered (each counted
//                            once), set aside, pending, and requests per push.
// Proxies: a random share of the requests refused (30, 40, 50 %, seeded); a body limit of 300
// bytes for the first 3 requests; a limit of 50 KB that drops to 700 bytes for 20 s (records of
// about 1 KB); a filter that refuses one record whatever the body.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/push.h"
#include "agent/state.h"
#include "applog/applog.h"
#include "common/json.h"
#include "common/local_zone.h"
#include "config/config.h"
#include "queue/queue.h"
#include "queue/queue_line.h"
#include "support/manual_clock.h"

namespace {

namespace fs = std::filesystem;
using mirvek::Instant;
using mirvek::Json;
using mirvek::ManualClock;

constexpr int kProxyMinutes = 10;
constexpr int kHealthyPushes = 5;

enum Kind { random30, random40, random50, limit_3_requests, limit_drop_20s, content_filter, kKinds };
constexpr const char* kNames[kKinds] = {"413 to 30 % at random", "413 to 40 % at random",
                                        "413 to 50 % at random", "300 B for 3 requests",
                                        "50 KB, 700 B for 20 s", "content filter"};

struct Figures {
  Kind kind{};
  int per_push = 0;
  double proxy_requests_mean = 0;
  std::size_t proxy_requests_max = 0;
  std::size_t proxy_set_aside = 0, proxy_pending = 0;
  std::size_t queued = 0, delivered = 0, delivered_twice = 0, set_aside = 0, pending = 0;
  double healthy_requests_mean = 0;
};
std::vector<Figures> g_figures;

// The proxy before the loopback server: it decides from the body's size, the records it holds, the
// requests so far and the simulated time; what passes is taken in and noted.
class ProxiedIngest {
 public:
  ProxiedIngest(Kind kind, const ManualClock& steady) : kind_(kind), steady_(steady), start_(steady.now()) {
    server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ProxiedIngest() {
    server_.stop();
    thread_.join();
  }
  ProxiedIngest(const ProxiedIngest&) = delete;
  ProxiedIngest& operator=(const ProxiedIngest&) = delete;

  std::string base_url() const { return fmt::format("http://127.0.0.1:{}/api/v1", port_); }
  void heal() {
    const std::lock_guard lock(mutex_);
    healthy_ = true;
  }
  void mark(std::string id) {
    const std::lock_guard lock(mutex_);
    marked_ = std::move(id);
  }
  std::size_t requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  std::multiset<std::string> taken() const {
    const std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  bool refuses(const std::string& body, std::size_t nth) {
    const double secs = static_cast<double>(mirvek::millis_between(steady_.now(), start_)) / 1000.0;
    switch (kind_) {
      case random30:
        return std::bernoulli_distribution(0.3)(random_);
      case random40:
        return std::bernoulli_distribution(0.4)(random_);
      case random50:
        return std::bernoulli_distribution(0.5)(random_);
      case limit_3_requests:
        return nth <= 3 && body.size() > 300;
      case limit_drop_20s: {
        const bool dropped = secs >= 180 && secs < 200;
        return body.size() > (dropped ? 700u : 50'000u);
      }
      case content_filter:
        return !marked_.empty() && body.find(marked_) != std::string::npos;
      case kKinds:
        break;
    }
    return false;
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    const std::lock_guard lock(mutex_);
    const std::size_t nth = ++requests_;
    if (!healthy_ && refuses(req.body, nth)) {
      res.status = 413;
      return;
    }
    std::size_t events = 0;
    if (body.is_object() && body.contains("events")) {
      for (const auto& e : body["events"]) {
        taken_.insert(e["externalId"].get<std::string>());
        ++events;
      }
    }
    res.set_content(fmt::format(R"({{"snapshots":0,"events":{},"duplicates":0}})", events),
                    "application/json");
  }

  Kind kind_;
  const ManualClock& steady_;
  Instant start_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::mt19937 random_{50};
  bool healthy_ = false;
  std::string marked_;
  std::size_t requests_ = 0;
  std::multiset<std::string> taken_;
};

std::string event_line(const std::string& id, int n, std::size_t raw_bytes) {
  Json payload = {{"amountCents", n * 100},  {"businessDate", "2024-05-03"},
                  {"depositCents", n * 100}, {"description", nullptr},
                  {"dispenseCents", 0},      {"externalId", id},
                  {"kind", "DEPOSIT"},       {"occurredAt", "2024-05-03T09:00:00+00:00"},
                  {"operator", nullptr},     {"raw", std::string(raw_bytes, 'x')},
                  {"status", nullptr}};
  return mirvek::agent::queue_record_line(mirvek::agent::QueueRecord{id, "event", std::move(payload)});
}

void BM_Proxy(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const int per_push = static_cast<int>(state.range(1));
  std::string root_template = (fs::temp_directory_path() / "mirvek-proxy-XXXXXX").string();
  if (!::mkdtemp(root_template.data())) throw std::runtime_error("mkdtemp");
  const fs::path data = root_template;

  ManualClock wall{Instant{1714730400, 0}};
  ManualClock steady{Instant{1000, 0}};
  const auto utc = mirvek::LocalZone::fixed(0);
  auto env = std::make_shared<mirvek::agent::AgentEnv>(
      mirvek::Env{wall, steady, *utc, data, [](std::chrono::milliseconds) {}});
  mirvek::applog::bind_log(env);
  ProxiedIngest proxy(kind, steady);
  mirvek::config::Config config;
  config.destination.apiUrl = proxy.base_url();
  const std::size_t raw_bytes = kind == limit_drop_20s ? 1000 : 100;

  Figures f;
  f.kind = kind;
  f.per_push = per_push;
  for (auto _ : state) {
    auto agent = std::make_shared<mirvek::agent::AgentState>(
        config, std::string("bench-token"),
        mirvek::agent::OutboundQueue::load(data / mirvek::agent::kQueueFileName), env);
    std::vector<std::size_t> requests;
    int n = 0;
    auto one_push = [&] {
      const std::size_t before = proxy.requests();
      mirvek::agent::push_queue(*agent);
      requests.push_back(proxy.requests() - before);
      wall.advance_millis(60'000);
      steady.advance_millis(60'000);
    };
    for (int minute = 0; minute < kProxyMinutes; ++minute) {
      std::vector<mirvek::agent::QueueLine> lines;
      for (int k = 0; k < per_push; ++k, ++n) {
        const std::string id = fmt::format("r{:05}", n);
        if (n == 2) proxy.mark(id);  // the record the content filter refuses
        lines.push_back({id, event_line(id, n, raw_bytes)});
      }
      agent->queue.with([&](mirvek::agent::OutboundQueue& q) { q.push_lines(std::move(lines)); });
      one_push();
    }
    f.queued = static_cast<std::size_t>(n);
    f.proxy_requests_max = *std::max_element(requests.begin(), requests.end());
    for (const auto r : requests) f.proxy_requests_mean += static_cast<double>(r) / kProxyMinutes;
    f.proxy_set_aside = mirvek::agent::agent_status_snapshot(*agent).setAsideLen;
    f.proxy_pending = agent->queue.length();

    proxy.heal();
    requests.clear();
    for (int push = 0; push < kHealthyPushes; ++push) one_push();
    wall.advance_millis(3'600'000);  // the hourly offer of the records set aside
    steady.advance_millis(3'600'000);
    one_push();
    for (const auto r : requests) f.healthy_requests_mean += static_cast<double>(r) / (kHealthyPushes + 1);
    const auto taken = proxy.taken();
    for (auto it = taken.begin(); it != taken.end(); it = taken.upper_bound(*it)) {
      ++f.delivered;
      if (taken.count(*it) > 1) ++f.delivered_twice;
    }
    f.set_aside = mirvek::agent::agent_status_snapshot(*agent).setAsideLen;
    f.pending = agent->queue.length();
  }
  state.counters["delivered"] = static_cast<double>(f.delivered);
  state.counters["set_aside"] = static_cast<double>(f.set_aside);
  state.counters["pending"] = static_cast<double>(f.pending);
  g_figures.push_back(f);
  std::error_code ec;
  fs::remove_all(data, ec);
}

}  // namespace

BENCHMARK(BM_Proxy)
    ->ArgsProduct({{random30, random40, random50, limit_3_requests, limit_drop_20s, content_filter}, {1, 25}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

int main(int argc, char** argv) {
  // The agent's log lines go to standard output too; the table is what this program prints.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  std::cout << fmt::format(
      "\nBehind each proxy for {} simulated minutes (a push a minute, N new records before each), then "
      "healthy ({} pushes, and one an hour later):\n",
      kProxyMinutes, kHealthyPushes);
  std::cout << fmt::format("{:<24} {:>3} | {:>9} {:>8} {:>9} {:>8} | {:>6} {:>9} {:>6} {:>9} {:>8} {:>9}\n",
                           "proxy", "N", "req/push", "req_max", "set_aside", "pending", "queued", "delivered",
                           "twice", "set_aside", "pending", "req/push");
  for (const auto& f : g_figures) {
    std::cout << fmt::format(
        "{:<24} {:>3} | {:>9.1f} {:>8} {:>9} {:>8} | {:>6} {:>9} {:>6} {:>9} {:>8} {:>9.1f}\n",
        kNames[f.kind], f.per_push, f.proxy_requests_mean, f.proxy_requests_max, f.proxy_set_aside,
        f.proxy_pending, f.queued, f.delivered, f.delivered_twice, f.set_aside, f.pending,
        f.healthy_requests_mean);
  }
  return 0;
}
