// The endpoint tests run the layer on their own thread: every wait of the
// kit runs its event loop, installed here once before any test.
#include <gtest/gtest.h>

#include "endpoint_support.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  test::run_layer_while_waiting();
  return RUN_ALL_TESTS();
}
