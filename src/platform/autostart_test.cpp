#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"

namespace pondix::platform {
namespace {

// A name of the test's own, so that a real start at login is never touched.
TEST(Autostart, AddReadAndRemove) {
  if (!AutostartSupported()) GTEST_SKIP() << "the service manager starts the program here";
  const std::string Name = "PondixTest" + std::to_string(TickMs());
  const std::string Command = "\"C:\\Program Files\\P\\pondix.exe\" --folder \"C:\\Users\\\xC3\xA9\"";
  std::string Error;
  ASSERT_TRUE(AddAutostart(Name, Command, Error)) << Error;
  EXPECT_EQ(AutostartCommand(Name), Command);
  ASSERT_TRUE(AddAutostart(Name, "pondix.exe", Error)) << Error;
  EXPECT_EQ(AutostartCommand(Name), "pondix.exe");
  ASSERT_TRUE(RemoveAutostart(Name, Error)) << Error;
  EXPECT_EQ(AutostartCommand(Name), "");
  EXPECT_TRUE(RemoveAutostart(Name, Error)) << "removing what is not there is no failure";
}

}  // namespace
}  // namespace pondix::platform
