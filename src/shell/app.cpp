#include "shell/app.h"

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QChildEvent>
#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QMenu>
#include <QPalette>
#include <QQuickWidget>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "agent/queue.h"
#include "agent/state.h"
#include "agent/worker.h"
#include "applog/applog.h"
#include "commands/dispatch.h"
#include "common/fd.h"
#include "common/path_text.h"
#include "common/process.h"
#include "common/product.h"
#include "config/config.h"
#include "config/data_dir.h"
#include "config/token_store.h"
#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/data_folder_problem.h"
#include "shell/dialogs.h"
#include "shell/folder_picker.h"
#include "shell/hooks.h"
#include "shell/main_window.h"
#include "shell/origin.h"
#include "shell/page_lifecycle.h"
#include "shell/scheme_handler.h"
#include "shell/single_instance.h"
#include "shell/web_page.h"
#include "simulator/simulator.h"

namespace mirvek::shell {

namespace {

constexpr std::string_view kRunFailedText = "error while running Mirvek 4 Cashlogy";
constexpr std::string_view kThreadStackText = "unable to create thread with 8MiB stack";
constexpr std::string_view kContextFailedText = "the application context failed during its creation";
constexpr std::string_view kSetupFailedText = "failed to setup app: {}";
constexpr std::string_view kSpawnFailedText = "failed to spawn thread";
constexpr std::string_view kRootSandboxText =
    "Mirvek 4 Cashlogy non parte come root con la sandbox della pagina attiva: avvialo da un utente "
    "normale, oppure imposta QTWEBENGINE_DISABLE_SANDBOX=1 (scripts/run.sh lo fa da sé per root).";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// Every background command holds one pool thread while it works; the pool never makes one wait.
constexpr int kBlockingPoolThreads = 128;

// Detached threads may still run: end without static destructors racing them.
[[noreturn]] void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

[[noreturn]] void fatal(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  exit_now(101);
}

// Qt reports a platform it cannot start (no display, no plug-in) as a fatal message.
void message_handler(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtFatalMsg) fatal(fmt::format("{}: {}", kRunFailedText, text.toStdString()));
  const QByteArray bytes = text.toLocal8Bit();
  std::fprintf(stderr, "%s\n", bytes.constData());
}

struct ContextJob {
  const AssetTable* assets;
  std::unique_ptr<ApplicationContext> context;
  bool failed = false;
};

void* run_context_creation(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = std::make_unique<ApplicationContext>(generate_context(*job->assets));
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

std::unique_ptr<ApplicationContext> create_context(const AssetTable& assets) {
  ContextJob job{&assets, nullptr};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attr, run_context_creation, &job) != 0) {
    fatal(kThreadStackText);
  }
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) fatal(kContextFailedText);
  return std::move(job.context);
}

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

template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (...) {
    fatal(kSpawnFailedText);
  }
}

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

void add_page_script(QWebEnginePage* page, const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
}

// The agent's threads (worker, syncs, commands) and the engine's would each get a malloc arena of
// their own, up to eight per core, each keeping what it once held. A few shared arenas are enough
// for an application that is mostly idle.
constexpr int kMallocArenas = 2;
// Blocks this large are mapped and unmapped on their own, so a large buffer freed (a file read,
// an asset served) goes back at once. A fixed value also stops glibc from raising the threshold
// after each such free, which would keep the next ones in the heap.
constexpr int kMallocMmapThreshold = 256 * 1024;
// How often the free memory inside the heaps is handed back while the application runs.
constexpr int kHeapReleaseMs = 60 * 1000;

void tune_malloc() {
  mallopt(M_ARENA_MAX, kMallocArenas);
  mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kMallocMmapThreshold);
}

// Gives the free pages inside every arena back to the system; free() alone returns only the
// top of a heap.
void release_free_heap() { malloc_trim(0); }

// The page's background in the operator's theme, painted before the page itself does: the
// light and dark `--bg-app` of the UI's stylesheet. "system" follows the desktop's palette.
QColor theme_background(std::string_view theme) {
  static constexpr QRgb kLight = 0xf7f9fc;
  static constexpr QRgb kDark = 0x0f1219;
  bool dark = theme == "dark";
  if (theme == "system") {
    const QPalette palette = QGuiApplication::palette();
    dark = palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
  }
  return QColor(dark ? kDark : kLight);
}

// The theme config.json names, read without the side effects of the agent's own load, which
// follows and logs a broken file and keeps it aside, once. Anything unreadable gives the default.
std::string configured_theme(const std::filesystem::path& data_folder) {
  std::string bytes;
  if (read_file_all(data_folder / config::kConfigFileName, bytes) == 0) {
    if (auto decoded = config::config_from_text(bytes)) return std::move(decoded->system.theme);
  }
  return config::Config{}.system.theme;
}

// The configured theme handed to the page before any of its scripts run (public/theme-init.js),
// so that its first paint has it: the page's own code learns the configuration only later.
// Anything but "dark" and "system" the page takes as light, as it does the configuration's.
QString page_theme_script(std::string_view theme) {
  const std::string_view handed = theme == "dark" || theme == "system" ? theme : "light";
  return QStringLiteral("window.__MIRVEK_THEME__ = '%1';")
      .arg(QString::fromUtf8(handed.data(), static_cast<qsizetype>(handed.size())));
}

// Everything that lives for the whole run; never destroyed before the process ends.
struct Shell {
  std::unique_ptr<ApplicationContext> context;
  QWebEngineProfile* profile = nullptr;
  MainWindow* window = nullptr;
  QSystemTrayIcon* tray = nullptr;
  Bridge* bridge = nullptr;
  QThreadPool* pool = nullptr;
  QtFolderPicker picker;
  // The application's surroundings, set at start: the one object the state, the commands and the
  // application log all read.
  std::shared_ptr<const agent::AgentEnv> env;
  std::shared_ptr<agent::AgentState> state;  // the managed state, set by setup
  // Why the data folder could not be taken; empty when this process holds it. Without it no worker
  // runs and nothing is written there, so two writers never meet.
  std::string data_folder_problem;
};

Shell* g_shell = nullptr;

bool tray_usable() {
  return g_shell->tray != nullptr && g_shell->tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void on_tray_menu_event(std::string_view id) {
  if (id == "open") {
    if (g_shell->window) g_shell->window->show_unminimize_and_focus();
  } else if (id == "sync") {
    if (!g_shell->data_folder_problem.empty()) return;
    if (auto state = g_shell->state) {
      spawn_detached([state] {
        try {
          agent::sync_thread_main(state);
        } catch (...) {
        }
      });
    }
  } else if (id == "quit") {
    QCoreApplication::exit(0);
  }
}

void on_tray_icon_event(QSystemTrayIcon::ActivationReason reason) {
  // Trigger is a left click; the context menu opens by itself on the right button.
  if (reason == QSystemTrayIcon::Trigger && g_shell->window) g_shell->window->show_unminimize_and_focus();
}

void on_second_instance() {
  if (g_shell->window) g_shell->window->show_unminimize_and_focus();
}

// The state of a run without its data folder: the stored configuration and token as they read,
// an empty queue kept in memory only (its file is neither read nor rewritten), no worker.
std::shared_ptr<agent::AgentState> state_without_data_folder(
    const std::shared_ptr<const agent::AgentEnv>& env) {
  applog::write_log_line(applog::kInfo, fmt::format("avvio {} v{} ({})", kProductName, kProductVersion,
                                                    path_text(env->data_folder)));
  applog::write_log_line(applog::kError, g_shell->data_folder_problem);
  const std::filesystem::path& folder = env->data_folder;
  return std::make_shared<agent::AgentState>(config::load_config(folder), config::load_token(folder),
                                             agent::OutboundQueue(), env);
}

Status setup(Shell& shell) {
  if (shell.data_folder_problem.empty()) {
    shell.state = agent::agent_start(shell.env);
    std::shared_ptr<agent::AgentState> worker_ref = shell.state;
    spawn_detached([worker_ref] {
      try {
        agent::agent_thread_main(worker_ref);
      } catch (...) {
      }
    });
  } else {
    shell.state = state_without_data_folder(shell.env);
  }

  auto* menu = new QMenu;
  const std::pair<std::string_view, const char*> items[] = {
      {"open", "Apri"}, {"sync", "Sincronizza ora"}, {"quit", "Esci"}};
  for (const auto& [id, text] : items) {
    QAction* action = menu->addAction(QString::fromUtf8(text));
    QObject::connect(action, &QAction::triggered, [id] { on_tray_menu_event(id); });
  }

  if (!shell.context->default_window_icon.isNull()) {
    shell.tray = new QSystemTrayIcon(QIcon(QPixmap::fromImage(shell.context->default_window_icon)));
    shell.tray->setToolTip(
        QString::fromUtf8(kProductName.data(), static_cast<qsizetype>(kProductName.size())));
    shell.tray->setContextMenu(menu);
    QObject::connect(shell.tray, &QSystemTrayIcon::activated, &on_tray_icon_event);
    shell.tray->show();
  }
  return {};
}

// The commands that write into the data folder or read and send for the worker; refused while this
// process does not hold the folder.
constexpr std::string_view kNeedDataFolder[] = {"save_config", "import_config", "set_token",
                                                "clear_token", "sync_now",      "export_diagnostics"};
constexpr std::string_view kNoDataFolderText = "cartella dati non utilizzabile: {}";

Result<std::string> run_command_if_allowed(const commands::CommandInfo& command, std::string_view args,
                                           const commands::Services& services) {
  if (!g_shell->data_folder_problem.empty() &&
      std::ranges::find(kNeedDataFolder, command.name) != std::end(kNeedDataFolder)) {
    return fail(fmt::format(kNoDataFolderText, g_shell->data_folder_problem));
  }
  return commands::run_command(command, args, services);
}

// The engine draws the page into a render widget it adds to the view; until the engine hands
// that widget the page's background, it clears to white, which a busy machine shows for seconds.
// The widget takes the theme's background as it is polished, before its first paint.
class RenderWidgetBackground : public QObject {
 public:
  RenderWidgetBackground(QColor color, QObject* parent) : QObject(parent), color_(color) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ChildPolished) {
      if (auto* render = qobject_cast<QQuickWidget*>(static_cast<QChildEvent*>(event)->child()))
        render->setClearColor(color_);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QColor color_;
};

void create_main_window(Shell& shell) {
  const ApplicationContext& ctx = *shell.context;
  shell.profile = new QWebEngineProfile(
      QString::fromUtf8(kPackageName.data(), static_cast<qsizetype>(kPackageName.size())));
  // The page comes from the embedded assets and the agent makes every server request itself: an
  // HTTP cache or stored cookies would only hold memory and files. Local storage stays.
  shell.profile->setHttpCacheType(QWebEngineProfile::NoCache);
  shell.profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  shell.profile->installUrlSchemeHandler(
      kAppScheme,
      new AssetSchemeHandler(*ctx.assets, std::string(ctx.content_security_policy), shell.profile));
  shell.window = new MainWindow(ctx.main_window, &tray_usable);
  shell.picker.set_parent(shell.window);
  QObject::connect(shell.profile, &QWebEngineProfile::downloadRequested, shell.window,
                   [window = shell.window](QWebEngineDownloadRequest* request) {
                     ask_where_to_save(request, window, g_shell->env->data_folder,
                                       [](const QString& outcome) {
                                         if (g_shell->bridge) emit g_shell->bridge->downloadSettled(outcome);
                                       });
                   });
  auto* page = new WebPage(shell.profile, shell.window->view());
  // Until the page paints, the window shows the theme's background rather than white.
  const std::string theme = configured_theme(shell.env->data_folder);
  const QColor background = theme_background(theme);
  page->setBackgroundColor(background);
  shell.window->set_background(background);
  shell.window->view()->installEventFilter(new RenderWidgetBackground(background, shell.window->view()));
  shell.window->view()->setPage(page);
  QObject::connect(page, &QWebEnginePage::windowCloseRequested, shell.window, &MainWindow::close_requested);
  freeze_page_while_hidden(page);

  shell.pool = new QThreadPool;
  shell.pool->setMaxThreadCount(kBlockingPoolThreads);
  CommandBackend backend{
      .find = &commands::find_command,
      .run = &run_command_if_allowed,
      .services =
          [] {
            return commands::Services{g_shell->state, &g_shell->picker, nullptr, g_shell->env};
          },
  };
  shell.bridge = new Bridge(
      std::move(backend), [page] { return page->url(); }, shell.pool, page);
  shell.bridge->set_data_folder_problem(QString::fromStdString(shell.data_folder_problem));
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("bridge"), shell.bridge);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  const QString channel_js = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  const QString bootstrap_js = read_resource(QStringLiteral(":/shell/bridge_bootstrap.js"));
  if (channel_js.isEmpty() || bootstrap_js.isEmpty())
    fatal(fmt::format(kSetupFailedText, "bridge scripts missing"));
  add_page_script(page, QStringLiteral("qwebchannel"), channel_js);
  add_page_script(page, QStringLiteral("mirvek-bridge"), bootstrap_js);
  add_page_script(page, QStringLiteral("mirvek-theme"), page_theme_script(theme));

#ifdef MIRVEK_DEV_BUILD
  const QUrl url(ctx.dev_url);
#else
  const QUrl url(ctx.main_window.url);
#endif
  auto load = [page, url] { page->load(url); };
  if (shell_hooks().first_load) {
    shell_hooks().first_load(std::move(load));
  } else {
    load();
  }
  // Shown after the load starts: the engine has then added its render widget, and the window is
  // made once, ready for it. Shown before, the window is made again a moment later and the new
  // one stays unpainted until the engine draws.
  shell.window->show_and_focus();
  // What the start left free in the heaps goes back to the system once the page is up.
  QObject::connect(page, &QWebEnginePage::loadFinished, page, [] { release_free_heap(); });
}

}  // namespace

void run(int argc, char** argv, ShellHooks hooks) {
  tune_malloc();
  ignore_write_signals();
  TEST_set_shell_hooks(std::move(hooks));
  // The surroundings first: everything below reads its data folder, clocks and zone from them.
  auto env = std::make_shared<agent::AgentEnv>(agent::system_agent_env());
  if (shell_hooks().agent_env) shell_hooks().agent_env(*env);
  applog::bind_log(env);
  // The claim is kept until the process ends: it holds the data folder for this process's worker.
  const InstanceClaim claim = claim_instance(env->data_folder);
  if (claim.role == InstanceRole::Later) exit_now(0);
  // The page's browser engine aborts as root while its sandbox is on; say what to do instead.
  if (::geteuid() == 0 && !page_sandbox_off()) fatal(kRootSandboxText);

  register_app_scheme();
  auto* shell = new Shell;
  g_shell = shell;
  // A folder that cannot be used does not stop the application: the operator must see why.
  if (claim.role == InstanceRole::Failed) {
    shell->data_folder_problem = data_folder_problem_text(env->data_folder, claim.error);
    std::fprintf(stderr, "%s\n", shell->data_folder_problem.c_str());
  }
  shell->env = std::move(env);
  shell->context = create_context(embedded_assets());

  // Only the program's own name reaches Qt and Chromium: no switch given on the command line
  // can open a debugging port or turn web security off.
  static int qt_argc = 1;
  static char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("mirvek-cashlogy-agent"), nullptr};
  qInstallMessageHandler(&message_handler);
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
  if (!shell->context->default_window_icon.isNull()) {
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(shell->context->default_window_icon)));
  }

  auto* instances = new InstanceServer(claim.guard.listen_fd, app);
  QObject::connect(instances, &InstanceServer::secondInstance, &on_second_instance);

  QTimer::singleShot(0, app, [shell] {
    try {
      create_main_window(*shell);
    } catch (const std::exception& e) {
      fatal(fmt::format(kSetupFailedText, e.what()));
    }
    if (auto status = setup(*shell); !status) fatal(fmt::format(kSetupFailedText, status.error()));
  });
  auto* heap_release = new QTimer(app);
  QObject::connect(heap_release, &QTimer::timeout, app, [] { release_free_heap(); });
  heap_release->start(kHeapReleaseMs);
  const int code = QApplication::exec();
  // Close the page and its profile so the web view writes its storage out, then end at once.
  delete shell->window;
  shell->window = nullptr;
  delete shell->profile;
  exit_now(code);
}

}  // namespace mirvek::shell
