#include "shell/page_lifecycle.h"

#include <QTimer>
#include <QWebEnginePage>
#include <algorithm>

namespace mirvek::shell {

namespace {

// The first ask again comes soon (a DevTools session lets go within moments); later ones wait
// twice as long as the one before, up to this, so a page that stays unfreezable costs little.
constexpr int kFirstAskAgainMs = 250;
constexpr int kLongestAskAgainMs = 30'000;

// Asks for the freeze; true once it holds.
bool ask_freeze(QWebEnginePage* page) {
  if (page->lifecycleState() == QWebEnginePage::LifecycleState::Active)
    page->setLifecycleState(QWebEnginePage::LifecycleState::Frozen);
  return page->lifecycleState() != QWebEnginePage::LifecycleState::Active;
}

}  // namespace

void freeze_page_while_hidden(QWebEnginePage* page) {
  auto* ask_again = new QTimer(page);
  ask_again->setSingleShot(true);
  QObject::connect(ask_again, &QTimer::timeout, page, [page, ask_again] {
    if (page->isVisible() || ask_freeze(page)) return;
    ask_again->start(std::min(ask_again->interval() * 2, kLongestAskAgainMs));
  });
  QObject::connect(page, &QWebEnginePage::visibleChanged, page, [page, ask_again](bool visible) {
    ask_again->stop();
    if (visible) {
      page->setLifecycleState(QWebEnginePage::LifecycleState::Active);
    } else if (!ask_freeze(page)) {
      ask_again->start(kFirstAskAgainMs);
    }
  });
}

}  // namespace mirvek::shell
