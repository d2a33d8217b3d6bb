#include "shell/shell.h"

#include <fmt/format.h>

#include <QFile>
#include <QThreadPool>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <exception>
#include <thread>
#include <utility>

#include "agent/state.h"
#include "agent/worker.h"
#include "applog/applog.h"
#include "common/path_text.h"
#include "common/product.h"
#include "config/config.h"
#include "config/token_store.h"
#include "queue/queue.h"
#include "shell/bridge.h"
#include "shell/dialogs.h"
#include "shell/main_window.h"
#include "shell/origin.h"
#include "shell/page_lifecycle.h"
#include "shell/process_setup.h"
#include "shell/scheme_handler.h"
#include "shell/theme.h"
#include "shell/tray.h"
#include "shell/web_page.h"
#include "simulator/simulator.h"

namespace mirvek::shell {

namespace {

constexpr std::string_view kSetupFailedText = "failed to setup app: {}";
constexpr std::string_view kSpawnFailedText = "failed to spawn thread";
constexpr std::string_view kNoDataFolderText = "cartella dati non utilizzabile: {}";
// The tray's reason for a sync it does not offer; the page's footer says the same.
constexpr const char* kSyncRefusedText = "Cartella dati non utilizzabile";
// Every background command holds one pool thread while it works; the pool never makes one wait.
constexpr int kBlockingPoolThreads = 128;

// Runs `body` with `state` on a thread of its own, never joined; what it throws ends only that run.
void spawn_detached(void (*body)(std::shared_ptr<agent::AgentState>),
                    std::shared_ptr<agent::AgentState> state) {
  try {
    std::thread([body, state = std::move(state)] {
      try {
        body(state);
      } catch (...) {
      }
    }).detach();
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

// The state of a run without its data folder: the stored configuration and token as they read,
// an empty queue kept in memory only (its file is neither read nor rewritten), no worker.
std::shared_ptr<agent::AgentState> state_without_data_folder(
    const std::shared_ptr<const agent::AgentEnv>& env, const std::string& problem) {
  applog::write_log_line(applog::kInfo, fmt::format("avvio {} v{} ({})", kProductName, kProductVersion,
                                                    path_text(env->data_folder)));
  applog::write_log_line(applog::kError, problem);
  const std::filesystem::path& folder = env->data_folder;
  return std::make_shared<agent::AgentState>(config::load_config(folder), config::load_token(folder),
                                             agent::OutboundQueue(), env);
}

}  // namespace

Shell::Shell(ApplicationContext context, std::shared_ptr<const agent::AgentEnv> env,
             std::string data_folder_problem, ShellHooks hooks)
    : context_(std::move(context)),
      env_(std::move(env)),
      data_folder_problem_(std::move(data_folder_problem)),
      hooks_(std::move(hooks)),
      simulator_(std::make_shared<simulator::Simulator>(env_->wall, env_->zone)),
      simulator_port_(hooks_.simulator_port.value_or(simulator::kSimulatorPort)),
      picker_(hooks_.file_dialog) {}

void Shell::start() {
  try {
    create_main_window();
  } catch (const std::exception& e) {
    fatal(fmt::format(kSetupFailedText, e.what()));
  }
  start_agent();
}

void Shell::show_window() {
  if (window_) window_->show_unminimize_and_focus();
}

void Shell::close_page() {
  delete window_;
  window_ = nullptr;
  delete profile_;
  profile_ = nullptr;
}

void Shell::create_profile() {
  profile_ = new QWebEngineProfile(
      QString::fromUtf8(kPackageName.data(), static_cast<qsizetype>(kPackageName.size())));
  // The page comes from the embedded assets and the agent makes every server request itself: an
  // HTTP cache or stored cookies would only hold memory and files. Local storage stays.
  profile_->setHttpCacheType(QWebEngineProfile::NoCache);
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  profile_->installUrlSchemeHandler(
      kAppScheme,
      new AssetSchemeHandler(*context_.assets, std::string(context_.content_security_policy), profile_));
}

void Shell::create_main_window() {
  create_profile();
  window_ = new MainWindow(
      context_.main_window, [this] { return tray_ != nullptr && tray_->usable(); }, hooks_.page_menu);
  picker_.set_parent(window_);
  QObject::connect(profile_, &QWebEngineProfile::downloadRequested, window_,
                   [this](QWebEngineDownloadRequest* request) {
                     ask_where_to_save(request, window_, env_->data_folder, hooks_.file_dialog,
                                       [this](const QString& outcome) {
                                         if (bridge_) emit bridge_->downloadSettled(outcome);
                                       });
                   });
  auto* page = new WebPage(profile_, hooks_.file_dialog, window_->view());
  // Until the page paints, the window shows the theme's background rather than white.
  const std::string theme = configured_theme(env_->data_folder);
  paint_until_page_paints(*window_, *page, theme_background(theme));
  window_->view()->setPage(page);
  QObject::connect(page, &QWebEnginePage::windowCloseRequested, window_, &MainWindow::close_requested);
  freeze_page_while_hidden(page);
  connect_bridge(page);
  add_page_script(page, QStringLiteral("mirvek-theme"), page_theme_script(theme));

#ifdef MIRVEK_DEV_BUILD
  const QUrl url(context_.dev_url);
#else
  const QUrl url(context_.main_window.url);
#endif
  auto load = [page, url] { page->load(url); };
  if (hooks_.first_load) {
    hooks_.first_load(std::move(load));
  } else {
    load();
  }
  // Shown after the load starts: the engine has then added its render widget, and the window is
  // made once, ready for it. Shown before, the window is made again a moment later and the new
  // one stays unpainted until the engine draws.
  window_->show_and_focus();
  // What the start left free in the heaps goes back to the system once the page is up.
  QObject::connect(page, &QWebEnginePage::loadFinished, page, [] { release_free_heap(); });
}

void Shell::connect_bridge(QWebEnginePage* page) {
  pool_ = new QThreadPool;
  pool_->setMaxThreadCount(kBlockingPoolThreads);
  CommandBackend backend{
      .find = &commands::find_command,
      .run =
          [this](const commands::CommandInfo& command, std::string_view args,
                 const commands::Services& services) {
            return run_command_if_allowed(command, args, services);
          },
      .services = [this] { return services(); },
  };
  bridge_ = new Bridge(
      std::move(backend), [page] { return page->url(); }, pool_, page);
  bridge_->set_data_folder_problem(QString::fromStdString(data_folder_problem_));
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("bridge"), bridge_);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  const QString channel_js = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  const QString bootstrap_js = read_resource(QStringLiteral(":/shell/bridge_bootstrap.js"));
  if (channel_js.isEmpty() || bootstrap_js.isEmpty())
    fatal(fmt::format(kSetupFailedText, "bridge scripts missing"));
  add_page_script(page, QStringLiteral("qwebchannel"), channel_js);
  add_page_script(page, QStringLiteral("mirvek-bridge"), bootstrap_js);
}

void Shell::start_agent() {
  if (data_folder_problem_.empty()) {
    state_ = agent::agent_start(env_);
    spawn_detached(&agent::agent_thread_main, state_);
  } else {
    state_ = state_without_data_folder(env_, data_folder_problem_);
  }
  tray_ = new Tray(context_.default_window_icon);
  // The same word as the page's: while the folder cannot be used a sync sends nothing, so it is not
  // offered.
  if (!data_folder_problem_.empty()) tray_->offer_sync(false, QString::fromUtf8(kSyncRefusedText));
  QObject::connect(tray_, &Tray::openRequested, tray_, [this] { show_window(); });
  QObject::connect(tray_, &Tray::syncRequested, tray_, [this] { sync_from_tray(); });
}

void Shell::sync_from_tray() {
  if (!data_folder_problem_.empty()) return;
  if (state_) spawn_detached(&agent::sync_thread_main, state_);
}

commands::Services Shell::services() {
  return commands::Services{.state = state_,
                            .picker = &picker_,
                            .autostart = nullptr,
                            .env = env_,
                            .simulator = simulator_,
                            .simulator_port = simulator_port_};
}

Result<std::string> Shell::run_command_if_allowed(const commands::CommandInfo& command, std::string_view args,
                                                  const commands::Services& services) const {
  if (command.needs_data_folder && !data_folder_problem_.empty()) {
    return fail(fmt::format(kNoDataFolderText, data_folder_problem_));
  }
  return commands::run_command(command, args, services);
}

}  // namespace mirvek::shell
