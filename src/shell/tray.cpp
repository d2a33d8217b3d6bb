/*
 * Builds the tray menu from a table pairing each label with the signal it raises, where a null
 * signal quits the event loop. The sync action is kept for offer_sync. The tray icon is made and
 * shown only when the image is not null, so the menu and its actions exist either way.
 */
#include "shell/tray.h"

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <string_view>
#include <utility>

#include "common/product.h"

namespace mirvek::shell {

Tray::Tray(const QImage& icon, QObject* parent) : QObject(parent), menu_(std::make_unique<QMenu>()) {
  const std::pair<const char*, void (Tray::*)()> items[] = {
      {"Apri", &Tray::openRequested}, {"Sincronizza ora", &Tray::syncRequested}, {"Esci", nullptr}};
  for (const auto& [text, signal] : items) {
    QAction* action = menu_->addAction(QString::fromUtf8(text));
    // sync_ is set in every construction, so offer_sync works even when there is no icon.
    if (signal == &Tray::syncRequested) sync_ = action;
    if (signal != nullptr) {
      connect(action, &QAction::triggered, this, signal);
    } else {
      connect(action, &QAction::triggered, this, [] { QCoreApplication::exit(0); });
    }
  }
  // A disabled item's tooltip is the one place its reason shows in the menu.
  menu_->setToolTipsVisible(true);
  // With no image, icon_ stays null, so usable() reports false.
  if (icon.isNull()) return;
  icon_ = new QSystemTrayIcon(QIcon(QPixmap::fromImage(icon)), this);
  icon_->setToolTip(QString::fromUtf8(kProductName.data(), static_cast<qsizetype>(kProductName.size())));
  icon_->setContextMenu(menu_.get());
  connect(icon_, &QSystemTrayIcon::activated, this, &Tray::activated);
  icon_->show();
}

// Defined here, where QMenu is a complete type, as unique_ptr's deletion needs.
Tray::~Tray() = default;

bool Tray::usable() const {
  // isVisible alone is not enough: without a tray host the icon cannot bring the window back.
  return icon_ != nullptr && icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void Tray::offer_sync(bool offered, const QString& why) {
  sync_->setEnabled(offered);
  sync_->setToolTip(offered ? QString() : why);
}

void Tray::activated(QSystemTrayIcon::ActivationReason reason) {
  // Trigger is a left click; the context menu opens by itself on the right button.
  if (reason == QSystemTrayIcon::Trigger) emit openRequested();
}

}  // namespace mirvek::shell
