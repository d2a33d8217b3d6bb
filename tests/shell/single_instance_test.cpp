#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <filesystem>

#include "shell/single_instance.h"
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

TEST(SingleInstance, LaterLaunchKnocksAtOnceAndTheFirstIsToldOnItsEventLoop) {
  PrivateRuntime runtime;
  Claimed first{claim_instance()};
  ASSERT_EQ(first.claim.role, InstanceRole::First);
  ASSERT_GE(first.claim.guard.listen_fd, 0);
  InstanceServer server(first.claim.guard.listen_fd);
  int told = 0;
  QObject::connect(&server, &InstanceServer::secondInstance, [&] { ++told; });

  const auto started = std::chrono::steady_clock::now();
  Claimed later{claim_instance(std::chrono::milliseconds(1000))};
  EXPECT_EQ(later.claim.role, InstanceRole::Later);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500)) << "knocked at the first try";
  EXPECT_EQ(told, 0) << "the first instance hears of it on its own event loop";

  QEventLoop loop;
  QObject::connect(&server, &InstanceServer::secondInstance, &loop, &QEventLoop::quit);
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);
  if (told == 0) loop.exec();
  EXPECT_EQ(told, 1);
}

TEST(SingleInstance, LaterLaunchStillLeavesWhenTheFirstDoesNotAnswer) {
  PrivateRuntime runtime;
  Claimed first{claim_instance()};
  ASSERT_EQ(first.claim.role, InstanceRole::First);
  ::close(first.claim.guard.listen_fd);  // the lock is held, nobody listens
  first.claim.guard.listen_fd = -1;
  Claimed later{claim_instance(std::chrono::milliseconds(100))};
  EXPECT_EQ(later.claim.role, InstanceRole::Later);
}

TEST(SingleInstance, ALaunchAfterTheFirstEndedTakesOverItsStaleSocket) {
  PrivateRuntime runtime;
  {
    Claimed ended{claim_instance()};
    ASSERT_EQ(ended.claim.role, InstanceRole::First);
  }  // both descriptors closed, as when the process ends; the socket file stays behind
  ASSERT_TRUE(fs::exists(runtime.path() / "mirvek-cashlogy-agent" / "instance.sock"));
  Claimed next{claim_instance()};
  EXPECT_EQ(next.claim.role, InstanceRole::First);
  EXPECT_GE(next.claim.guard.listen_fd, 0);
}

}  // namespace
}  // namespace mirvek::shell
