#pragma once
// The one data-folder fixture of the tests. Each test gets a fresh temporary folder `dir`, laid out
// as on a shop's machine, where the data root and the user's home are apart:
//
//   dir/pd                    PROGRAMDATA, the data root: data_root() (absent until written)
//   dir/pd/Mirvek/Trevalcor   the agent's data folder: data_folder(), file(name)
//   dir/home                  XDG_DATA_HOME, the user key home: home()
//   dir/<anything else>       the test's own files (log folders, outside targets, certificates)
//
// So a test can remove, block or inspect the data root without touching the user key, and nothing
// a test saves reaches the real user folders. The application log is bound to this test's data
// folder for the test's length, so agent.log never goes to an earlier test's (removed) one.
// Header only: the binaries that use it link the log writer's library. For a parameterised test,
// derive from this and ::testing::WithParamInterface<T>.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "applog/applog.h"
#include "common/env.h"
#include "platform/data_root.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace mirvek::testing {

class DataFolderTest : public ::testing::Test {
 protected:
  DataFolderTest() {
    applog::bind_log(std::make_shared<const Env>(system_env(data_folder())));
    // Tests remove and plant files through data_folder(): were it not where the agent looks, those
    // steps would quietly miss and the test would check less than it says.
    EXPECT_EQ(platform::data_dir(), data_folder());
  }
  ~DataFolderTest() override { applog::bind_log(nullptr); }

  std::filesystem::path data_root() const { return dir / "pd"; }
  std::filesystem::path data_folder() const { return data_root() / "Mirvek" / "Trevalcor"; }
  std::filesystem::path file(std::string_view name) const { return data_folder() / name; }
  std::filesystem::path home() const { return dir / "home"; }

  TempDir dir;
  ScopedEnv programdata{"PROGRAMDATA", data_root().string()};
  ScopedEnv xdg{"XDG_DATA_HOME", home().string()};
  // Every log line written during the test, from any thread.
  applog::LogCapture log_;
};

}  // namespace mirvek::testing
