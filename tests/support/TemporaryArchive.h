#pragma once
// A test over an archive in a temporary directory: while it runs, the archive root points
// there; it is put back afterwards. (The viewer's interface state is each fixture's own.)
#include <gtest/gtest.h>

#include <string>

#include "archive/ArchiveLayout.h"
#include "tests/support/TemporaryDirectory.h"

namespace testsupport {

class TemporaryArchiveTest : public ::testing::Test {
 protected:
  // A derived SetUp calls this first and returns when it failed (HasFatalFailure()).
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty()) << "no temporary directory";
    previousRoot_ = archive::ArchiveRoot();
    archive::SetArchiveRoot(dir.Path());
  }
  // A derived TearDown calls this last, once its channel is gone.
  void TearDown() override {
    archive::SetArchiveRoot(previousRoot_);
  }

  TemporaryDirectory dir;

 private:
  std::string previousRoot_;
};

}  // namespace testsupport
