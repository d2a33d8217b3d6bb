// The queue against a plain model, over random sequences of its operations: pushes with repeated
// ids, batches read back, removals at the head and elsewhere, compaction, reloads (also of files
// with blank lines and a torn last line, and after a crash before a removal reached the file),
// writes that fail part way (a file size limit), a file that cannot be read for a while, and a
// file removed or replaced from outside.
// After every step the queue must hold exactly the model's records, in order, byte for byte, and
// the file must load back to them: a removed record may come back only after a crash, a pending
// one is never lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "queue/queue.h"
#include "support/data_folder.h"
#include "support/queue_records.h"
#include "support/test_support.h"

namespace mirvek::agent {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

struct Pending {
  std::string id;
  std::string line;
};

class QueueModel {
 public:
  QueueModel(fs::path folder, unsigned seed)
      : folder_(std::move(folder)), path_(folder_ / "queue.jsonl"), rng_(seed) {
    fs::create_directories(folder_);
    q_ = OutboundQueue::load(path_);
  }

  void run(int steps) {
    for (step_ = 0; step_ < steps && !::testing::Test::HasFailure(); ++step_) {
      const int op = pick(0, 99);
      if (op < 22) {
        push(true);
      } else if (op < 38) {
        push(false);
      } else if (op < 48) {
        peek();
      } else if (op < 60) {
        remove_head();
      } else if (op < 70) {
        remove_scattered();
      } else if (op < 74) {
        compact();
      } else if (op < 80) {
        reload();
      } else if (op < 84) {
        crash_before_removal();
      } else if (op < 87) {
        unreadable_for_a_while();
      } else if (op < 90) {
        changed_from_outside();
      } else {
        with_failing_writes();
      }
      check();
    }
  }

  std::size_t max_length() const { return max_length_; }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(0, 99) < percent; }

  std::string where() const { return "step " + std::to_string(step_); }

  // A fresh id: most in the agent's own form (64 hex digits), some short, some needing an escape.
  std::string fresh_id() {
    const int n = next_id_++;
    const int kind = pick(0, 9);
    if (kind < 6) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string id(64, '0');
      for (char& c : id) c = kHex[pick(0, 15)];
      return id;
    }
    if (kind < 9) return "r" + std::to_string(n);
    return "q\"" + std::to_string(n);
  }

  // Mostly new ids; some pending, some removed earlier, some repeated within the list.
  std::string any_id(const std::vector<std::string>& so_far) {
    const int kind = pick(0, 99);
    if (kind < 12 && !model_.empty()) return model_[pick(0, static_cast<int>(model_.size()) - 1)].id;
    if (kind < 20 && !removed_.empty()) return removed_[pick(0, static_cast<int>(removed_.size()) - 1)];
    if (kind < 26 && !so_far.empty()) return so_far[pick(0, static_cast<int>(so_far.size()) - 1)];
    return fresh_id();
  }

  QueueRecord record(std::string id) {
    // Sizes that cross the windows a batch and a rewrite are read through, now and then.
    const int size_kind = pick(0, 999);
    const std::size_t raw = size_kind < 900   ? pick(0, 600)
                            : size_kind < 996 ? pick(2000, 40000)
                                              : pick(270000, 400000);
    return QueueRecord{std::move(id), chance(80) ? "event" : "snapshot",
                       Json{{"amountCents", pick(-5000, 5000)},
                            {"kind", "DEPOSIT"},
                            {"raw", std::string(raw, 'a' + pick(0, 25))}}};
  }

  void push(bool as_lines) {
    const int count = chance(5) ? pick(50, 200) : pick(1, 8);
    std::vector<QueueRecord> records;
    std::vector<std::string> ids;
    for (int k = 0; k < count; ++k) {
      ids.push_back(any_id(ids));
      records.push_back(record(ids.back()));
    }
    std::vector<bool> expected;
    std::set<std::string> seen;
    for (const auto& p : model_) seen.insert(p.id);
    std::vector<Pending> added;
    for (const auto& r : records) {
      const bool fresh = seen.insert(r.id).second;
      expected.push_back(fresh);
      if (fresh) {
        added.push_back(Pending{r.id, queue_record_line(r)});
        versions_[r.id].insert(added.back().line);
      }
    }
    OutboundQueue::PushOutcome out;
    if (as_lines) {
      std::vector<QueueLine> lines;
      for (const auto& r : records) lines.push_back(QueueLine{r.id, queue_record_line(r)});
      out = q_.push_lines(std::move(lines), chance(30));
    } else {
      out = push_records(q_, std::move(records), chance(30));
    }
    EXPECT_EQ(out.accepted, expected) << where();
    for (auto& p : added) {
      std::erase(removed_, p.id);
      model_.push_back(std::move(p));
    }
    if (out.written) {
      for (const auto& p : model_) durable_.insert(p.id);
    }
  }

  void peek() {
    const std::size_t limit = static_cast<std::size_t>(pick(0, static_cast<int>(model_.size()) + 3));
    const auto batch = peek_records(q_, limit);
    ASSERT_EQ(batch.size(), std::min(limit, model_.size())) << where();
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const auto want = parse_queue_line(model_[k].line);
      ASSERT_TRUE(want);
      EXPECT_EQ(batch[k], *want) << where() << " record " << k;
    }
  }

  void remove(const std::vector<std::string>& ids) {
    q_.remove_ids(ids);
    const std::set<std::string> gone(ids.begin(), ids.end());
    std::vector<Pending> rest;
    for (auto& p : model_) {
      if (gone.contains(p.id)) {
        removed_.push_back(p.id);
        durable_.erase(p.id);
      } else {
        rest.push_back(std::move(p));
      }
    }
    model_ = std::move(rest);
  }

  std::vector<std::string> head_ids() {
    std::vector<std::string> ids;
    const int n = std::min<int>(static_cast<int>(model_.size()), chance(20) ? pick(100, 250) : pick(0, 10));
    for (int k = 0; k < n; ++k) ids.push_back(model_[k].id);
    return ids;
  }

  std::vector<std::string> scattered_ids() {
    std::vector<std::string> ids;
    for (const auto& p : model_) {
      if (chance(25)) ids.push_back(p.id);
    }
    if (chance(50)) ids.push_back("unknown-" + std::to_string(pick(0, 1000)));
    if (chance(30) && !removed_.empty())
      ids.push_back(removed_[pick(0, static_cast<int>(removed_.size()) - 1)]);
    if (chance(30) && !ids.empty()) ids.push_back(ids.front());  // the same id twice in one removal
    std::shuffle(ids.begin(), ids.end(), rng_);
    return ids;
  }

  void remove_head() { remove(head_ids()); }
  void remove_scattered() { remove(scattered_ids()); }

  void compact() {
    if (q_.persist()) {
      file_exact_ = true;
      for (const auto& p : model_) durable_.insert(p.id);
    }
  }

  // What a restart reads from the file; `pending` must all be there, and anything else only from
  // `may_return`. The model becomes what was read.
  void adopt_load(OutboundQueue loaded, const std::set<std::string>& may_return) {
    q_ = std::move(loaded);
    std::map<std::string, std::string> lines;
    for (const auto& p : model_) lines[p.id] = p.line;
    const auto now = q_.peek_lines(q_.length());
    ASSERT_EQ(now.size(), q_.length()) << where();
    std::set<std::string> have;
    std::vector<Pending> next;
    std::size_t in_model = 0;
    for (const auto& l : now) {
      have.insert(l.id);
      if (const auto it = lines.find(l.id); it != lines.end()) {
        // Pending records keep their order and their bytes.
        EXPECT_EQ(l.line, it->second) << where() << " " << l.id;
        while (in_model < model_.size() && model_[in_model].id != l.id) ++in_model;
        EXPECT_LT(in_model, model_.size()) << where() << " out of order: " << l.id;
      } else {
        EXPECT_TRUE(may_return.contains(l.id)) << where() << " came back though it was not removed: " << l.id;
        EXPECT_TRUE(versions_[l.id].contains(l.line)) << where() << " came back with other bytes: " << l.id;
      }
      next.push_back(Pending{l.id, l.line});
    }
    for (const auto& id : durable_) EXPECT_TRUE(have.contains(id)) << where() << " lost " << id;
    for (const auto& p : next) std::erase(removed_, p.id);
    for (const auto& p : model_) {
      if (!have.contains(p.id)) removed_.push_back(p.id);  // never written, so gone with the crash
    }
    model_ = std::move(next);
    durable_ = have;
    file_exact_ = true;
  }

  void reload() {
    const bool exact = file_exact_ && !q_.file_unreadable();
    if (fs::exists(path_) && chance(50)) {
      std::string extra;
      if (chance(50)) extra += chance(50) ? "\n" : "   \t \n";
      if (chance(50) && !model_.empty()) {
        // A line cut by a crash while it was appended.
        const std::string& whole = model_[pick(0, static_cast<int>(model_.size()) - 1)].line;
        extra += whole.substr(0, pick(1, static_cast<int>(whole.size()) - 1));
      }
      write_file(path_, read_file(path_) + extra);
    }
    const std::size_t before = model_.size();
    adopt_load(OutboundQueue::load(path_), exact ? std::set<std::string>{} : removed_set());
    if (exact) {
      EXPECT_EQ(model_.size(), before) << where();
    }
  }

  std::set<std::string> removed_set() const { return {removed_.begin(), removed_.end()}; }

  // The process dies after a removal but before it reached the file: the removed records return.
  void crash_before_removal() {
    if (!fs::exists(path_) || q_.file_unreadable()) return;
    const std::string before = read_file(path_);
    const auto ids = chance(50) ? head_ids() : scattered_ids();
    remove(ids);
    write_file(path_, before);
    fs::remove(folder_ / "queue.jsonl.tmp");
    adopt_load(OutboundQueue::load(path_), removed_set());
  }

  // The file cannot be read (a folder takes its place) while records are queued and removed; once
  // it reads again its records come first.
  void unreadable_for_a_while() {
    if (q_.file_unreadable()) return;
    // It starts as a restart does: what the file holds is what there is.
    adopt_load(OutboundQueue::load(path_), file_exact_ ? std::set<std::string>{} : removed_set());
    const fs::path aside = folder_ / "aside.jsonl";
    const bool had_file = fs::exists(path_);
    if (had_file) fs::rename(path_, aside);
    fs::create_directory(path_);
    OutboundQueue blind = OutboundQueue::load(path_);
    ASSERT_TRUE(blind.file_unreadable()) << where();
    EXPECT_EQ(blind.length(), 0u);
    // While blind, the queue knows only what it is given now.
    std::vector<Pending> in_file = std::move(model_);
    const std::set<std::string> durable_before = durable_;
    model_.clear();
    durable_.clear();
    q_ = std::move(blind);
    for (int k = pick(0, 6); k > 0; --k) {
      const int op = pick(0, 9);
      if (op < 5) {
        push(chance(50));
      } else if (op < 7) {
        remove(scattered_ids());
      } else if (op < 8) {
        peek();
      } else {
        q_.retry_unreadable_file();  // still a folder: nothing changes
        EXPECT_TRUE(q_.file_unreadable()) << where();
      }
      EXPECT_FALSE(q_.persist()) << where() << " the unreadable file must not be written";
      ASSERT_TRUE(fs::is_directory(path_)) << where();
      durable_.clear();
      check_memory();
    }
    fs::remove(path_);
    if (had_file) fs::rename(aside, path_);
    q_.retry_unreadable_file();
    EXPECT_FALSE(q_.file_unreadable()) << where();
    // The file's records first (a shared id keeps the file's copy), then those queued meanwhile.
    std::set<std::string> ids;
    for (const auto& p : in_file) ids.insert(p.id);
    for (auto& p : model_) {
      if (ids.insert(p.id).second) in_file.push_back(std::move(p));
    }
    model_ = std::move(in_file);
    durable_ = durable_before;
    std::set<std::string> present;
    for (const auto& p : model_) present.insert(p.id);
    std::erase_if(removed_, [&](const std::string& id) { return present.contains(id); });
  }

  // The file is removed, or replaced by another holding other records (and another copy of a
  // pending one), while the queue lives; then records are pushed. Nothing pending is lost, the
  // other file's new records follow the pending ones, and the other file is never written into.
  void changed_from_outside() {
    if (q_.file_unreadable() || !file_exact_ || !fs::exists(path_)) return;
    const fs::path other = folder_ / "other.jsonl";
    const fs::path keep = folder_ / "other.keep";
    std::string other_text;
    if (chance(50)) {
      fs::remove(path_);
    } else {
      std::vector<Pending> theirs;
      for (int k = pick(0, 3); k > 0; --k) {
        const QueueRecord r = record(fresh_id());
        theirs.push_back(Pending{r.id, queue_record_line(r)});
      }
      if (!model_.empty()) {
        const QueueRecord r = record(model_[pick(0, static_cast<int>(model_.size()) - 1)].id);
        theirs.insert(theirs.begin() + pick(0, static_cast<int>(theirs.size())),
                      Pending{r.id, queue_record_line(r)});
      }
      std::set<std::string> pending;
      for (const auto& p : model_) pending.insert(p.id);
      for (const auto& p : theirs) other_text += p.line + "\n";
      write_file(other, other_text);
      fs::create_hard_link(other, keep);
      fs::rename(other, path_);
      // Taken in at the queue's next write, after the pending records.
      for (auto& p : theirs) {
        if (!pending.insert(p.id).second) continue;
        versions_[p.id].insert(p.line);
        std::erase(removed_, p.id);
        model_.push_back(std::move(p));
      }
    }
    push(chance(50));
    if (!other_text.empty()) {
      EXPECT_EQ(read_file(keep), other_text) << where() << " the other file was written into";
      fs::remove(keep);
    }
  }

  // The next operation's writes fail once the file (or the temporary copy) would pass a size.
  void with_failing_writes() {
    const std::uintmax_t size = fs::is_regular_file(path_) ? fs::file_size(path_) : 0;
    file_exact_ = false;
    const mirvek::testing::FileSizeCap cap(size + pick(0, 3000));
    ASSERT_TRUE(cap.ok());
    const int op = pick(0, 3);
    if (op == 0) push(chance(50));
    if (op == 1) remove_head();
    if (op == 2) remove_scattered();
    if (op == 3) compact();
    file_exact_ = false;
  }

  void check_memory() {
    ASSERT_EQ(q_.length(), model_.size()) << where();
    EXPECT_EQ(q_.published_length(), model_.size()) << where();
    const auto lines = q_.peek_lines(model_.size() + 1);
    ASSERT_EQ(lines.size(), model_.size()) << where();
    for (std::size_t k = 0; k < lines.size(); ++k) {
      ASSERT_EQ(lines[k].id, model_[k].id) << where() << " record " << k;
      ASSERT_EQ(lines[k].line, model_[k].line) << where() << " record " << k;
    }
    if (!model_.empty()) {
      EXPECT_TRUE(q_.contains(model_[pick(0, static_cast<int>(model_.size()) - 1)].id)) << where();
    }
    if (!removed_.empty()) {
      const std::string& id = removed_[pick(0, static_cast<int>(removed_.size()) - 1)];
      EXPECT_FALSE(q_.contains(id)) << where() << " " << id;
    }
    max_length_ = std::max(max_length_, model_.size());
  }

  // The file as a restart would read it, loaded from a copy so this queue's file is left as it is.
  void check_file() {
    if (q_.file_unreadable()) return;
    const fs::path copy_folder = folder_ / "copy";
    fs::remove_all(copy_folder);
    fs::create_directories(copy_folder);
    if (fs::exists(path_)) {
      const std::string text = read_file(path_);
      write_file(copy_folder / "queue.jsonl", text);
      if (file_exact_) {
        EXPECT_TRUE(text.empty() || text.back() == '\n') << where();
      }
    }
    const OutboundQueue loaded = OutboundQueue::load(copy_folder / "queue.jsonl");
    const auto lines = loaded.peek_lines(loaded.length());
    std::set<std::string> have;
    std::map<std::string, const Pending*> pending;
    for (const auto& p : model_) pending[p.id] = &p;
    for (const auto& l : lines) {
      have.insert(l.id);
      const auto it = pending.find(l.id);
      if (it != pending.end()) {
        EXPECT_EQ(l.line, it->second->line) << where() << " " << l.id;
      } else {
        EXPECT_FALSE(file_exact_) << where() << " the file still holds a removed record " << l.id;
      }
    }
    for (const auto& id : durable_) EXPECT_TRUE(have.contains(id)) << where() << " not in the file: " << id;
    if (file_exact_) {
      ASSERT_EQ(lines.size(), model_.size()) << where();
      for (std::size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(lines[k].id, model_[k].id) << where();
    }
    fs::remove_all(copy_folder);
  }

  void check() {
    check_memory();
    check_file();
  }

  fs::path folder_;
  fs::path path_;
  std::mt19937 rng_;
  OutboundQueue q_;
  std::vector<Pending> model_;
  std::vector<std::string> removed_;                       // ids removed and not queued again
  std::set<std::string> durable_;                          // pending ids known to be in the file
  std::map<std::string, std::set<std::string>> versions_;  // every line queued under each id
  bool file_exact_ = true;  // the file holds exactly the pending records (no write failed)
  int next_id_ = 0;
  int step_ = 0;
  std::size_t max_length_ = 0;
};

class QueueModelTest : public mirvek::testing::DataFolderTest,
                       public ::testing::WithParamInterface<unsigned> {};

TEST_P(QueueModelTest, RandomSequencesKeepEveryPendingRecord) {
  QueueModel model(dir / "data", GetParam());
  model.run(300);
  EXPECT_GT(model.max_length(), 20u) << "the sequence never built a backlog";
}

INSTANTIATE_TEST_SUITE_P(Seeds, QueueModelTest,
                         ::testing::Values(1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u, 55u, 89u, 144u, 233u, 377u,
                                           610u, 987u, 1597u, 2584u, 4181u, 6765u, 10946u, 17711u, 28657u,
                                           46368u, 75025u));

}  // namespace
}  // namespace mirvek::agent
