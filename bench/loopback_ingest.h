#pragma once
// A loopback API server for the benches: takes in every ingest and answers with the counts of what
// it carried, keeping nothing of it beyond a count and what `on_event` takes from each event.
#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "common/json.h"

namespace mirvek::bench {

class LoopbackIngest {
 public:
  using OnEvent = std::function<void(const Json& event)>;

  explicit LoopbackIngest(OnEvent on_event = {}) : on_event_(std::move(on_event)) {
    server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const auto body = Json::parse(req.body, nullptr, false);
      std::size_t snapshots = 0, events = 0;
      if (body.is_object()) {
        if (auto s = body.find("snapshots"); s != body.end() && s->is_array()) snapshots = s->size();
        if (auto e = body.find("events"); e != body.end() && e->is_array()) {
          events = e->size();
          if (on_event_)
            for (const auto& event : *e) on_event_(event);
        }
      }
      received_ += snapshots + events;
      res.set_content(fmt::format(R"({{"snapshots":{},"events":{},"duplicates":0}})", snapshots, events),
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackIngest() {
    server_.stop();
    thread_.join();
  }
  LoopbackIngest(const LoopbackIngest&) = delete;
  LoopbackIngest& operator=(const LoopbackIngest&) = delete;

  std::string base_url() const { return fmt::format("http://127.0.0.1:{}/api/v1", port_); }
  // Records (snapshots and events) received so far.
  std::uint64_t received() const { return received_; }

 private:
  OnEvent on_event_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<std::uint64_t> received_{0};
};

}  // namespace mirvek::bench
