#pragma once
// Every test gets its own data folder (PROGRAMDATA) and its own user key home (XDG_DATA_HOME),
// and a log writer that starts afresh there.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "applog/applog.h"
#include "config/data_dir.h"
#include "support/test_support.h"

namespace mirvek::config::testing {

class DataFolderTest : public ::testing::Test {
 protected:
  DataFolderTest()
      : programdata_("PROGRAMDATA", (tmp_.path() / "pd").string()),
        xdg_("XDG_DATA_HOME", (tmp_.path() / "home").string()) {
    applog::reset_log_path_for_tests();
  }
  ~DataFolderTest() override { applog::reset_log_path_for_tests(); }

  std::filesystem::path dir() const { return tmp_.path() / "pd" / "Mirvek" / "Trevalcor"; }
  std::filesystem::path file(std::string_view name) const { return dir() / name; }

  mirvek::testing::TempDir tmp_;
  mirvek::testing::ScopedEnv programdata_;
  mirvek::testing::ScopedEnv xdg_;
  applog::LogCapture log_;
};

}  // namespace mirvek::config::testing
