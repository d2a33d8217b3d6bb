#pragma once
// The tray icon and its menu: "Apri", "Sincronizza ora", "Esci". "Esci" ends the event loop with
// code 0; the other two, and a left click on the icon, are the owner's to answer. UI thread only.
#include <QImage>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>

class QAction;
class QMenu;

namespace mirvek::shell {

class Tray final : public QObject {
  Q_OBJECT

 public:
  // Shown at once with `icon`, the product's name as its tooltip; with a null icon there is none.
  explicit Tray(const QImage& icon, QObject* parent = nullptr);
  ~Tray() override;

  // Whether the icon is there to bring the window back: shown, with a tray host to show it.
  bool usable() const;

  // "Sincronizza ora" offered (the default), or shown disabled, with `why` as its tooltip, while a
  // sync could do nothing: the operator sees that before choosing it, as on the page.
  void offer_sync(bool offered, const QString& why = {});

 signals:
  // "Apri", or a left click on the icon.
  void openRequested();
  // "Sincronizza ora".
  void syncRequested();

 private:
  void activated(QSystemTrayIcon::ActivationReason reason);

  std::unique_ptr<QMenu> menu_;
  QAction* sync_ = nullptr;          // "Sincronizza ora", owned by the menu
  QSystemTrayIcon* icon_ = nullptr;  // null without an icon image
};

}  // namespace mirvek::shell
