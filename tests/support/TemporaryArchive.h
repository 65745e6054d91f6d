#pragma once
// A test over an archive in a temporary directory, whose root the test hands to what it makes
// (dir.Path()). (The viewer's interface state is each fixture's own.)
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TemporaryDirectory.h"

namespace testsupport {

class TemporaryArchiveTest : public ::testing::Test {
 protected:
  // A derived SetUp calls this first and returns when it failed (HasFatalFailure()).
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty()) << "no temporary directory";
  }
  // A derived TearDown calls this last, once its channel is gone.
  void TearDown() override {}

  TemporaryDirectory dir;
};

}  // namespace testsupport
