/*
 * Builds the fixed application description once: the main window's size, title and first page, the
 * icon from the compiled-in resources, the policy text and the development address. The asset
 * table is kept by pointer, so it must outlive the context.
 */
#include "shell/context.h"

#include "common/product.h"
#include "shell/csp.h"
#include "shell/origin.h"

namespace mirvek::shell {

namespace {

// The executable's own icon, compiled in as a resource; Qt chooses the largest image it holds.
QImage load_default_window_icon() {
  QImage icon(QStringLiteral(":/icons/128x128.png"));
  // A missing or unreadable resource gives a null image, which the context keeps as "no icon".
  if (icon.isNull()) return {};
  return icon.convertToFormat(QImage::Format_RGBA8888);
}

}  // namespace

ApplicationContext generate_context(const AssetTable& assets) {
  ApplicationContext ctx;
  ctx.main_window = WindowSettings{
      .label = QStringLiteral("main"),
      .title = QString::fromUtf8(kProductName.data(), static_cast<qsizetype>(kProductName.size())),
      .url = QString::fromLatin1(kAppStartUrl),
      .width = 1160,
      .height = 800,
      .min_width = 900,
      .min_height = 620,
      .center = true,
      .zoom_hotkeys = false,
  };
  ctx.default_window_icon = load_default_window_icon();
  // Only the address is stored; the table must stay alive as long as the context is used.
  ctx.assets = &assets;
  ctx.content_security_policy = kContentSecurityPolicy;
  ctx.dev_url = QString::fromLatin1(kDevUrl);
  return ctx;
}

}  // namespace mirvek::shell
