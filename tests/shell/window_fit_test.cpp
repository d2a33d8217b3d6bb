#include "shell/window_fit.h"

#include <gtest/gtest.h>

namespace mirvek::shell {
namespace {

const QSize kWanted(1160, 800);
const QSize kMinimum(900, 620);
const QMargins kTitleBar(1, 29, 1, 1);  // a typical frame: borders and a title bar

struct Case {
  const char* what;
  QRect available;
  QMargins frame;
  QRect client;
  QSize minimum;
};

TEST(WindowFit, SpecifiedSizeWhereItFitsElseTheAvailableAreaNeverOutsideIt) {
  const Case cases[] = {
      {"a large screen: the specified size, centred", QRect(0, 0, 1920, 1080), kTitleBar,
       QRect(379 + 1, 125 + 29, 1160, 800), kMinimum},
      {"1366x768 with a 32 px panel: the height fits the area under the title bar", QRect(0, 0, 1366, 736),
       kTitleBar, QRect(102 + 1, 29, 1160, 736 - 30), kMinimum},
      {"1280x720: height only", QRect(0, 0, 1280, 720), kTitleBar, QRect(59 + 1, 29, 1160, 690), kMinimum},
      {"1024x768: both, and the smallest width follows", QRect(0, 0, 1024, 768), kTitleBar,
       QRect(1, 29, 1022, 738), QSize(900, 620)},
      {"800x600: the smallest size shrinks with the area", QRect(0, 0, 800, 600), kTitleBar,
       QRect(1, 29, 798, 570), QSize(798, 570)},
      {"no frame known yet", QRect(0, 0, 1366, 768), QMargins(), QRect(103, 0, 1160, 768), kMinimum},
      {"an area not at the origin (a panel on the left, a second screen)", QRect(1920 + 60, 24, 1306, 744),
       kTitleBar, QRect(1980 + 72 + 1, 24 + 29, 1160, 714), kMinimum},
  };
  for (const Case& c : cases) {
    const WindowFit fit = fit_window(kWanted, kMinimum, c.frame, c.available);
    EXPECT_EQ(fit.client, c.client) << c.what;
    EXPECT_EQ(fit.minimum, c.minimum) << c.what;
    EXPECT_TRUE(window_inside(fit.client, c.frame, c.available)) << c.what;
  }
}

TEST(WindowFit, InsideCountsTheFrame) {
  const QRect area(0, 0, 1366, 768);
  EXPECT_TRUE(window_inside(QRect(103, 29, 1160, 738), kTitleBar, area));
  EXPECT_FALSE(window_inside(QRect(103, 28, 1160, 738), kTitleBar, area)) << "title bar above the top";
  EXPECT_FALSE(window_inside(QRect(103, 29, 1160, 800), kTitleBar, area)) << "bottom below the screen";
}

}  // namespace
}  // namespace mirvek::shell
