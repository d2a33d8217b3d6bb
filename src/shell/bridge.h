#pragma once
// The one object the page sees through QWebChannel ("bridge"). JSON travels as text both ways,
// because Qt's variant types would turn every number into a double.
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <string>
#include <string_view>

#include "commands/dispatch.h"
#include "common/result.h"

class QThreadPool;

namespace mirvek::shell {

// How the bridge reaches the commands; the app wires the real dispatcher, tests may wire others.
struct CommandBackend {
  std::function<const commands::CommandInfo*(std::string_view)> find;
  std::function<Result<std::string>(const commands::CommandInfo&, std::string_view,
                                    const commands::Services&)>
      run;
  std::function<commands::Services()> services;
};

inline constexpr std::string_view kNotFoundText = "command {} not found";
inline constexpr std::string_view kForeignOriginText = "calls are accepted only from the app's own page";
inline constexpr std::string_view kTaskFailedText = "command {} failed: {}";

class Bridge : public QObject {
  Q_OBJECT
  // Why the data folder could not be taken at start ("" when it was): the page shows it.
  Q_PROPERTY(QString dataFolderProblem READ data_folder_problem CONSTANT)

 public:
  // `page_url` tells where the calling page is; background commands run on `pool`.
  Bridge(CommandBackend backend, std::function<QUrl()> page_url, QThreadPool* pool,
         QObject* parent = nullptr);

 public slots:
  void invoke(const QString& id, const QString& name, const QString& argsJson);

 public:
  QString data_folder_problem() const { return data_folder_problem_; }
  // Set before the page connects; it does not change afterwards.
  void set_data_folder_problem(QString text) { data_folder_problem_ = std::move(text); }

 signals:
  // `json` is the reply value when ok, else the rejection text as a JSON string.
  void reply(const QString& id, bool ok, const QString& json);
  // How a download of the page ended: "saved" (the file is written), "cancelled" (the operator
  // chose no file) or "failed" (the file could not be written).
  void downloadSettled(const QString& outcome);

 private:
  void answer(const QString& id, const Result<std::string>& result);

  CommandBackend backend_;
  std::function<QUrl()> page_url_;
  QThreadPool* pool_;
  QString data_folder_problem_;
};

// A rejection text as the JSON string the page receives.
std::string json_string(std::string_view text);

}  // namespace mirvek::shell
