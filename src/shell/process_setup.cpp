#include "shell/process_setup.h"

#include <fmt/format.h>
#include <malloc.h>

#include <QObject>
#include <QString>
#include <QTimer>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

namespace mirvek::shell {

namespace {

constexpr std::string_view kRunFailedText = "error while running Mirvek 4 Cashlogy";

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

void message_handler(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtFatalMsg) fatal(fmt::format("{}: {}", kRunFailedText, text.toStdString()));
  const QByteArray bytes = text.toLocal8Bit();
  std::fprintf(stderr, "%s\n", bytes.constData());
}

}  // namespace

void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void fatal(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  exit_now(101);
}

void install_qt_message_handler() { qInstallMessageHandler(&message_handler); }

void tune_malloc() {
  mallopt(M_ARENA_MAX, kMallocArenas);
  mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kMallocMmapThreshold);
}

// free() alone returns only the top of a heap.
void release_free_heap() { malloc_trim(0); }

void release_free_heap_regularly(QObject* owner) {
  auto* timer = new QTimer(owner);
  QObject::connect(timer, &QTimer::timeout, owner, [] { release_free_heap(); });
  timer->start(kHeapReleaseMs);
}

}  // namespace mirvek::shell
