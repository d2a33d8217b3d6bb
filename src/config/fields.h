#pragma once
// Each record's fields in declaration order, with their JSON keys: the one list that the writers
// and the decoders walk, so the forms cannot drift apart.
#include <string_view>
#include <type_traits>

#include "config/config.h"

namespace mirvek::config::detail {

template <class T>
struct RecordInfo;

#define MIRVEK_FIELD(name) f(std::string_view(#name), r.name)

template <>
struct RecordInfo<ConnectorConfig> {
  static constexpr std::string_view description = "struct ConnectorConfig";
  static constexpr std::size_t field_count = 22;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    MIRVEK_FIELD(enabled);
    MIRVEK_FIELD(host);
    MIRVEK_FIELD(port);
    MIRVEK_FIELD(autoDiscover);
    MIRVEK_FIELD(profile);
    MIRVEK_FIELD(connectTimeoutMs);
    MIRVEK_FIELD(responseTimeoutMs);
    MIRVEK_FIELD(pollIntervalSecs);
    MIRVEK_FIELD(maxAttempts);
    MIRVEK_FIELD(backoffMs);
    MIRVEK_FIELD(readTotals);
    MIRVEK_FIELD(readStatus);
    MIRVEK_FIELD(readEvents);
    MIRVEK_FIELD(readClosure);
    MIRVEK_FIELD(commandTotals);
    MIRVEK_FIELD(commandStatus);
    MIRVEK_FIELD(commandEvents);
    MIRVEK_FIELD(commandClosure);
    MIRVEK_FIELD(parseMode);
    MIRVEK_FIELD(totalsTotalIndex);
    MIRVEK_FIELD(totalsRecyclerIndex);
    MIRVEK_FIELD(totalsStackerIndex);
  }
};

template <>
struct RecordInfo<LogsConfig> {
  static constexpr std::string_view description = "struct LogsConfig";
  static constexpr std::size_t field_count = 12;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    MIRVEK_FIELD(enabled);
    MIRVEK_FIELD(folder);
    MIRVEK_FIELD(pattern);
    MIRVEK_FIELD(format);
    MIRVEK_FIELD(encoding);
    MIRVEK_FIELD(delimiter);
    MIRVEK_FIELD(decimalSeparator);
    MIRVEK_FIELD(hasHeader);
    MIRVEK_FIELD(mode);
    MIRVEK_FIELD(importFrom);
    MIRVEK_FIELD(watch);
    MIRVEK_FIELD(skipProcessed);
  }
};

template <>
struct RecordInfo<SourceConfig> {
  static constexpr std::string_view description = "struct SourceConfig";
  static constexpr std::size_t field_count = 3;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    MIRVEK_FIELD(priority);
    MIRVEK_FIELD(connector);
    MIRVEK_FIELD(logs);
  }
};

template <>
struct RecordInfo<DestinationConfig> {
  static constexpr std::string_view description = "struct DestinationConfig";
  static constexpr std::size_t field_count = 9;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    MIRVEK_FIELD(apiUrl);
    MIRVEK_FIELD(companyId);
    MIRVEK_FIELD(companyName);
    MIRVEK_FIELD(storeId);
    MIRVEK_FIELD(storeName);
    MIRVEK_FIELD(registerId);
    MIRVEK_FIELD(deviceName);
    MIRVEK_FIELD(pushIntervalSecs);
    MIRVEK_FIELD(batchSize);
  }
};

template <>
struct RecordInfo<SystemConfig> {
  static constexpr std::string_view description = "struct SystemConfig";
  static constexpr std::size_t field_count = 6;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    MIRVEK_FIELD(autostart);
    MIRVEK_FIELD(theme);
    MIRVEK_FIELD(language);
    MIRVEK_FIELD(logLevel);
    MIRVEK_FIELD(notifyOnError);
    MIRVEK_FIELD(startMinimized);
  }
};

template <>
struct RecordInfo<Config> {
  static constexpr std::string_view description = "struct Config";
  static constexpr std::size_t field_count = 5;
  template <class R, class F>
  static void fields(R& r, F&& f) {
    MIRVEK_FIELD(schemaVersion);
    MIRVEK_FIELD(configured);
    MIRVEK_FIELD(source);
    MIRVEK_FIELD(destination);
    MIRVEK_FIELD(system);
  }
};

#undef MIRVEK_FIELD

template <class T>
concept Record = requires {
  RecordInfo<std::remove_cv_t<T>>::field_count;
};

}  // namespace mirvek::config::detail
