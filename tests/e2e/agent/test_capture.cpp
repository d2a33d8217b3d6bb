#include "test_capture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QChildEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QTreeView>
#include <cstdlib>
#include <memory>

namespace mirvek::e2e::test_capture {

namespace {

// A dialog lists its folder in the background; it is pictured once the listing is in, or after
// this long at most.
constexpr int kListingWaitMs = 3000;
// Time for the window system to draw what was just shown before the screen is read.
constexpr int kPaintSettleMs = 300;

QString path_in_folder(const QString& name) { return QDir(*folder()).filePath(name); }

// The screen around every shown top-level window: the main window with the dialog or menu on it.
void write_picture(const QWidget& widget, const QString& name) {
  QRect area;
  for (const QWidget* top : QApplication::topLevelWidgets()) {
    if (top->isVisible()) area = area.united(top->frameGeometry());
  }
  QScreen* screen = widget.screen();
  if (screen == nullptr) return;
  area = area.intersected(screen->geometry());
  screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
      .save(path_in_folder(name + ".png"), "PNG");
}

void write_json(const QJsonObject& description, const QString& name) {
  QFile file(path_in_folder(name + ".json.part"));
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(QJsonDocument(description).toJson());
  file.close();
  // The test polls for the .json: it appears whole.
  QFile::remove(path_in_folder(name + ".json"));
  file.rename(path_in_folder(name + ".json"));
}

template <class Widget, class TextOf>
QJsonArray visible_texts(const QWidget& root, TextOf text_of) {
  QJsonArray texts;
  for (const Widget* w : root.findChildren<Widget*>()) {
    if (w->isVisibleTo(&root) && !text_of(w).isEmpty()) texts.append(text_of(w));
  }
  return texts;
}

QJsonObject describe_dialog(const QFileDialog& dialog) {
  QJsonObject d;
  d["title"] = dialog.windowTitle();
  d["directory"] = dialog.directory().absolutePath();
  d["labels"] = visible_texts<QLabel>(dialog, [](const QLabel* l) { return l->text(); });
  d["buttons"] = visible_texts<QAbstractButton>(dialog, [](const QAbstractButton* b) { return b->text(); });
  d["fields"] = visible_texts<QLineEdit>(dialog, [](const QLineEdit* e) { return e->text(); });
  QJsonArray filters;
  for (const QString& f : dialog.nameFilters()) filters.append(f);
  d["filters"] = filters;
  // The rows of the file list as the dialog writes them (name, size, type, date).
  QJsonArray rows;
  if (const auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView")); view && view->model()) {
    const QAbstractItemModel* model = view->model();
    const QModelIndex parent = view->rootIndex();
    for (int r = 0; r < model->rowCount(parent); ++r) {
      QJsonArray row;
      for (int c = 0; c < model->columnCount(parent); ++c)
        row.append(model->index(r, c, parent).data().toString());
      rows.append(row);
    }
  }
  d["rows"] = rows;
  // Each column header: its text, its width, and the width that shows the text whole (the text,
  // the style's margins on both sides, and the sort mark where it is drawn).
  QJsonArray headers;
  if (const auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView")); view && view->model()) {
    const QHeaderView* header = view->header();
    const QStyle* style = header->style();
    const int margin = style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    const int mark = style->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header);
    const QFontMetrics metrics(header->font());
    for (int c = 0; c < header->count(); ++c) {
      if (header->isSectionHidden(c)) continue;
      const QString text = view->model()->headerData(c, Qt::Horizontal).toString();
      const bool marked = header->isSortIndicatorShown() && header->sortIndicatorSection() == c;
      headers.append(QJsonObject{
          {"text", text},
          {"width", header->sectionSize(c)},
          {"needed", metrics.horizontalAdvance(text) + 2 * margin + (marked ? mark + margin : 0)}});
    }
  }
  d["headers"] = headers;
  return d;
}

void capture_and_answer(QFileDialog* dialog, const QString& name) {
  write_picture(*dialog, name);
  write_json(describe_dialog(*dialog), name);
  QFile answer(path_in_folder(name + ".answer"));
  if (!answer.open(QIODevice::ReadOnly)) {
    dialog->reject();
    return;
  }
  const QString chosen = QString::fromUtf8(answer.readAll()).trimmed();
  answer.close();
  answer.remove();
  // Typed into the name field, as an operator would: selectFile with a path in another folder
  // would keep the old name until that folder has been listed.
  if (auto* name_field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
    name_field->setText(chosen);
  } else {
    dialog->selectFile(chosen);
  }
  // Through QDialog: QFileDialog keeps its override, which checks the choice, protected.
  static_cast<QDialog*>(dialog)->accept();
}

}  // namespace

std::optional<QString> folder() {
  static const std::optional<QString> dir = []() -> std::optional<QString> {
    const char* value = std::getenv("MIRVEK_TEST_UI_CAPTURE");
    if (value == nullptr || *value == '\0') return std::nullopt;
    QDir().mkpath(QString::fromLocal8Bit(value));
    return QString::fromLocal8Bit(value);
  }();
  return dir;
}

void answer_dialog_when_shown(QFileDialog& dialog, const QString& name) {
  if (!folder()) return;
  QPointer<QFileDialog> target(&dialog);
  auto done = std::make_shared<bool>(false);
  auto capture = [target, name, done] {
    if (*done || target.isNull()) return;
    *done = true;
    QTimer::singleShot(kPaintSettleMs, target, [target, name] {
      if (!target.isNull()) capture_and_answer(target, name);
    });
  };
  if (auto* model = dialog.findChild<QFileSystemModel*>()) {
    QObject::connect(model, &QFileSystemModel::directoryLoaded, &dialog,
                     [capture](const QString&) { capture(); });
  }
  QTimer::singleShot(kListingWaitMs, &dialog, capture);
}

namespace {

// Writes render-first-frame.json with the colour the engine's render widget clears its first frame
// with: what the window shows before the engine has drawn the page.
class FirstFrameRecorder : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ChildPolished && !seen_) {
      if (auto* render = qobject_cast<QQuickWidget*>(static_cast<QChildEvent*>(event)->child())) {
        seen_ = true;
        QPointer<QQuickWidget> target(render);
        auto once = std::make_shared<QMetaObject::Connection>();
        // Read as the frame is drawn (on this thread): the colour the frame was cleared with.
        *once = connect(render->quickWindow(), &QQuickWindow::afterRendering, this, [target, once] {
          QObject::disconnect(*once);
          if (target.isNull()) return;
          const QColor c = target->quickWindow()->color();
          write_json(QJsonObject{{"rgb", QJsonArray{c.red(), c.green(), c.blue()}}},
                     QStringLiteral("render-first-frame"));
        });
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool seen_ = false;
};

}  // namespace

void load_page_when_released(std::function<void()> load) {
  if (!folder() || std::getenv("MIRVEK_TEST_HOLD_PAGE") == nullptr) {
    load();
    return;
  }
  qApp->installEventFilter(new FirstFrameRecorder(qApp));
  auto* poll = new QTimer(qApp);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, load = std::move(load)] {
    if (!QFile::exists(path_in_folder(QStringLiteral("page.go")))) return;
    poll->stop();
    poll->deleteLater();
    load();
  });
  poll->start(100);
}

void record_page_menu(QMenu* menu) {
  if (!folder()) return;
  static int count = 0;
  const QString name = QStringLiteral("context-menu-%1").arg(++count);
  if (menu == nullptr) {
    write_json(QJsonObject{{"items", QJsonArray{}}}, name);
    return;
  }
  QPointer<QMenu> target(menu);
  QTimer::singleShot(kPaintSettleMs, menu, [target, name] {
    if (target.isNull()) return;
    write_picture(*target, name);
    QJsonArray items;
    for (QAction* action : target->actions()) {
      const QRect r = target->actionGeometry(action);
      items.append(QJsonObject{{"text", action->text()},
                               {"enabled", action->isEnabled()},
                               // Inside the menu's own window, where a test clicks it.
                               {"x", r.center().x()},
                               {"y", r.center().y()}});
    }
    write_json(QJsonObject{{"items", items}, {"window", QStringLiteral("0x%1").arg(target->winId(), 0, 16)}},
               name);
  });
}

}  // namespace mirvek::e2e::test_capture
