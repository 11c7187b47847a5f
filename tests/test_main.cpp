#include <gtest/gtest.h>

#include "platform/socket.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  pondix::platform::NetInit();
  return RUN_ALL_TESTS();
}
