#include "shell/app.h"

#include <fmt/format.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/state.h"
#include "applog/applog.h"
#include "common/process.h"
#include "common/product.h"
#include "shell/context.h"
#include "shell/data_folder_problem.h"
#include "shell/dialogs.h"
#include "shell/process_setup.h"
#include "shell/scheme_handler.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace mirvek::shell {

namespace {

constexpr std::string_view kContextFailedText = "the application context failed during its creation";
constexpr std::string_view kRootSandboxText =
    "Mirvek 4 Cashlogy non parte come root con la sandbox della pagina attiva: avvialo da un utente "
    "normale, oppure imposta QTWEBENGINE_DISABLE_SANDBOX=1 (scripts/run.sh lo fa da sé per root).";

// Whether the page's browser engine is told to run without its sandbox, as it must as root: the
// variable set to anything, or the switch among the engine's flags.
bool page_sandbox_off() {
  if (std::getenv("QTWEBENGINE_DISABLE_SANDBOX") != nullptr) return true;
  const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (flags == nullptr) return false;
  for (const QString& flag : QString::fromLocal8Bit(flags).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    if (flag == QLatin1String("--no-sandbox")) return true;
  }
  return false;
}

// Made on this thread: it decodes one icon and fills a few fields, some 14 KiB of stack at most.
ApplicationContext create_context() {
  try {
    return generate_context(embedded_assets());
  } catch (...) {
    fatal(kContextFailedText);
  }
}

// Only the program's own name reaches Qt and Chromium: no switch given on the command line can
// open a debugging port or turn web security off.
QApplication& create_qt_application(int argc, char** argv, const ApplicationContext& context) {
  static int qt_argc = 1;
  static char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("mirvek-cashlogy-agent"), nullptr};
  install_qt_message_handler();
  QCoreApplication::setOrganizationName(QStringLiteral("Mirvek"));
  QCoreApplication::setApplicationName(
      QString::fromUtf8(kProductName.data(), static_cast<qsizetype>(kProductName.size())));
  QCoreApplication::setApplicationVersion(
      QString::fromUtf8(kProductVersion.data(), static_cast<qsizetype>(kProductVersion.size())));
  auto* app = new QApplication(qt_argc, qt_argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // The interface is Italian only: the web view's own controls (date fields) follow this locale.
  QLocale::setDefault(QLocale(QLocale::Italian, QLocale::Italy));
  install_qt_translations(*app);
  if (!context.default_window_icon.isNull()) {
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(context.default_window_icon)));
  }
  return *app;
}

}  // namespace

void run(int argc, char** argv, ShellHooks hooks) {
  tune_malloc();
  ignore_write_signals();
  // The surroundings first: everything below reads its data folder, clocks and zone from them.
  auto env = std::make_shared<agent::AgentEnv>(agent::system_agent_env());
  applog::bind_log(env);
  // The claim is kept until the process ends: it holds the data folder for this process's worker.
  const InstanceClaim claim = claim_instance(env->data_folder);
  if (claim.role == InstanceRole::Later) exit_now(0);
  // The page's browser engine aborts as root while its sandbox is on; say what to do instead.
  if (::geteuid() == 0 && !page_sandbox_off()) fatal(kRootSandboxText);

  register_app_scheme();
  // A folder that cannot be used does not stop the application: the operator must see why.
  std::string data_folder_problem;
  if (claim.role == InstanceRole::Failed) {
    data_folder_problem = data_folder_problem_text(env->data_folder, claim.error);
    std::fprintf(stderr, "%s\n", data_folder_problem.c_str());
  }
  ApplicationContext context = create_context();
  QApplication& app = create_qt_application(argc, argv, context);

  // Lives until the process ends inside this function: nothing returns from it.
  Shell shell(std::move(context), std::move(env), std::move(data_folder_problem), std::move(hooks));
  auto* instances = new InstanceServer(claim.guard.listen_fd, &app);
  QObject::connect(instances, &InstanceServer::secondInstance, &app, [&shell] { shell.show_window(); });
  QTimer::singleShot(0, &app, [&shell] { shell.start(); });
  release_free_heap_regularly(&app);
  const int code = QApplication::exec();
  shell.close_page();
  exit_now(code);
}

}  // namespace mirvek::shell
