/*
 * Checks that an argument counts as the verbose switch by its first two bytes alone: '-' or '/',
 * then v or V, with whatever follows ignored.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

TEST(IsVerboseSwitch, ExactBytes) {
  const struct {
    const char* argument;
    bool accepted;
  } cases[] = {
      {"-v", true},   {"/v", true},    {"-V", true},   {"/V", true},
      {"-vx", true},  {"/Verbose", true}, {"-v-v", true},
      {"-", false},   {"/", false},    {"", false},    {"v", false},
      {"V", false},   {"--v", false},  {"-x", false},  {"\\v", false},
      {"+v", false},  {"-\xC5\xA1", false}, {" -v", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(IsVerboseSwitch(c.argument), c.accepted);
  }
}
