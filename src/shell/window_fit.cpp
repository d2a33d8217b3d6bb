#include "shell/window_fit.h"

#include <algorithm>

namespace mirvek::shell {

WindowFit fit_window(QSize wanted, QSize minimum, QMargins frame, QRect available) {
  const QSize room(std::max(1, available.width() - frame.left() - frame.right()),
                   std::max(1, available.height() - frame.top() - frame.bottom()));
  const QSize size = wanted.boundedTo(room);
  const QSize outer(size.width() + frame.left() + frame.right(),
                    size.height() + frame.top() + frame.bottom());
  // Centred in the area; when the area is odd-sized the spare pixel goes below and to the right.
  const int x = available.left() + std::max(0, (available.width() - outer.width()) / 2);
  const int y = available.top() + std::max(0, (available.height() - outer.height()) / 2);
  return {QRect(QPoint(x + frame.left(), y + frame.top()), size), minimum.boundedTo(size)};
}

bool window_inside(QRect client, QMargins frame, QRect available) {
  return available.contains(client.marginsAdded(frame));
}

}  // namespace mirvek::shell
