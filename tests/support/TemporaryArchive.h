#pragma once
// A test over an archive in a temporary directory: while it runs, the archive root points
// there and the viewer's interface state starts fresh; both are put back afterwards.
#include <gtest/gtest.h>

#include <string>

#include "archive/ArchiveLayout.h"
#include "tests/support/TemporaryDirectory.h"
#include "viewer/model/InterfaceState.h"

namespace testsupport {

class TemporaryArchiveTest : public ::testing::Test {
 protected:
  // A derived SetUp calls this first and returns when it failed (HasFatalFailure()).
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty()) << "no temporary directory";
    previousRoot_ = archive::ArchiveRoot();
    archive::SetArchiveRoot(dir.Path());
    viewer::ResetInterfaceState();
  }
  // A derived TearDown calls this last, once its channel is gone.
  void TearDown() override {
    viewer::ResetInterfaceState();
    archive::SetArchiveRoot(previousRoot_);
  }

  TemporaryDirectory dir;

 private:
  std::string previousRoot_;
};

}  // namespace testsupport
