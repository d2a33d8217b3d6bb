#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <filesystem>

#include "support/test_support.h"

namespace mirvek::shell {
namespace {

namespace fs = std::filesystem;

// A runtime folder only this user can enter, as XDG_RUNTIME_DIR is.
class PrivateRuntime {
 public:
  PrivateRuntime() : env_("XDG_RUNTIME_DIR", dir_.path().string()) { ::chmod(dir_.path().c_str(), 0700); }
  fs::path path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

struct Claimed {
  InstanceClaim claim;
  ~Claimed() {
    if (claim.guard.listen_fd >= 0) ::close(claim.guard.listen_fd);
    if (claim.guard.lock_fd >= 0) ::close(claim.guard.lock_fd);
  }
};

// The data folder the launches of one test share.
class SingleInstance : public ::testing::Test {
 protected:
  fs::path data() const { return data_.path() / "Mirvek" / "Trevalcor"; }

 private:
  testing::TempDir data_;
};

// Waits (at most 5 s) on the event loop until the server has been knocked `want` times.
void expect_knocks(InstanceServer& server, int& told, int want) {
  QEventLoop loop;
  QObject::connect(&server, &InstanceServer::secondInstance, &loop, [&] {
    if (told >= want) loop.quit();
  });
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);
  if (told < want) loop.exec();
  EXPECT_EQ(told, want);
}

TEST(InstanceDir, PrivateRuntimeFolderIsUsedOtherwiseAPerUserFolderInTmp) {
  const fs::path fallback = fs::path("/tmp") / ("mirvek-cashlogy-agent-" + std::to_string(::getuid()));
  {
    PrivateRuntime runtime;
    auto dir = instance_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, runtime.path() / "mirvek-cashlogy-agent");
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  testing::TempDir loose;
  ::chmod(loose.path().c_str(), 0755);
  for (const std::string& value : {loose.path().string(), std::string("relative/run"), std::string("")}) {
    testing::ScopedEnv env("XDG_RUNTIME_DIR", value);
    auto dir = instance_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, fallback) << value;
  }
}

TEST(InstanceDir, AFolderOthersCanEnterOrASymlinkIsRefused) {
  PrivateRuntime runtime;
  const fs::path dir = runtime.path() / "mirvek-cashlogy-agent";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ::chmod(dir.c_str(), 0777);
  EXPECT_FALSE(instance_dir().has_value());
  fs::remove(dir);
  testing::TempDir elsewhere;
  ::chmod(elsewhere.path().c_str(), 0700);
  fs::create_directory_symlink(elsewhere.path(), dir);
  EXPECT_FALSE(instance_dir().has_value());
}

TEST_F(SingleInstance, LaterLaunchKnocksAtOnceAndTheFirstIsToldOnItsEventLoop) {
  PrivateRuntime runtime;
  Claimed first{claim_instance(data())};
  ASSERT_EQ(first.claim.role, InstanceRole::First);
  ASSERT_GE(first.claim.guard.listen_fd, 0);
  InstanceServer server(first.claim.guard.listen_fd);
  int told = 0;
  QObject::connect(&server, &InstanceServer::secondInstance, [&] { ++told; });

  const auto started = std::chrono::steady_clock::now();
  Claimed later{claim_instance(data(), std::chrono::milliseconds(1000))};
  EXPECT_EQ(later.claim.role, InstanceRole::Later);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500))
      << "knocked at the first try";
  EXPECT_EQ(told, 0) << "the first instance hears of it on its own event loop";

  expect_knocks(server, told, 1);
}

TEST_F(SingleInstance, LaterLaunchStillLeavesWhenTheFirstDoesNotAnswer) {
  PrivateRuntime runtime;
  Claimed first{claim_instance(data())};
  ASSERT_EQ(first.claim.role, InstanceRole::First);
  ::close(first.claim.guard.listen_fd);  // the lock is held, nobody listens
  first.claim.guard.listen_fd = -1;
  Claimed later{claim_instance(data(), std::chrono::milliseconds(100))};
  EXPECT_EQ(later.claim.role, InstanceRole::Later);
}

TEST_F(SingleInstance, ALaunchAfterTheFirstEndedTakesOverItsStaleSocket) {
  PrivateRuntime runtime;
  {
    Claimed ended{claim_instance(data())};
    ASSERT_EQ(ended.claim.role, InstanceRole::First);
  }  // both descriptors closed, as when the process ends; the socket file stays behind
  ASSERT_TRUE(fs::exists(runtime.path() / "mirvek-cashlogy-agent" / "instance.sock"));
  Claimed next{claim_instance(data())};
  EXPECT_EQ(next.claim.role, InstanceRole::First);
  EXPECT_GE(next.claim.guard.listen_fd, 0);
}

// Another runtime folder (another session) on the same data folder: the data folder's lock decides,
// and the launch hands over through the note the first one left there.
TEST_F(SingleInstance, ALaunchFromAnotherRuntimeFolderOnTheSameDataFolderHandsOver) {
  PrivateRuntime runtime;
  Claimed first{claim_instance(data())};
  ASSERT_EQ(first.claim.role, InstanceRole::First);
  ASSERT_TRUE(first.claim.guard.data.held());
  InstanceServer server(first.claim.guard.listen_fd);
  int told = 0;
  QObject::connect(&server, &InstanceServer::secondInstance, [&] { ++told; });

  PrivateRuntime other;
  Claimed later{claim_instance(data())};
  EXPECT_EQ(later.claim.role, InstanceRole::Later);
  EXPECT_FALSE(later.claim.guard.data.held());
  expect_knocks(server, told, 1);

  // Once the first has ended, the folder is free for the next launch.
  first.claim.guard.data = config::DataFolderLock();
  Claimed next{claim_instance(data(), std::chrono::milliseconds(100))};
  EXPECT_EQ(next.claim.role, InstanceRole::First);
}

// A per-user folder that cannot be made private gives no per-user guard; the data folder's lock
// still keeps a second agent from running.
TEST_F(SingleInstance, WithoutAPrivateFolderASecondInstanceStillDoesNotRun) {
  {
    auto earlier = config::claim_data_folder(data());  // an earlier holder left its note behind
    ASSERT_TRUE(earlier && earlier->lock.held());
    ASSERT_TRUE(earlier->lock.set_note("/gone/instance.sock"));
  }
  const Result<fs::path> unusable = fail("instance folder: not a private folder of this user");
  Claimed first{claim_instance_in(unusable, data(), std::chrono::milliseconds(100))};
  ASSERT_EQ(first.claim.role, InstanceRole::First);
  EXPECT_EQ(first.claim.guard.lock_fd, -1);
  EXPECT_TRUE(first.claim.guard.data.held());
  EXPECT_EQ(config::claim_data_folder(data())->holder_note, "") << "no socket, so no note leads anywhere";
  Claimed second{claim_instance_in(unusable, data(), std::chrono::milliseconds(100))};
  EXPECT_EQ(second.claim.role, InstanceRole::Later);
  // The same with a private folder for the second: it is refused all the same.
  PrivateRuntime runtime;
  Claimed third{claim_instance(data(), std::chrono::milliseconds(100))};
  EXPECT_EQ(third.claim.role, InstanceRole::Later);
}

TEST_F(SingleInstance, ADataFolderThatCannotBeUsedFailsTheClaimButKeepsThePerUserGuard) {
  PrivateRuntime runtime;
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  Claimed claimed{claim_instance(dir / "file" / "Trevalcor", std::chrono::milliseconds(100))};
  EXPECT_EQ(claimed.claim.role, InstanceRole::Failed);
  EXPECT_TRUE(claimed.claim.error.starts_with("Impossibile creare ")) << claimed.claim.error;
  EXPECT_FALSE(claimed.claim.guard.data.held());
  // The application runs on without its data folder, so it keeps its per-user lock and socket: a
  // later launch hands over to it instead of opening a second window.
  EXPECT_GE(claimed.claim.guard.lock_fd, 0);
  EXPECT_GE(claimed.claim.guard.listen_fd, 0);
  Claimed next{claim_instance(data(), std::chrono::milliseconds(100))};
  EXPECT_EQ(next.claim.role, InstanceRole::Later);
}

}  // namespace
}  // namespace mirvek::shell
