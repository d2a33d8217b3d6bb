#include <gtest/gtest.h>

#include <QCoreApplication>

// The bridge tests need an event loop for the replies that come back from the pool.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
