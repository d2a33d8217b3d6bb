#pragma once
// The replies the commands build themselves. Their JSON objects list keys in ascending byte
// order at every level, so they are written from generic values.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "config/config.h"

namespace mirvek::commands {

// The reply of get_config.
struct ConfigReply {
  config::Config config;
  std::string dataDir;
  bool hasToken = false;
  bool simulatorRunning = false;
  std::optional<std::string> tokenPreview;
  std::string version;
};

// The success reply of test_connector; a failed exchange answers with its error text instead.
struct ConnectorTestReply {
  std::string command;
  std::uint64_t durationMs = 0;
  bool ok = true;
  std::string response;
};

Json serialize_config_reply_value(const ConfigReply& reply);
Json serialize_connector_test_reply_value(const ConnectorTestReply& reply);

}  // namespace mirvek::commands
