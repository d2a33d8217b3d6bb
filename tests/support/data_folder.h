#pragma once
// Every test gets its own data folder (PROGRAMDATA) and its own user key home (XDG_DATA_HOME),
// and a log writer that starts afresh there. Header only: the binaries that use it link the
// log writer's library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "applog/applog.h"
#include "config/data_dir.h"
#include "support/test_support.h"

namespace mirvek::testing {

class DataFolderTest : public ::testing::Test {
 protected:
  DataFolderTest()
      : programdata_("PROGRAMDATA", (tmp_.path() / "pd").string()),
        xdg_("XDG_DATA_HOME", (tmp_.path() / "home").string()) {
    applog::reset_log_path_for_tests();
  }
  ~DataFolderTest() override { applog::reset_log_path_for_tests(); }

  // PROGRAMDATA/Mirvek/Trevalcor, and a file in it.
  std::filesystem::path dir() const { return tmp_.path() / "pd" / "Mirvek" / "Trevalcor"; }
  std::filesystem::path file(std::string_view name) const { return dir() / name; }

  TempDir tmp_;
  ScopedEnv programdata_;
  ScopedEnv xdg_;
  applog::LogCapture log_;
};

}  // namespace mirvek::testing
