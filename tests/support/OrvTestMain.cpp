/*
 * Runs a child role when the environment names one, otherwise the GoogleTest suite.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "OrvTestSupport.h"

int main(int argc, char** argv) {
  int code = 0;
  if (orvtest::RunChildRoleIfAsked(argc, argv, code)) return code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
