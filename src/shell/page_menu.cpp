/*
 * Replaces the web view's own right-click menu with one built here for each request. The engine's
 * last context-menu request decides whether the click is in an editable field or over selected
 * text, and only then is a menu of editing items made, each firing the page's matching web action.
 * Otherwise no menu shows and the hook is told with null.
 */
#include "shell/page_menu.h"

#include <QMenu>
#include <QWebEngineContextMenuRequest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <utility>

namespace mirvek::shell {

namespace {

struct EditItem {
  const char* text;
  QWebEnginePage::WebAction action;
  QWebEngineContextMenuRequest::EditFlag allowed;
  bool changes_text;  // offered only in an editable field
};

constexpr EditItem kEditItems[] = {
    {"Taglia", QWebEnginePage::Cut, QWebEngineContextMenuRequest::CanCut, true},
    {"Copia", QWebEnginePage::Copy, QWebEngineContextMenuRequest::CanCopy, false},
    {"Incolla", QWebEnginePage::Paste, QWebEngineContextMenuRequest::CanPaste, true},
    {"Seleziona tutto", QWebEnginePage::SelectAll, QWebEngineContextMenuRequest::CanSelectAll, false},
};

void show_page_menu(QWebEngineView* view, const QPoint& position, const PageMenuHook& hook) {
  const QWebEngineContextMenuRequest* request = view->lastContextMenuRequest();
  const bool editable = request != nullptr && request->isContentEditable();
  const bool selection = request != nullptr && !request->selectedText().isEmpty();
  // No menu then; the hook still hears of the request, with nullptr.
  if (!editable && !selection) {
    if (hook) hook(nullptr);
    return;
  }
  auto* menu = new QMenu(view);
  // Deleted when closed, so each right-click makes a fresh menu.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QWebEnginePage* page = view->page();
  for (const EditItem& item : kEditItems) {
    // Cut and paste are left out over a plain selection; copy and select all stay, enabled only
    // where the request's edit flags allow.
    if (item.changes_text && !editable) continue;
    QAction* action = menu->addAction(QString::fromUtf8(item.text));
    action->setEnabled(request->editFlags().testFlag(item.allowed));
    QObject::connect(action, &QAction::triggered, page,
                     [page, web_action = item.action] { page->triggerAction(web_action); });
  }
  menu->popup(view->mapToGlobal(position));
  if (hook) hook(menu);
}

}  // namespace

void install_page_menu(QWebEngineView* view, PageMenuHook hook) {
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(
      view, &QWidget::customContextMenuRequested, view,
      [view, hook = std::move(hook)](const QPoint& position) { show_page_menu(view, position, hook); });
}

}  // namespace mirvek::shell
