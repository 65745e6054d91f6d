// The capture device list as Velcap2 --list-devices prints it.
#include "platform/DeviceList.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceListTest, EachNameWithItsDescriptionLinesIndented) {
  // The newline inside the first description splits it into two output lines, and both get the
  // four-space indent. The last name gets no indented line beneath it.
  const std::vector<platform::CaptureDeviceHint> hints = {
      {"hw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC887-VD Analog\nDirect hardware device"},
      {"pipewire", "PipeWire Sound Server"},
      {"plughw:CARD=USB,DEV=0", ""},
  };
  EXPECT_EQ(platform::FormatCaptureDeviceHints(hints),
            "hw:CARD=PCH,DEV=0\n"
            "    HDA Intel PCH, ALC887-VD Analog\n"
            "    Direct hardware device\n"
            "pipewire\n"
            "    PipeWire Sound Server\n"
            "plughw:CARD=USB,DEV=0\n");
  // An empty list is valid input too, so a caller needs no check of its own first.
  EXPECT_EQ(platform::FormatCaptureDeviceHints({}), "");
}

}  // namespace
