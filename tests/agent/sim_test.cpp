// A shop's week in one deterministic run. Tills write their logs (text, CSV with a header, JSON, a
// UTF-16 LE file; whole lines, lines in pieces with pauses, behind a block buffer, line feed first;
// a daily file each morning), the PC is switched on each morning (a new agent over the same data
// folder), the network fails in the ways a shop's meets (outages, time-outs, 500s, proxies refusing
// bodies as too large by a changing limit, all of them, a random share of them, or one record's
// content), and people touch the agent's files from outside. The real worker loop reads and pushes
// on simulated clocks to a real HTTP server on 127.0.0.1. Everything follows from one seed.
//
// Two faults touch real time, the rest is simulated: a power cut kills a child process (the
// application started over the same data folder) a seeded number of microseconds into its sync,
// and a time-out is an answer held past the client's time-out (the API options' seam); where such a
// cut or give-up lands depends on the machine, so a replay repeats the world exactly and those
// moments only roughly. The invariants must hold wherever they land.
//
// After every step the invariants are checked, reading only what the server received and what the
// tills wrote (see Checker). A failure prints the seed and the step; the same seed replays it.
//
//   MIRVEK_SIM_SEEDS  seeds to run: "7", "1,5,9", "1-1000" (default: the CI set)
//   MIRVEK_SIM_DAYS   simulated days per seed (default 7)
//   MIRVEK_SIM_TABLE  when set, one line per seed "SIMROW seed days movements broken faults..." for
//                     scripts/simulate.sh, and the test does not fail on a broken invariant
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/state.h"
#include "agent/worker.h"
#include "applog/applog.h"
#include "common/fd.h"
#include "common/json_read.h"
#include "common/local_zone.h"
#include "config/config.h"
#include "config/data_dir.h"
#include "config/token_store.h"
#include "support/manual_clock.h"
#include "support/test_api_server.h"
#include "support/test_support.h"

extern char** environ;

namespace mirvek::agent {
namespace {

namespace fs = std::filesystem;
using Rng = std::mt19937_64;

// ---------------------------------------------------------------------------------------------
// The table of faults: each is drawn once per simulated minute while the agent runs, with its own
// probability.

enum Fault : std::size_t {
  kRestart,      // the agent ended and started again mid-day
  kPowerCut,     // the agent killed in the middle of a read and a push
  kReload,       // the configuration changed and reloaded
  kOutage,       // the server unreachable
  kTimeout,      // answers that come after the client gave up (the server took the records)
  kError500,     // the server answers 500
  kLimitChange,  // the proxy's lasting body limit changes
  kLimitBurst,   // a low body limit for a few requests only
  kRefuseAll,    // 413 to every request for a while
  kRefuseShare,  // 413 to a random share of the requests for a while
  kContentRule,  // 413 to any body holding one record's content, for a while
  kQueueEdit,    // queue.jsonl edited in place (same records, CRLF line ends, a blank line)
  kLogShorter,   // a till's log rewritten shorter (its last lines cut)
  kRenameAway,   // a past day's log moved out of the folder
  kFaultCount
};

struct FaultKind {
  const char* name;
  double per_minute;
};
constexpr std::array<FaultKind, kFaultCount> kFaults{{
    {"restart", 0.0008},
    {"power_cut", 0.0008},
    {"reload", 0.001},
    {"outage", 0.002},
    {"timeout", 0.0015},
    {"error500", 0.0015},
    {"limit_change", 0.001},
    {"limit_burst", 0.0015},
    {"refuse_all", 0.0015},
    {"refuse_share", 0.0015},
    {"content_rule", 0.0015},
    {"queue_edit", 0.001},
    {"log_shorter", 0.0006},
    {"rename_away", 0.001},
}};

// A line whose body the content rule refuses: a proxy's filter that takes it for an attack.
constexpr std::string_view kPoison = "DROP TABLE";
// A body limit of this size refuses a long record alone and takes every other in small requests.
constexpr std::size_t kLowLimit = 9000;
constexpr std::size_t kHighLimit = 60000;
// A long record's note: its body alone is between the two limits.
constexpr std::size_t kLongNote = 12000;
// How long a record set aside may wait to be offered again once the server would take it.
constexpr std::int64_t kSetAsidePaceSecs = 3600;

constexpr std::int64_t kDay = 86400;
// The longest a till's file ends in the middle of a line (see till_act).
constexpr std::int64_t kMidLineMaxSecs = 40 * 60;
// A last line without its line feed goes out as it stands once its file has been quiet this long.
constexpr std::int64_t kQuietHourSecs = 3600;
// Monday 2024-05-06 00:00 UTC.
constexpr std::int64_t kStart = 1714953600;

std::string civil(std::int64_t secs, const char* sep = " ") {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
}
std::string day_tag(std::int64_t secs) {
  const std::string c = civil(secs);
  return c.substr(0, 4) + c.substr(5, 2) + c.substr(8, 2);
}

void set_mtime(const fs::path& p, std::int64_t secs) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(secs);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

void append_bytes(const fs::path& p, std::string_view bytes, std::int64_t mtime) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
  set_mtime(p, mtime);
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::string utf16le(std::string_view ascii_or_latin1) {
  std::string out;
  for (const char c : ascii_or_latin1) {
    out += c;
    out += '\0';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// What the tills wrote.

enum class Format { text, csv, json, utf16 };

struct Movement {
  std::int64_t cents = 0;  // unique per movement: it names the movement at the server
  std::string kind;        // the record's kind
  std::string at;          // "YYYY-MM-DDTHH:MM:SS"
  std::size_t till = 0;
  bool poison = false;
  bool long_note = false;
  std::optional<std::int64_t> finished;  // when its line was whole in the file
  bool destroyed = false;                // taken away from outside before the server had it
  bool json = false;
};

struct Till {
  std::string name;
  Format format = Format::text;
  bool lf_first = false;               // writes the line feed before its line
  std::size_t block = 0;               // block buffer size (0: none)
  fs::path file;                       // today's file
  std::string buffer;                  // written but not yet in the file (block buffer)
  std::string piece_rest;              // the rest of a line written in pieces
  std::vector<std::size_t> open;       // movements whose line feed has not reached the file
  std::vector<std::string> json_rows;  // the rows of today's JSON document
  std::string day;
  std::int64_t next_action = 0;
  std::int64_t last_write = 0;
  bool ends_mid_line = false;
};

// ---------------------------------------------------------------------------------------------
// The server and the network before it.

struct Receipt {
  std::string id;
  std::int64_t cents = 0;
  std::string kind;
  std::string at;
  std::string raw;  // its first characters, for the report
  bool snapshot = false;
};

struct Network {
  std::mutex mutex;
  // Episodes: at most one at a time, ending at `until` (sim seconds) or after `requests_left`.
  Fault episode = kFaultCount;
  std::int64_t until = 0;
  int requests_left = 0;
  std::size_t burst_limit = 0;
  double share = 0;
  std::optional<std::size_t> limit;  // the lasting body limit
  bool content_rule = false;
  Rng rng;
  // The server's side.
  std::map<std::string, int> seen;            // id -> receipts
  std::map<std::string, std::int64_t> acked;  // id -> when the client got an answer naming it taken
  std::vector<Receipt> fresh;                 // receipts not yet checked
  std::vector<std::pair<std::string, std::int64_t>> resent_acked;  // acknowledged ids received again
  std::set<std::string> unanswered;  // ids last received in a request whose answer the client missed
  std::uint64_t requests = 0, refused = 0;
};

// ---------------------------------------------------------------------------------------------

struct SeedOutcome {
  std::uint64_t seed = 0;
  int days = 0;
  std::size_t movements = 0;
  std::array<int, kFaultCount> faults{};
  // Each invariant broken, the first time for each kind (and till, where one is named): its kind,
  // where it broke and the faults injected until then.
  struct Break {
    std::string kind;
    std::string detail;
    std::vector<std::string> history;
  };
  std::vector<Break> breaks;
  std::uint64_t steps = 0;
};

class Simulation {
 public:
  Simulation(std::uint64_t seed, int days) : seed_(seed), days_(days), rng_(seed) {
    net_.rng.seed(seed ^ 0x9e3779b97f4a7c15ULL);
    out_.seed = seed;
    out_.days = days;
  }

  SeedOutcome run();

 private:
  // ---- world
  std::int64_t now() const { return wall_.now().secs; }
  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
  }
  void make_tills();
  void till_act(Till& t);
  void write_to_file(Till& t, std::string_view bytes);
  void flush_block(Till& t, bool all);
  void start_day_file(Till& t);
  std::string line_for(const Till& t, const Movement& m);
  void finish_open_lines(Till& t);
  void minute_tick();
  void start_fault(Fault f);
  void end_episodes();
  void apply_destination();
  void write_config();
  void advance_to(std::int64_t t);

  // ---- agent
  void run_agent_day();
  void step(std::chrono::nanoseconds timeout);
  void power_cut();

  // ---- invariants
  void check();
  void broken(std::string what, std::string detail);
  std::int64_t deadline_base(const Movement& m) const;
  std::string where_is(const Movement& m) const;
  const std::set<std::size_t>& set_aside_now();
  void check_bounds();
  bool healthy() const;

  std::uint64_t seed_;
  int days_;
  Rng rng_;
  SeedOutcome out_;

  mirvek::testing::TempDir dir_;
  mirvek::testing::ScopedEnv programdata_{"PROGRAMDATA", (dir_ / "pd").string()};
  mirvek::testing::ScopedEnv xdg_{"XDG_DATA_HOME", (dir_ / "home").string()};
  fs::path logs_ = dir_ / "logs";
  fs::path archive_ = dir_ / "archive";
  fs::path data_;
  ManualClock wall_{Instant{kStart, 0}};
  ManualClock steady_{Instant{1000, 0}};
  std::shared_ptr<const LocalZone> utc_ = LocalZone::fixed(0);
  std::shared_ptr<AgentEnv> env_;
  Network net_;
  std::unique_ptr<mirvek::testing::TestApiServer> server_;
  UniqueFd dead_socket_;
  std::string dead_url_;
  config::Config config_;
  std::shared_ptr<AgentState> agent_;

  std::vector<Till> tills_;
  std::vector<Movement> movements_;
  std::map<std::int64_t, std::size_t> by_cents_;
  std::map<std::size_t, std::map<std::string, std::string>> ids_of_;  // movement -> ids received, their raw
  std::set<std::string> id_from_json_;
  std::map<std::string, std::size_t> movement_of_id_;
  std::set<std::pair<int, std::string>> json_resent_;  // (start, id) of JSON rows that came once more
  std::map<std::tuple<int, std::size_t, std::string>, std::set<std::string>>
      resent_per_file_;  // (start, till, day) -> ids
  int starts_ = 0;
  std::set<std::size_t> at_server_;

  bool stop_agent_ = false;
  bool pc_on_ = false;
  bool power_cut_pending_ = false;
  std::int64_t next_minute_ = 0;
  std::int64_t healthy_since_ = 0;  // the network healthy and the agent running since
  std::int64_t agent_since_ = 0;
  std::int64_t excuse_resend_ = 0;  // an outside change or a power cut at this time explains a resend
  std::int64_t last_start_ = 0;
  std::int64_t content_rule_since_ = 0;
  std::vector<std::pair<std::int64_t, std::optional<std::size_t>>> limits_;  // (since, limit)
  std::uint64_t steps_ = 0;
  std::size_t rss_at_start_ = 0;
  std::vector<std::string> history_;  // faults as they came, for the report of a broken invariant
  std::set<std::string> broken_kinds_;
  // The set-aside file as last read: its size and time, the movements in it and their line sizes,
  // and when each was first seen there, with what the network was doing then.
  std::pair<std::uintmax_t, fs::file_time_type> aside_seen_{};
  std::set<std::size_t> aside_;
  std::map<std::size_t, std::size_t> aside_bytes_;
  std::map<std::size_t, std::string> aside_when_;
  std::int64_t end_ = 0;
};

void Simulation::advance_to(std::int64_t t) {
  const std::int64_t d = t - now();
  if (d <= 0) return;
  wall_.set(Instant{t, 0});
  steady_.set(Instant{steady_.now().secs + d, 0});
}

// ---- tills --------------------------------------------------------------------------------------

void Simulation::make_tills() {
  Till a;
  a.name = "cassa1";
  a.format = Format::text;
  a.lf_first = uniform() < 0.5;
  tills_.push_back(a);
  if (uniform() < 0.5) {
    Till a2;
    a2.name = "cassa2";
    a2.format = Format::text;
    a2.block = 512;
    tills_.push_back(a2);
  }
  Till b;
  b.name = "banco";
  b.format = Format::csv;
  b.block = uniform() < 0.5 ? 256 : 0;
  tills_.push_back(b);
  Till c;
  c.name = "self";
  c.format = Format::json;
  tills_.push_back(c);
  Till d;
  d.name = "bar";
  d.format = Format::utf16;
  if (uniform() < 0.3) tills_.push_back(d);
  for (auto& t : tills_) t.next_action = kStart + 8 * 3600 + between(0, 3600);
}

std::string Simulation::line_for(const Till& t, const Movement& m) {
  const std::string word = m.kind == "DEPOSIT"         ? "Versamento"
                           : m.kind == "DISPENSE_CASH" ? "Prelievo"
                                                       : "Resto";
  const std::string amount = fmt::format("{},{:02}", m.cents / 100, m.cents % 100);
  std::string note;
  if (m.poison) note = fmt::format("nota {}", kPoison);
  if (m.long_note) note = "nota " + std::string(kLongNote, 'x');
  const std::string at = civil(wall_.now().secs);
  switch (t.format) {
    case Format::text:
    case Format::utf16: {
      std::string line = fmt::format("{};{};{}", at, word, amount);
      if (!note.empty()) line += ";" + note;
      // A Latin-1 word now and then, in a file otherwise UTF-8.
      if (t.format == Format::text && m.cents % 7 == 0) line += ";Caff\xE8";
      return line;
    }
    case Format::csv:
      return fmt::format("{};{};{};{}", at, word, amount, note);
    case Format::json:
      return fmt::format(R"({{"data":"{}","tipo":"{}","importo":"{}","nota":"{}"}})", at, word, amount, note);
  }
  return {};
}

void Simulation::write_to_file(Till& t, std::string_view bytes) {
  if (bytes.empty()) return;
  const std::string data = t.format == Format::utf16 ? utf16le(bytes) : std::string(bytes);
  append_bytes(t.file, data, now());
  t.last_write = now();
  // Whole lines reached the file: their movements are finished, except the last of a till that
  // writes the line feed first, which is finished by the next line's line feed.
  std::size_t feeds = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  while (feeds > 0 && !t.open.empty()) {
    if (t.lf_first) {
      // The line feed ends the line before the one it starts.
      if (t.open.size() < 2) break;
    }
    auto& finished = movements_[t.open.front()].finished;
    finished = finished ? std::min(*finished, now()) : now();
    t.open.erase(t.open.begin());
    --feeds;
  }
  if (t.lf_first && !t.open.empty()) {
    // Its last line waits for the next one's line feed, or goes out as it stands once the file has
    // been quiet for the hour: the product's rule for a line without its line feed.
    movements_[t.open.back()].finished = now() + kQuietHourSecs;
  }
  t.ends_mid_line = bytes.back() != '\n';
}

void Simulation::flush_block(Till& t, bool all) {
  if (t.block == 0 || all) {
    write_to_file(t, t.buffer);
    t.buffer.clear();
    return;
  }
  const std::size_t whole = t.buffer.size() / t.block * t.block;
  write_to_file(t, std::string_view(t.buffer).substr(0, whole));
  t.buffer.erase(0, whole);
}

void Simulation::start_day_file(Till& t) {
  const std::string tag = day_tag(now());
  if (t.day == tag) return;
  finish_open_lines(t);
  // Yesterday's last line of a till that writes the line feed first gets none: it goes out once
  // its file has been quiet for the hour (its finish is set so already).
  if (t.lf_first) t.open.clear();
  t.day = tag;
  const char* ext = t.format == Format::csv     ? "csv"
                    : t.format == Format::json  ? "json"
                    : t.format == Format::utf16 ? "txt"
                                                : "log";
  t.file = logs_ / fmt::format("{}-{}.{}", t.name, tag, ext);
  t.json_rows.clear();
  if (t.format == Format::csv) {
    write_to_file(t, "Data;Tipo;Importo;Note\n");
  } else if (t.format == Format::utf16) {
    append_bytes(t.file, "\xFF\xFE", now());
  }
}

// The till closes its file: what is buffered or in pieces goes in, with its line feed.
void Simulation::finish_open_lines(Till& t) {
  if (t.file.empty()) return;
  if (!t.piece_rest.empty()) {
    t.buffer += t.piece_rest;
    t.piece_rest.clear();
  }
  flush_block(t, true);
}

void Simulation::till_act(Till& t) {
  const std::int64_t tod = (now() - kStart) % kDay;
  if (tod >= 21 * 3600) {
    // Closing: the day's file is finished; tomorrow's first line opens the next.
    finish_open_lines(t);
    t.next_action = now() - tod + kDay + 8 * 3600 + between(0, 3600);
    return;
  }
  start_day_file(t);
  if (t.ends_mid_line && !t.lf_first && now() >= t.last_write + kMidLineMaxSecs) {
    // The writer's flush: the line in the middle of which its file stopped reaches its end.
    finish_open_lines(t);
    t.next_action = now() + between(5, 1500);
  } else if (!t.piece_rest.empty()) {
    // The next piece of a line written in pieces.
    const std::size_t n =
        t.piece_rest.size() > 4 && uniform() < 0.5 ? t.piece_rest.size() / 2 : t.piece_rest.size();
    t.buffer += t.piece_rest.substr(0, n);
    t.piece_rest.erase(0, n);
    flush_block(t, false);
    t.next_action = now() + (t.piece_rest.empty() ? between(1, 1200) : between(1, kMidLineMaxSecs));
  } else {
    Movement m;
    m.cents = static_cast<std::int64_t>(movements_.size() + 1) * 100 + 7;
    const double k = uniform();
    m.kind = k < 0.6 ? "DEPOSIT" : k < 0.85 ? "DISPENSE_CASH" : "DISPENSE_CHANGE";
    m.at = civil(now(), "T");
    m.till = static_cast<std::size_t>(&t - tills_.data());
    m.poison = uniform() < 0.01;
    m.long_note = !m.poison && t.format != Format::utf16 && uniform() < 0.03;
    m.json = t.format == Format::json;
    const std::size_t index = movements_.size();
    movements_.push_back(m);
    by_cents_[m.cents] = index;
    std::string line = line_for(t, m);
    if (t.format == Format::json) {
      // The document is written again whole with the new row.
      t.json_rows.push_back(line);
      std::string doc = "[\n";
      for (std::size_t i = 0; i < t.json_rows.size(); ++i) {
        doc += t.json_rows[i];
        doc += i + 1 < t.json_rows.size() ? ",\n" : "\n";
      }
      doc += "]\n";
      mirvek::testing::write_file(t.file, doc);
      set_mtime(t.file, now());
      movements_[index].finished = now();
      t.next_action = now() + between(60, 3 * 3600);
      return;
    }
    t.open.push_back(index);
    const double how = uniform();
    if (t.lf_first) {
      const bool first = !fs::exists(t.file) || fs::file_size(t.file) == 0;
      t.buffer += (first ? "" : "\n") + line;
    } else if (how < 0.7) {
      t.buffer += line + "\n";
    } else {
      // In pieces, with pauses between.
      const std::size_t cut = static_cast<std::size_t>(between(1, static_cast<std::int64_t>(line.size())));
      t.buffer += line.substr(0, cut);
      t.piece_rest = line.substr(cut) + "\n";
    }
    flush_block(t, false);
    if (!t.piece_rest.empty()) {
      t.next_action = now() + between(1, kMidLineMaxSecs);
    } else {
      t.next_action = now() + (uniform() < 0.2 ? between(3600, 4 * 3600) : between(5, 1500));
    }
  }
  // A file ending in the middle of a line gets the line's end within 40 minutes: a line left
  // unfinished for the hour goes out as it stands, which the product decides and the world avoids.
  if (t.ends_mid_line && !t.lf_first) t.next_action = std::min(t.next_action, t.last_write + kMidLineMaxSecs);
}

// ---- faults -------------------------------------------------------------------------------------

bool Simulation::healthy() const { return net_.episode == kFaultCount; }

void Simulation::apply_destination() {
  config_.destination.apiUrl = net_.episode == kOutage ? dead_url_ : server_->base_url();
  if (agent_) {
    const std::string url = config_.destination.apiUrl;
    agent_->config.with([&](config::Config& c) { c.destination.apiUrl = url; });
  }
  env_->api.ingest_timeout =
      net_.episode == kTimeout ? std::chrono::milliseconds(30) : std::chrono::seconds(10);
}

void Simulation::write_config() { ASSERT_TRUE(config::write_config_file(config_, data_)); }

void Simulation::end_episodes() {
  if (net_.episode == kTimeout && now() >= net_.until) {
    // A request the client gave up on may reach the server's handler late, on a loaded machine:
    // it is answered as part of the time-out, never as taken after it.
    server_->wait_until_idle();
  }
  std::unique_lock lock(net_.mutex);
  const bool ends = net_.episode != kFaultCount &&
                    (net_.episode == kLimitBurst ? net_.requests_left <= 0 : now() >= net_.until);
  if (ends) {
    history_.push_back(fmt::format("{} {} ends", civil(now()), kFaults[net_.episode].name));
    net_.episode = kFaultCount;
    lock.unlock();
    healthy_since_ = now();
    apply_destination();
  }
}

void Simulation::start_fault(Fault f) {
  ++out_.faults[f];
  history_.push_back(fmt::format("{} {}", civil(now()), kFaults[f].name));
  std::unique_lock lock(net_.mutex);
  const bool network = f == kOutage || f == kTimeout || f == kError500 || f == kLimitBurst ||
                       f == kRefuseAll || f == kRefuseShare;
  if (network) {
    if (net_.episode != kFaultCount) {
      // One network episode at a time: this one did not happen.
      --out_.faults[f];
      history_.pop_back();
      return;
    }
    net_.episode = f;
    net_.until = now() + between(120, f == kOutage ? 3 * 3600 : f == kTimeout ? 600 : 1800);
    net_.requests_left = static_cast<int>(between(1, 4));
    net_.burst_limit = uniform() < 0.5 ? kLowLimit : 1500;
    net_.share = 0.2 + 0.5 * uniform();
    lock.unlock();
    apply_destination();
    return;
  }
  switch (f) {
    case kLimitChange: {
      const double r = uniform();
      net_.limit = r < 0.4 ? std::nullopt : r < 0.7 ? std::optional<std::size_t>(kLowLimit) : kHighLimit;
      limits_.emplace_back(now(), net_.limit);
      healthy_since_ = std::max(healthy_since_, now());
      break;
    }
    case kContentRule:
      net_.content_rule = !net_.content_rule;
      content_rule_since_ = now();
      break;
    default:
      lock.unlock();
      break;
  }
  if (lock.owns_lock()) return;
  switch (f) {
    case kRestart:
      stop_agent_ = true;
      break;
    case kPowerCut:
      stop_agent_ = true;
      power_cut_pending_ = true;
      break;
    case kReload: {
      const std::array<std::uint64_t, 3> polls{30, 60, 120};
      const std::array<std::uint64_t, 3> pushes{10, 30, 60};
      const std::array<std::uint64_t, 3> batches{50, 100, 200};
      config_.source.connector.pollIntervalSecs = polls[static_cast<std::size_t>(between(0, 2))];
      config_.destination.pushIntervalSecs = pushes[static_cast<std::size_t>(between(0, 2))];
      config_.destination.batchSize = batches[static_cast<std::size_t>(between(0, 2))];
      write_config();
      if (agent_) reload_config_and_token(*agent_);
      apply_destination();
      healthy_since_ = std::max(healthy_since_, now());
      break;
    }
    case kQueueEdit: {
      // An editor saving the file in place: the same records, CRLF line ends, a blank line more.
      const fs::path q = data_ / kQueueFileName;
      if (!fs::exists(q)) break;
      std::string text = mirvek::testing::read_file(q);
      std::string edited;
      for (const char c : text) {
        if (c == '\n') edited += '\r';
        edited += c;
      }
      edited += "\r\n";
      std::ofstream(q, std::ios::binary | std::ios::trunc) << edited;
      excuse_resend_ = now();
      break;
    }
    case kLogShorter: {
      // A till's file loses its last whole lines; what the server did not have yet is gone.
      std::vector<std::size_t> candidates;
      for (std::size_t i = 0; i < tills_.size(); ++i)
        if (tills_[i].format == Format::text && !tills_[i].file.empty() && fs::exists(tills_[i].file) &&
            tills_[i].piece_rest.empty() && tills_[i].buffer.empty() && !tills_[i].lf_first)
          candidates.push_back(i);
      if (candidates.empty()) break;
      Till& t = tills_[candidates[static_cast<std::size_t>(
          between(0, static_cast<std::int64_t>(candidates.size()) - 1))]];
      std::string text = mirvek::testing::read_file(t.file);
      // Cut after the line feed that ends the line 1 to 3 lines before the last.
      std::size_t cut = text.size();
      for (int lines = static_cast<int>(between(1, 3)); lines > 0 && cut >= 2; --lines) {
        const std::size_t prev = text.rfind('\n', cut - 2);
        cut = prev == std::string::npos ? 0 : prev + 1;
      }
      // The movements of the cut lines, named by their amounts.
      for (const auto& [cents, index] : by_cents_) {
        const std::string amount = fmt::format(";{},{:02}", cents / 100, cents % 100);
        const auto at = text.find(amount, cut);
        if (at != std::string::npos &&
            movements_[index].till == static_cast<std::size_t>(&t - tills_.data()) &&
            !at_server_.count(index))
          movements_[index].destroyed = true;
      }
      text.resize(cut);
      std::ofstream(t.file, std::ios::binary | std::ios::trunc) << text;
      set_mtime(t.file, now());
      excuse_resend_ = now();
      break;
    }
    case kRenameAway: {
      // A past day's file moved out of the folder; what the server did not have yet is gone. Moved
      // to a name the pattern would match, it would be a new file to the agent (the product's rule),
      // read again whole: the world moves it out of the folder instead.
      std::vector<fs::path> past;
      for (const auto& e : fs::directory_iterator(logs_)) {
        bool today = false;
        for (const auto& t : tills_) today = today || e.path() == t.file;
        if (!today) past.push_back(e.path());
      }
      std::sort(past.begin(), past.end());
      if (past.empty()) break;
      const fs::path p =
          past[static_cast<std::size_t>(between(0, static_cast<std::int64_t>(past.size()) - 1))];
      const std::string name = p.filename().string();
      for (std::size_t i = 0; i < movements_.size(); ++i) {
        const Movement& m = movements_[i];
        const std::string tag = m.at.substr(0, 4) + m.at.substr(5, 2) + m.at.substr(8, 2);
        if (name.rfind(tills_[m.till].name + "-" + tag, 0) == 0 && !at_server_.count(i))
          movements_[i].destroyed = true;
      }
      fs::create_directories(archive_);
      fs::rename(p, archive_ / name);
      break;
    }
    default:
      break;
  }
}

void Simulation::minute_tick() {
  for (std::size_t f = 0; f < kFaultCount; ++f)
    if (uniform() < kFaults[f].per_minute) start_fault(static_cast<Fault>(f));
}

// ---- the agent ----------------------------------------------------------------------------------

void Simulation::step(std::chrono::nanoseconds timeout) {
  ++steps_;
  const std::int64_t wait = std::max<std::int64_t>(1, (timeout.count() + 999'999'999) / 1'000'000'000);
  std::int64_t target = now() + wait;
  target = std::min(target, next_minute_);
  for (const auto& t : tills_) target = std::min(target, std::max(t.next_action, now() + 1));
  advance_to(target);
  for (auto& t : tills_)
    if (t.next_action <= now()) till_act(t);
  if (now() >= next_minute_) {
    next_minute_ = now() + 60;
    end_episodes();
    minute_tick();
    const std::int64_t tod = (now() - kStart) % kDay;
    if (tod >= 22 * 3600 && uniform() < 0.05) {
      // The PC switched off for the night.
      stop_agent_ = true;
      pc_on_ = false;
    }
  }
  check();
  if (now() >= end_) stop_agent_ = true;
}

void Simulation::run_agent_day() {
  agent_since_ = now();
  last_start_ = now();
  ++starts_;
  healthy_since_ = std::max(healthy_since_, now());
  agent_ = agent_state_new(env_);
  apply_destination();
  stop_agent_ = false;
  run_worker_loop(
      agent_, [&] { return !stop_agent_; },
      [&](std::uint64_t, std::chrono::nanoseconds timeout) { step(timeout); });
  agent_.reset();
}

SeedOutcome Simulation::run() {
  rss_at_start_ = resident_bytes();
  fs::create_directories(logs_);
  data_ = config::data_dir();
  fs::create_directories(data_);
  env_ = std::make_shared<AgentEnv>(Env{wall_, steady_, *utc_, data_, [](std::chrono::milliseconds) {}});
  applog::bind_log(env_);
  server_ = std::make_unique<mirvek::testing::TestApiServer>();
  {
    // A port nothing listens on: the server unreachable. The socket stays bound, never listening,
    // for the whole run, so a connection is refused and no other server (of another process
    // running seeds beside this one) can take the port.
    dead_socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool bound = ::bind(dead_socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(dead_socket_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0;
    EXPECT_TRUE(bound);
    dead_url_ = fmt::format("http://127.0.0.1:{}/api/v1", ntohs(a.sin_port));
  }
  server_->on_post([this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(net_.mutex);
    ++net_.requests;
    std::optional<std::size_t> limit = net_.limit;
    if (net_.episode == kLimitBurst) {
      --net_.requests_left;
      limit = limit ? std::min(*limit, net_.burst_limit) : net_.burst_limit;
    }
    const bool too_large = (limit && req.body.size() > *limit) || net_.episode == kRefuseAll ||
                           (net_.episode == kRefuseShare &&
                            std::uniform_real_distribution<double>(0, 1)(net_.rng) < net_.share) ||
                           (net_.content_rule && req.body.find(kPoison) != std::string::npos);
    if (too_large) {
      ++net_.refused;
      res.status = 413;
      res.set_content("Request Entity Too Large", "text/plain");
      return;
    }
    if (net_.episode == kError500) {
      res.status = 500;
      return;
    }
    const Json body = Json::parse(req.body);
    std::uint64_t events = 0, snapshots = 0, duplicates = 0;
    const bool timing_out = net_.episode == kTimeout;
    std::vector<std::string> ids;
    for (const char* list : {"events", "snapshots"}) {
      for (const auto& r : body[list]) {
        Receipt got;
        got.id = r.value("externalId", "");
        got.snapshot = std::string(list) == "snapshots";
        if (!got.snapshot) {
          got.cents = std::llabs(r.value("amountCents", std::int64_t{0}));
          got.kind = r.value("kind", "");
          got.at = r.value("occurredAt", "").substr(0, 19);
          got.raw = r.value("raw", "");
        }
        // The agent never learnt that a request it gave up on was taken, so the same record
        // comes again: the at-least-once contract, not a record sent again after its answer.
        const bool retry = net_.unanswered.erase(got.id) > 0;
        if (timing_out) net_.unanswered.insert(got.id);
        if (net_.seen[got.id]++ > 0) {
          ++duplicates;
          if (const auto a = net_.acked.find(got.id); a != net_.acked.end() && !retry)
            net_.resent_acked.emplace_back(got.id, a->second);
        } else {
          ++(got.snapshot ? snapshots : events);
        }
        ids.push_back(got.id);
        net_.fresh.push_back(std::move(got));
      }
    }
    if (timing_out) {
      // The answer comes after the client gave up: taken, but the agent cannot know.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
    } else {
      for (const auto& id : ids) net_.acked.emplace(id, wall_.now().secs);
    }
    res.set_content(Json{{"snapshots", snapshots}, {"events", events}, {"duplicates", duplicates}}.dump(),
                    "application/json");
  });

  config_.source.priority = std::string(config::SourcePriority::kLogsOnly);
  config_.source.connector.enabled = false;
  config_.source.logs.enabled = true;
  config_.source.logs.folder = logs_.string();
  config_.source.connector.pollIntervalSecs = 60;
  config_.destination.pushIntervalSecs = 30;
  config_.destination.batchSize = 100;
  config_.destination.apiUrl = server_->base_url();
  config_.configured = true;
  write_config();
  EXPECT_TRUE(config::save_token("sim-token-0123456789", data_));
  make_tills();
  limits_.emplace_back(kStart, std::nullopt);
  end_ = kStart + days_ * kDay;
  next_minute_ = kStart + 7 * 3600;
  advance_to(kStart + 7 * 3600);
  pc_on_ = true;
  while (now() < end_) {
    if (!pc_on_) {
      // The night: nothing runs until the PC is switched on in the morning.
      const std::int64_t tod = (now() - kStart) % kDay;
      const std::int64_t morning = now() - tod + kDay + 7 * 3600 + between(0, 1800);
      for (auto& t : tills_)
        if (t.next_action < morning) till_act(t);
      advance_to(morning);
      next_minute_ = now();
      pc_on_ = true;
    }
    run_agent_day();
    if (power_cut_pending_) {
      power_cut_pending_ = false;
      power_cut();
    }
  }
  applog::bind_log(nullptr);
  out_.movements = movements_.size();
  out_.steps = steps_;
  return out_;
}

// The power cut: the application started over the same data folder, killed in the middle of its
// first read and push.
void Simulation::power_cut() {
  write_config();
  const std::string wall = std::to_string(now());
  std::vector<std::string> args = {
      AGENT_CRASH_CHILD, data_.string(), config_.destination.apiUrl, "sim", "simsync", logs_.string(), wall};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, AGENT_CRASH_CHILD, nullptr, nullptr, argv.data(), environ) != 0) return;
  std::this_thread::sleep_for(std::chrono::microseconds(between(0, 30000)));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  server_->wait_until_idle();
  excuse_resend_ = now();
}

// ---- invariants ---------------------------------------------------------------------------------

void Simulation::broken(std::string what, std::string detail) {
  if (!broken_kinds_.insert(what).second) return;
  out_.breaks.push_back(
      {what, fmt::format("seed {} step {} at {}: {}", seed_, steps_, civil(now()), detail), history_});
}

std::int64_t Simulation::deadline_base(const Movement& m) const {
  std::int64_t base = std::max({*m.finished, healthy_since_, agent_since_});
  // A record the content rule or the body limit refused may go once that changed.
  if (m.poison) base = std::max(base, content_rule_since_);
  if (m.long_note) base = std::max(base, limits_.back().first);
  return base;
}

// Where the agent holds a movement, read from its files: for the report of a broken invariant only.
std::string Simulation::where_is(const Movement& m) const {
  const std::string amount = fmt::format("\"amountCents\":{}", m.cents);
  std::string out;
  for (const auto name : {kQueueFileName, kQueueTooLargeFileName}) {
    const fs::path p = data_ / name;
    if (!fs::exists(p)) continue;
    std::istringstream in(mirvek::testing::read_file(p));
    std::string line;
    std::size_t n = 0, at = 0;
    bool poison_before = false;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \r") == std::string::npos) continue;
      ++n;
      if (line.find(amount) != std::string::npos && at == 0) at = n;
      if (at == 0 && line.find(kPoison) != std::string::npos) poison_before = true;
    }
    out += fmt::format("{}: {} of {}{}; ", name, at == 0 ? "absent" : fmt::format("line {}", at), n,
                       poison_before ? " behind a record the content rule refuses" : "");
  }
  out += fmt::format("content rule {}, body limit {}", net_.content_rule ? "on" : "off",
                     net_.limit ? std::to_string(*net_.limit) : "none");
  return out;
}

// The queue, the reading state and the memory bounded: the queue holds no more than the movements
// the server does not have yet, a batch in flight and a held line per file; the reading state a
// small entry per file; the process no more memory than at the start and a margin.
void Simulation::check_bounds() {
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(logs_)) files += e.is_regular_file() ? 1 : 0;
  if (fs::exists(archive_))
    for (const auto& e : fs::directory_iterator(archive_)) files += e.is_regular_file() ? 1 : 0;
  std::size_t queued = 0;
  if (const fs::path q = data_ / kQueueFileName; fs::exists(q)) {
    std::istringstream in(mirvek::testing::read_file(q));
    std::string line;
    while (std::getline(in, line)) queued += line.find_first_not_of(" \r") == std::string::npos ? 0 : 1;
  }
  const std::size_t owed = movements_.size() - at_server_.size();
  const std::size_t queue_bound = owed + config_.destination.batchSize + files + 10;
  if (queued > queue_bound)
    broken("bounded",
           fmt::format("queue.jsonl holds {} records; the server lacks {} movements", queued, owed));
  if (const fs::path st = data_ / "logs-state.json";
      fs::exists(st) && fs::file_size(st) > 2048 + 1024 * files)
    broken("bounded", fmt::format("logs-state.json is {} bytes for {} files", fs::file_size(st), files));
#if !defined(__SANITIZE_ADDRESS__)
  // Not under the address sanitizer: freed memory waits in its quarantine (up to 256 MiB) before
  // it is reused, so the resident size there says nothing of what the agent holds.
  const std::size_t rss = resident_bytes();
  if (rss > rss_at_start_ + (std::size_t{128} << 20))
    broken("bounded",
           fmt::format("resident memory {} MiB, {} MiB at the start", rss >> 20, rss_at_start_ >> 20));
#endif
}

const std::set<std::size_t>& Simulation::set_aside_now() {
  const fs::path file = data_ / kQueueTooLargeFileName;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  const auto time = ec ? fs::file_time_type{} : fs::last_write_time(file, ec);
  const std::pair<std::uintmax_t, fs::file_time_type> seen{ec ? 0 : size, time};
  if (seen == aside_seen_) return aside_;
  aside_seen_ = seen;
  aside_.clear();
  aside_bytes_.clear();
  if (ec) return aside_;
  std::istringstream in(mirvek::testing::read_file(file));
  std::string line;
  while (std::getline(in, line)) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("payload") || !j["payload"].is_object()) continue;
    const auto it = by_cents_.find(std::llabs(j["payload"].value("amountCents", std::int64_t{0})));
    if (it == by_cents_.end()) continue;
    aside_.insert(it->second);
    aside_bytes_[it->second] = line.size();
    aside_when_.try_emplace(
        it->second,
        fmt::format("{}, {}{}", civil(now()), healthy() ? "network healthy" : kFaults[net_.episode].name,
                    net_.content_rule ? ", content rule on" : ""));
  }
  return aside_;
}

void Simulation::check() {
  if (steps_ % 64 == 0) check_bounds();
  std::vector<Receipt> fresh;
  std::vector<std::pair<std::string, std::int64_t>> resent;
  {
    std::lock_guard lock(net_.mutex);
    fresh.swap(net_.fresh);
    resent.swap(net_.resent_acked);
  }
  // No record the tills did not write; no movement under two ids.
  for (const Receipt& r : fresh) {
    if (r.snapshot) {
      broken("invented", fmt::format("a snapshot {} no till wrote", r.id));
      continue;
    }
    const auto it = by_cents_.find(r.cents);
    if (it == by_cents_.end()) {
      broken("invented", fmt::format("record {} of {} cents, kind {}, at {}, from \"{}\": no till wrote it",
                                     r.id, r.cents, r.kind, r.at, r.raw.substr(0, 120)));
      continue;
    }
    const Movement& m = movements_[it->second];
    if (m.kind != r.kind || m.at != r.at) {
      broken("invented/" + tills_[m.till].name,
             fmt::format("record {} of {} cents reads {} at {}; till {} wrote {} at {}", r.id, r.cents,
                         r.kind, r.at, tills_[m.till].name, m.kind, m.at));
    }
    auto& ids = ids_of_[it->second];
    ids.emplace(r.id, r.raw);
    movement_of_id_.emplace(r.id, it->second);
    if (m.json) id_from_json_.insert(r.id);
    if (ids.size() > 1)
      broken("two_ids/" + tills_[m.till].name,
             fmt::format("movement of {} cents (till {}) under {} ids: \"{}\" and \"{}\"", m.cents,
                         tills_[m.till].name, ids.size(), ids.begin()->second, ids.rbegin()->second));
    at_server_.insert(it->second);
  }
  // The queue bounded: what the server acknowledged does not come back, unless something from
  // outside (an edited queue, a rewritten log) or a power cut explains it. Two rules of the product
  // allow a little: a JSON document is read whole when it changes, and what a process remembers of
  // accepted records lives in memory only, so a JSON row may come once more in each run of the
  // agent (one set aside and offered again may also meet its own copy read again); and a file's last line,
  // held for want of its line feed and then sent as it stood, lies past what the file's reading state
  // records, so it may come once more per file after a start.
  for (const auto& [id, acked_at] : resent) {
    if (excuse_resend_ >= acked_at) continue;
    if (id_from_json_.count(id) && json_resent_.insert({starts_, id}).second) continue;
    const auto m = movement_of_id_.find(id);
    if (m != movement_of_id_.end() && last_start_ >= acked_at) {
      const Movement& mv = movements_[m->second];
      auto& ids = resent_per_file_[{starts_, mv.till, mv.at.substr(0, 10)}];
      ids.insert(id);  // a time-out makes the same record come again: counted once
      if (ids.size() <= 1) continue;
    }
    const std::string what =
        m == movement_of_id_.end()
            ? std::string("a record")
            : fmt::format("the movement of {} cents (till {})", movements_[m->second].cents,
                          tills_[movements_[m->second].till].name);
    broken("resent", fmt::format("record {}, {}, sent again after the server acknowledged it at {}", id, what,
                                 civil(acked_at)));
  }
  // What the agent set aside as too large, by movement (read again only when the file changed).
  const std::set<std::size_t>& aside = set_aside_now();
  const config::Config c = config_;
  const std::int64_t bound = static_cast<std::int64_t>(read_interval_secs(c) + 3 * push_interval_secs(c)) + 2;
  if (!healthy() || !pc_on_ || !agent_) return;
  // None lost: once the network has been healthy and the agent running for a read and a push
  // interval plus the retry pace, every finished line is at the server, or set aside (below). A line
  // finished while all was well (the network healthy, the agent running, nothing changed since) is
  // there within a read and a push interval.
  const std::int64_t delay_bound =
      static_cast<std::int64_t>(read_interval_secs(c) + push_interval_secs(c)) + 2;
  for (std::size_t i = 0; i < movements_.size(); ++i) {
    const Movement& m = movements_[i];
    if (!m.finished || m.destroyed || at_server_.count(i) || aside.count(i)) continue;
    if (m.poison && net_.content_rule) continue;           // the content rule refuses it, whatever its size
    if (m.long_note && net_.limit == kLowLimit) continue;  // too large alone: it is for setting aside
    const std::int64_t base = deadline_base(m);
    const bool all_well = base == *m.finished;
    if (now() - base > (all_well ? delay_bound : bound)) {
      broken(
          (all_well ? "delay/" : "lost/") + tills_[m.till].name,
          fmt::format("movement of {} cents ({}, till {}, finished {}) not at the server {} s later; {}",
                      m.cents, m.kind, tills_[m.till].name, civil(*m.finished), now() - base, where_is(m)));
      return;
    }
  }
  // Nothing set aside that the body limit in force would take, once the agent has had its pace of
  // offering such records again (at each start and hourly) since the limit or the network changed.
  for (const std::size_t i : aside) {
    const Movement& m = movements_[i];
    const bool too_large_now = m.long_note && net_.limit && *net_.limit == kLowLimit;
    if (too_large_now || (m.poison && net_.content_rule) || at_server_.count(i)) continue;
    const std::int64_t since = std::max({limits_.back().first, healthy_since_, content_rule_since_});
    if (now() - since > kSetAsidePaceSecs + bound) {
      broken(
          std::string("set_aside/") + (m.poison      ? "content"
                                       : m.long_note ? "long"
                                                     : "plain"),
          fmt::format("movement of {} cents ({}{}, till {}, {} bytes) set aside (first seen there {}); the "
                      "body limit now is {}",
                      m.cents, m.kind, m.poison ? ", refused for its content" : "", tills_[m.till].name,
                      aside_bytes_[i], aside_when_[i], net_.limit ? std::to_string(*net_.limit) : "none"));
      return;
    }
  }
}

// ---- seeds --------------------------------------------------------------------------------------

std::vector<std::uint64_t> seeds_from(const char* text) {
  std::vector<std::uint64_t> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    const auto dash = part.find('-');
    if (dash == std::string::npos) {
      out.push_back(std::stoull(part));
    } else {
      for (std::uint64_t s = std::stoull(part.substr(0, dash)); s <= std::stoull(part.substr(dash + 1)); ++s)
        out.push_back(s);
    }
  }
  return out;
}

// The CI set: seeds that together inject every kind of fault.
constexpr const char* kCiSeeds = "1,2,3,4";

TEST(ShopWeek, EveryInvariantHoldsForEachSeed) {
  const char* seeds_env = std::getenv("MIRVEK_SIM_SEEDS");
  const char* days_env = std::getenv("MIRVEK_SIM_DAYS");
  const bool table = std::getenv("MIRVEK_SIM_TABLE") != nullptr;
  const int days = days_env ? std::atoi(days_env) : 7;
  // The agent syncs its files to the disk at every commit; on a memory file system, where a sync
  // costs nothing, a simulated week takes seconds rather than minutes. Nothing checked depends on it.
  std::optional<mirvek::testing::ScopedEnv> tmp;
  if (::access("/dev/shm", W_OK) == 0) tmp.emplace("TMPDIR", "/dev/shm");
  for (const std::uint64_t seed : seeds_from(seeds_env ? seeds_env : kCiSeeds)) {
    Simulation sim(seed, days);
    const SeedOutcome o = sim.run();
    std::string kinds;
    for (const auto& b : o.breaks) kinds += (kinds.empty() ? "" : ",") + b.kind;
    if (table) {
      std::string faults;
      for (std::size_t f = 0; f < kFaultCount; ++f)
        faults += fmt::format(" {}={}", kFaults[f].name, o.faults[f]);
      std::cout << fmt::format("SIMROW {} {} {} {} {}{}\n", o.seed, o.days, o.movements, o.steps,
                               kinds.empty() ? "-" : kinds, faults);
      for (const auto& b : o.breaks) {
        std::cout << fmt::format("SIMBREAK {} {} {}\n", o.seed, b.kind, b.detail);
        if (std::getenv("MIRVEK_SIM_HISTORY"))
          for (const auto& h : b.history) std::cout << "  " << h << "\n";
      }
      std::cout << std::flush;
    } else {
      for (const auto& b : o.breaks) {
        ADD_FAILURE() << b.kind << ": " << b.detail << "\n(replay: MIRVEK_SIM_SEEDS=" << seed
                      << " MIRVEK_SIM_DAYS=" << days << " MIRVEK_SIM_TABLE=1 MIRVEK_SIM_HISTORY=1)";
      }
    }
  }
}

}  // namespace
}  // namespace mirvek::agent
