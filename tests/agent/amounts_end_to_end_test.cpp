// Money as the read cycle queues it, from a real log folder and from a real Connector peer on
// 127.0.0.1: decimal commas, '#'-framed movement replies and JSON totals rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/read_cycle.h"
#include "agent_fixture.h"

namespace mirvek::agent {
namespace {

namespace fs = std::filesystem;
using testing::AgentFixture;

struct Movement {
  std::string kind;
  std::int64_t amount;
  bool operator==(const Movement&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Movement& m) { return out << m.kind << " " << m.amount; }

class AmountsEndToEnd : public AgentFixture {
 protected:
  // The events and the snapshot totals in the queue, in queue order.
  std::vector<Movement> queued_events() {
    std::vector<Movement> out;
    for (const auto& r : queued()) {
      if (r.kind == "event")
        out.push_back({r.payload["kind"].get<std::string>(), r.payload["amountCents"].get<std::int64_t>()});
    }
    return out;
  }
  std::vector<std::int64_t> queued_snapshot_totals() {
    std::vector<std::int64_t> out;
    for (const auto& r : queued()) {
      if (r.kind == "snapshot") out.push_back(r.payload["totalCents"].get<std::int64_t>());
    }
    return out;
  }

  // One read of a fresh log folder holding `name` with `text`, the delimiter on "auto".
  void read_log_file(const std::string& name, const std::string& text) {
    const fs::path folder = dir / fmt::format("logs-{}", ++folders_);
    fs::create_directories(folder);
    mirvek::testing::write_file(folder / name, text);
    config::Config c = base_config();
    c.source.priority = "logs_only";
    c.source.logs.enabled = true;
    c.source.logs.folder = folder.string();
    fresh_state(c);
    read_cycle(*state);
  }

  // One read of the Connector peer answering the movements command with `reply`.
  void read_connector_movements(const std::string& reply) {
    config::Config c = base_config();
    c.source.priority = "connector_only";
    c.source.connector.enabled = true;
    connector.reply("#T#1#", "#0#125000#95000#30000#");
    connector.reply("#E#1#", reply);
    fresh_state(c);
    read_cycle(*state);
    ASSERT_EQ(status().source, "connector");
  }

 private:
  // A state on an empty queue, as at a first start.
  void fresh_state(const config::Config& c) {
    state.reset();
    fs::remove(config::data_dir() / kQueueFileName);
    make_state(c);
  }

  int folders_ = 0;
};

TEST_F(AmountsEndToEnd, DecimalCommaIsNotTakenForTheDelimiterOfATextLog) {
  struct Case {
    std::string text;
    std::vector<Movement> events;
  };
  for (const auto& c : std::vector<Case>{
           // ';' once, ',' once as a decimal comma: the fields are split at ';'.
           {"2024-05-03 09:00:00;Versamento contanti 10,50\n"
            "2024-05-03 09:10:00;Prelievo EUR 707,21 operatore=Giulia\n",
            {{"DEPOSIT", 1050}, {"DISPENSE_CASH", 70721}}},
           {"Prelievo EUR 707,21 operatore=Giulia\n", {{"DISPENSE_CASH", 70721}}},
           // Spaces only: the line is one field that also holds the date, so it gives no amount
           // (not the 21 euro after the decimal comma).
           {"21/08/2024 02:42:49 Prelievo EUR 707,21 operatore=Giulia\n", {{"DISPENSE_CASH", 0}}},
           {"2024-05-01 10:00:00 Versamento contanti 10,50\n", {{"DEPOSIT", 0}}},
           // A real comma delimiter still wins.
           {"2024-05-03 09:00:00,Versamento,10.50\n", {{"DEPOSIT", 1050}}},
       }) {
    SCOPED_TRACE(c.text);
    read_log_file("cassa.log", c.text);
    EXPECT_EQ(status().source, "logs");
    EXPECT_EQ(queued_events(), c.events);
  }
}

TEST_F(AmountsEndToEnd, DecimalCommaIsNotTakenForTheDelimiterOfAConnectorLine) {
  struct Case {
    std::string reply;
    std::vector<Movement> events;
  };
  for (const auto& c : std::vector<Case>{
           {"2024-05-03 09:00:00;Versamento contanti 10,50\r\n2024-05-03 09:10:00;Prelievo EUR 707,21",
            {{"DEPOSIT", 1050}, {"DISPENSE_CASH", 70721}}},
           {"2024-05-03 09:00:00 Versamento contanti 10,50", {{"DEPOSIT", 0}}},
       }) {
    SCOPED_TRACE(c.reply);
    read_connector_movements(c.reply);
    EXPECT_EQ(queued_events(), c.events);
  }
}

TEST_F(AmountsEndToEnd, HashFramedMovementRepliesGiveNoAbsurdEvent) {
  for (const std::string reply : {"#0#125000#95000#30000#", "#0#2024-05-03 09:00:00#DEPOSIT#120,00#"}) {
    SCOPED_TRACE(reply);
    read_connector_movements(reply);
    EXPECT_EQ(queued_events(), std::vector<Movement>{});
    EXPECT_EQ(queued_snapshot_totals(), std::vector<std::int64_t>{125000});
  }
  // The segment pass still reads a segment that is a movement line of its own.
  read_connector_movements("#2024-05-03 09:00:00;Versamento;120,00#");
  EXPECT_EQ(queued_events(), (std::vector<Movement>{{"DEPOSIT", 12000}}));
}

TEST_F(AmountsEndToEnd, JsonTotalsRowGivesTheSnapshotAndNoEvent) {
  read_log_file("totali.json", R"({"Totale":1250.129,"recycler":"950,00","stacker":300})");
  EXPECT_EQ(queued_snapshot_totals(), std::vector<std::int64_t>{125012});
  EXPECT_EQ(queued_events(), std::vector<Movement>{});
  ASSERT_TRUE(status().lastSnapshot);
  EXPECT_EQ(status().lastSnapshot->stackerCents, 30000);

  // Another member naming a movement, or a kind column, still makes the row an event as well.
  read_log_file("righe.json", R"([{"Totale":50,"nota":"versamento","stacker":300},)"
                              R"( {"tipo":"Prelievo","Totale":20,"stacker":0}])");
  EXPECT_EQ(queued_snapshot_totals(), (std::vector<std::int64_t>{5000, 2000}));
  EXPECT_EQ(queued_events(), (std::vector<Movement>{{"DEPOSIT", 5000}, {"DISPENSE_CASH", 2000}}));
}

}  // namespace
}  // namespace mirvek::agent
