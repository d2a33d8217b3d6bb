#include "shell/bridge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "shell/origin.h"

namespace mirvek::shell {
namespace {

TEST(AppOrigin, OnlyMirvekLocalhostWithoutPortOrUser) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"mirvek://localhost/index.html", true},
           {"mirvek://localhost/", true},
           {"mirvek://localhost", true},
           {"MIRVEK://LOCALHOST/index.html", true},
           {"mirvek://localhost/assets/x.js?v=1#top", true},
           {"mirvek://localhost:8080/index.html", false},
           {"mirvek://user@localhost/index.html", false},
           {"mirvek://localhost.evil.test/", false},
           {"mirvek://evil/", false},
           {"http://localhost/index.html", false},
           {"https://localhost/", false},
           {"http://127.0.0.1:1430/", false},
           {"file:///index.html", false},
           {"about:blank", false},
           {"data:text/html,x", false},
           {"", false},
       }) {
    EXPECT_EQ(is_app_origin(QUrl(QString::fromUtf8(c.url))), c.allowed) << c.url;
  }
}

struct Reply {
  QString id;
  bool ok;
  QString json;
  QThread* thread;
};

// A small command set with the two run modes; counts how often work really ran.
class BridgeTest : public ::testing::Test {
 protected:
  static constexpr commands::CommandInfo kInline{"echo_inline", commands::RunMode::Inline};
  static constexpr commands::CommandInfo kBackground{"slow_work", commands::RunMode::Background};
  static constexpr commands::CommandInfo kRefusing{"refuse", commands::RunMode::Inline};
  static constexpr commands::CommandInfo kThrowing{"explode", commands::RunMode::Background};

  void SetUp() override {
    pool_.setMaxThreadCount(4);
    CommandBackend backend{
        .find = [](std::string_view name) -> const commands::CommandInfo* {
          for (const auto* c : {&kInline, &kBackground, &kRefusing, &kThrowing}) {
            if (c->name == name) return c;
          }
          return nullptr;
        },
        .run = [this](const commands::CommandInfo& c, std::string_view args,
                      const commands::Services&) -> Result<std::string> {
          ++runs_;
          if (&c == &kRefusing) return fail("Il token del dispositivo sembra \"troppo\" corto");
          if (&c == &kThrowing) throw std::runtime_error("boom");
          if (&c == &kBackground) worker_thread_ = QThread::currentThread();
          return std::string(args);
        },
        .services = [] { return commands::Services{}; },
    };
    bridge_ = std::make_unique<Bridge>(
        std::move(backend), [this] { return page_url_; }, &pool_);
    QObject::connect(bridge_.get(), &Bridge::reply, [this](const QString& id, bool ok, const QString& json) {
      replies_.push_back({id, ok, json, QThread::currentThread()});
    });
  }

  void TearDown() override {
    pool_.waitForDone();
    QCoreApplication::processEvents();
  }

  // Runs the event loop until `count` replies arrived (or a generous deadline passed).
  void wait_for_replies(std::size_t count) {
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(bridge_.get(), &Bridge::reply, &loop, [&] {
      if (replies_.size() >= count) loop.quit();
    });
    deadline.start(10000);
    if (replies_.size() < count) loop.exec();
  }

  QThreadPool pool_;
  QUrl page_url_{QStringLiteral("mirvek://localhost/index.html")};
  std::atomic<int> runs_{0};
  std::atomic<QThread*> worker_thread_{nullptr};
  std::vector<Reply> replies_;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, CallsFromAnotherOriginAreRefusedBeforeAnyWork) {
  for (const char* url : {"http://127.0.0.1:9/x.html", "mirvek://localhost:1/", "about:blank"}) {
    page_url_ = QUrl(QString::fromUtf8(url));
    replies_.clear();
    bridge_->invoke("1", "echo_inline", "{}");
    bridge_->invoke("2", "slow_work", "{}");
    ASSERT_EQ(replies_.size(), 2u) << url;
    for (const auto& r : replies_) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(nlohmann::json::parse(r.json.toStdString()), std::string(kForeignOriginText));
    }
  }
  pool_.waitForDone();
  EXPECT_EQ(runs_, 0);
}

TEST_F(BridgeTest, UnknownNamesGetTheBridgesNotFoundText) {
  for (const char* name : {"ECHO_INLINE", "echo_inlin", "echo_inlinee", ""}) {
    bridge_->invoke("9", name, "{}");
    ASSERT_FALSE(replies_.empty());
    EXPECT_FALSE(replies_.back().ok);
    EXPECT_EQ(nlohmann::json::parse(replies_.back().json.toStdString()), fmt::format(kNotFoundText, name));
  }
  EXPECT_EQ(runs_, 0);
}

TEST_F(BridgeTest, InlineCommandsAnswerAtOnceWithTheirJsonAndRejectionsAsJsonStrings) {
  bridge_->invoke("a", "echo_inline", R"({"n":12345678901234})");
  bridge_->invoke("b", "refuse", "{}");
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[0].id, "a");
  EXPECT_TRUE(replies_[0].ok);
  EXPECT_EQ(replies_[0].json, R"({"n":12345678901234})");  // numbers travel as text, exactly
  EXPECT_EQ(replies_[1].id, "b");
  EXPECT_FALSE(replies_[1].ok);
  const auto text = nlohmann::json::parse(replies_[1].json.toStdString());
  ASSERT_TRUE(text.is_string());
  EXPECT_EQ(text, "Il token del dispositivo sembra \"troppo\" corto");
}

TEST_F(BridgeTest, BackgroundCommandsWorkOnThePoolAndAnswerOnTheUiThread) {
  bridge_->invoke("x", "slow_work", R"({"k":1})");
  bridge_->invoke("y", "explode", "{}");
  EXPECT_TRUE(replies_.empty()) << "the UI thread only starts background work";
  wait_for_replies(2);
  ASSERT_EQ(replies_.size(), 2u);
  for (const auto& r : replies_) EXPECT_EQ(r.thread, QThread::currentThread()) << r.id.toStdString();
  EXPECT_NE(worker_thread_.load(), nullptr);
  EXPECT_NE(worker_thread_.load(), QThread::currentThread());
  for (const auto& r : replies_) {
    if (r.id == "x") {
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.json, R"({"k":1})");
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(nlohmann::json::parse(r.json.toStdString()), fmt::format(kTaskFailedText, "explode", "boom"));
    }
  }
}

TEST(BridgeJson, RejectionTextsWithAnyBytesBecomeValidJsonStrings) {
  for (std::string text :
       {std::string("plain"), std::string("quote \" back \\ nl \n"), std::string("bad \xff utf8")}) {
    const auto parsed = nlohmann::json::parse(json_string(text));
    ASSERT_TRUE(parsed.is_string()) << text;
    if (text.find('\xff') == std::string::npos) {
      EXPECT_EQ(parsed, text);
    }
  }
}

}  // namespace
}  // namespace mirvek::shell
