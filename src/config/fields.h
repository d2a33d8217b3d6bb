/*
 * Specializes RecordDescription for the six configuration records, each with a name and a tuple of
 * key/member pairs. The tuple order fixes the element positions of the array form and the member
 * order of the compact and pretty forms; the value form sorts keys instead. The nested members
 * (source, destination, system, connector, logs) are records with descriptions of their own in
 * this file.
 */
#pragma once
// Each configuration record's fields in declaration order, with their JSON keys: the one
// description that the writers and the decoder walk, so the forms cannot drift apart.
#include <string_view>
#include <tuple>

#include "common/record.h"
#include "config/config.h"

namespace mirvek {

template <>
struct RecordDescription<config::ConnectorConfig> {
  using T = config::ConnectorConfig;
  // The name is what type errors show, as in "struct ConnectorConfig" from record_from_kind.
  static constexpr std::string_view name = "ConnectorConfig";
  // Twenty-two fields. In array form an element's index is its place here, so port is element 2.
  // Inserting or reordering a field shifts every later position in arrays already written.
  // Renaming a key makes the decoder skip the old key in existing files and leave the field at its
  // default.
  static constexpr std::tuple fields{
      field("enabled", &T::enabled),
      field("host", &T::host),
      field("port", &T::port),
      field("autoDiscover", &T::autoDiscover),
      field("profile", &T::profile),
      field("connectTimeoutMs", &T::connectTimeoutMs),
      field("responseTimeoutMs", &T::responseTimeoutMs),
      field("pollIntervalSecs", &T::pollIntervalSecs),
      field("maxAttempts", &T::maxAttempts),
      field("backoffMs", &T::backoffMs),
      field("readTotals", &T::readTotals),
      field("readStatus", &T::readStatus),
      field("readEvents", &T::readEvents),
      field("readClosure", &T::readClosure),
      field("commandTotals", &T::commandTotals),
      field("commandStatus", &T::commandStatus),
      field("commandEvents", &T::commandEvents),
      field("commandClosure", &T::commandClosure),
      field("parseMode", &T::parseMode),
      field("totalsTotalIndex", &T::totalsTotalIndex),
      field("totalsRecyclerIndex", &T::totalsRecyclerIndex),
      field("totalsStackerIndex", &T::totalsStackerIndex),
  };
};

template <>
struct RecordDescription<config::LogsConfig> {
  using T = config::LogsConfig;
  static constexpr std::string_view name = "LogsConfig";
  // Twelve fields; importFrom is the only optional member across all six records.
  static constexpr std::tuple fields{
      field("enabled", &T::enabled),
      field("folder", &T::folder),
      field("pattern", &T::pattern),
      field("format", &T::format),
      field("encoding", &T::encoding),
      field("delimiter", &T::delimiter),
      field("decimalSeparator", &T::decimalSeparator),
      field("hasHeader", &T::hasHeader),
      field("mode", &T::mode),
      field("importFrom", &T::importFrom),
      field("watch", &T::watch),
      field("skipProcessed", &T::skipProcessed),
  };
};

template <>
struct RecordDescription<config::SourceConfig> {
  using T = config::SourceConfig;
  static constexpr std::string_view name = "SourceConfig";
  static constexpr std::tuple fields{
      field("priority", &T::priority),
      field("connector", &T::connector),
      field("logs", &T::logs),
  };
};

template <>
struct RecordDescription<config::DestinationConfig> {
  using T = config::DestinationConfig;
  static constexpr std::string_view name = "DestinationConfig";
  // Nine fields, laid out two per line; the order in the tuple, not the layout, decides their
  // positions.
  static constexpr std::tuple fields{
      field("apiUrl", &T::apiUrl),           field("companyId", &T::companyId),
      field("companyName", &T::companyName), field("storeId", &T::storeId),
      field("storeName", &T::storeName),     field("registerId", &T::registerId),
      field("deviceName", &T::deviceName),   field("pushIntervalSecs", &T::pushIntervalSecs),
      field("batchSize", &T::batchSize),
  };
};

template <>
struct RecordDescription<config::SystemConfig> {
  using T = config::SystemConfig;
  static constexpr std::string_view name = "SystemConfig";
  static constexpr std::tuple fields{
      field("autostart", &T::autostart),         field("theme", &T::theme),
      field("language", &T::language),           field("logLevel", &T::logLevel),
      field("notifyOnError", &T::notifyOnError), field("startMinimized", &T::startMinimized),
  };
};

template <>
struct RecordDescription<config::Config> {
  using T = config::Config;
  static constexpr std::string_view name = "Config";
  // The top record. In array form a Config is a five-element array whose element 2 holds the
  // source record.
  static constexpr std::tuple fields{
      field("schemaVersion", &T::schemaVersion),
      field("configured", &T::configured),
      field("source", &T::source),
      field("destination", &T::destination),
      field("system", &T::system),
  };
};

}  // namespace mirvek
