#pragma once
// Every test gets its own data folder (PROGRAMDATA) and its own user key home (XDG_DATA_HOME),
// and the application log bound to that folder. Header only: the binaries that use it link the
// log writer's library.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "applog/applog.h"
#include "common/env.h"
#include "config/data_dir.h"
#include "support/test_support.h"

namespace mirvek::testing {

class DataFolderTest : public ::testing::Test {
 protected:
  DataFolderTest()
      : programdata_("PROGRAMDATA", (tmp_.path() / "pd").string()),
        xdg_("XDG_DATA_HOME", (tmp_.path() / "home").string()) {
    applog::bind_log(std::make_shared<const Env>(system_env(dir())));
  }
  ~DataFolderTest() override { applog::bind_log(nullptr); }

  // PROGRAMDATA/Mirvek/Trevalcor, and a file in it.
  std::filesystem::path dir() const { return tmp_.path() / "pd" / "Mirvek" / "Trevalcor"; }
  std::filesystem::path file(std::string_view name) const { return dir() / name; }

  TempDir tmp_;
  ScopedEnv programdata_;
  ScopedEnv xdg_;
  applog::LogCapture log_;
};

}  // namespace mirvek::testing
