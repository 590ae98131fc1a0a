// The page end-to-end scenarios' main; the harness itself has none, so the
// page benchmark links it too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// The program's update threads may outlive the test's objects; end as
// main() does, without static destructors.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(code);
}
