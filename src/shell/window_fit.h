#pragma once
// Where the window "main" goes on a screen: at its specified size where that fits, else as large as
// the screen's available area allows, centred, and never outside that area (title bar included).
#include <QMargins>
#include <QRect>
#include <QSize>

namespace mirvek::shell {

struct WindowFit {
  QRect client;   // the window's inner area, in screen coordinates
  QSize minimum;  // the smallest size, lowered only where the area is smaller still
};

// `frame`: what the window system adds around the inner area (title bar, borders); zero when not
// yet known or when there is none.
WindowFit fit_window(QSize wanted, QSize minimum, QMargins frame, QRect available);

// Whether `client` with `frame` around it lies wholly inside `available`.
bool window_inside(QRect client, QMargins frame, QRect available);

}  // namespace mirvek::shell
