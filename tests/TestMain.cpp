// Shared main of every test program: the unit state lives for the whole run.
#include <gtest/gtest.h>

#include "xml/Tes_XMLCfgUnits.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  tes::UnitsStartUp();
  int Result = RUN_ALL_TESTS();
  tes::UnitsShutDown();
  return Result;
}
