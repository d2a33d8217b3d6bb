/*
 * Carries each call from the page to a command and sends its answer back through the reply signal.
 * invoke refuses callers outside the app's origin and unknown command names, then runs the command
 * either on the calling thread or on the thread pool. When the bridge is still alive, every
 * outcome goes through answer, which emits the result text or the error as a JSON string. A
 * background run copies what it needs into the pool task and queues the answer back to the
 * bridge's own thread through a QPointer, so a destroyed bridge gets no call.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <exception>
#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "common/json_write.h"
#include "shell/origin.h"

namespace mirvek::shell {

// The text becomes a JSON string value, quotes and escapes included, so a rejection travels as
// JSON text just like an ok reply.
std::string json_string(std::string_view text) { return dump_compact(Json(std::string(text))); }

Bridge::Bridge(CommandBackend backend, std::function<QUrl()> page_url, QThreadPool* pool, QObject* parent)
    : QObject(parent), backend_(std::move(backend)), page_url_(std::move(page_url)), pool_(pool) {}

void Bridge::answer(const QString& id, const Result<std::string>& result) {
  if (result) {
    emit reply(id, true, QString::fromStdString(*result));
  } else {
    emit reply(id, false, QString::fromStdString(json_string(result.error())));
  }
}

namespace {

// Any exception from the backend becomes a failed Result, for example "command export failed:
// unknown error" when something other than std::exception is thrown.
Result<std::string> run_guarded(const CommandBackend& backend, const commands::CommandInfo& command,
                                const std::string& args, const commands::Services& services) {
  try {
    return backend.run(command, args, services);
  } catch (const std::exception& e) {
    return fail(fmt::format(kTaskFailedText, command.name, e.what()));
  } catch (...) {
    return fail(fmt::format(kTaskFailedText, command.name, "unknown error"));
  }
}

}  // namespace

void Bridge::invoke(const QString& id, const QString& name, const QString& argsJson) {
  // Checked before the name lookup, so a page from any other origin learns nothing about which
  // commands exist.
  if (!page_url_ || !is_app_origin(page_url_())) {
    answer(id, fail(std::string(kForeignOriginText)));
    return;
  }
  const std::string name_utf8 = name.toStdString();
  const commands::CommandInfo* command = backend_.find(name_utf8);
  if (command == nullptr) {
    answer(id, fail(fmt::format(kNotFoundText, name_utf8)));
    return;
  }
  const commands::Services services = backend_.services();
  std::string args = argsJson.toStdString();
  if (command->mode == commands::RunMode::Inline) {
    answer(id, run_guarded(backend_, *command, args, services));
    return;
  }
  // The reply is sent from the UI thread: the pool task queues it back to this object.
  QPointer<Bridge> self(this);
  // The pool task holds its own copies of the backend, services and id, and takes args by move;
  // command stays a pointer, so what find returned must outlive the task.
  pool_->start([self, backend = backend_, command, args = std::move(args), services, id] {
    Result<std::string> result = run_guarded(backend, *command, args, services);
    // The bridge may be destroyed while the command runs; without it nothing is queued.
    if (!self) return;
    QMetaObject::invokeMethod(
        self.data(),
        [self, id, result = std::move(result)] {
          // Checked again because the bridge can be destroyed between queueing and running.
          if (self) self->answer(id, result);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace mirvek::shell
