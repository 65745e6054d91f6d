/*
 * Drives a window message queue with Win32-style calls: register a class, create a window, post,
 * fetch and dispatch. The window procedure logs each message in a shared list, which shows both
 * the order and which messages bypass the queue. Destroying a window of the recording class posts
 * a quit message, so a test must consume it before the next one starts.
 */
#include "platform/MessageQueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace platform;

// Filled by RecordingProc and emptied before each test, since it is shared by the whole file.
std::vector<uint32_t> seen;

LRESULT RecordingProc(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam) {
  seen.push_back(message);
  // The exit code 7 comes back as wParam of WM_QUIT.
  if (message == WM_DESTROY) PostQuitMessage(7);
  return DefWindowProc(hwnd, message, wParam, lParam);
}

LRESULT RefusingProc(HWND, uint32_t message, WPARAM, LPARAM) {
  // A result of -1 for WM_CREATE makes CreateWindow give up and return 0.
  return message == WM_CREATE ? -1 : 0;
}

class MessageQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so registration runs once per process; a second attempt under the same name would
    // fail.
    static bool registered = RegisterClass("QueueTestClass", RecordingProc) &&
                             RegisterClass("RefusingClass", RefusingProc);
    ASSERT_TRUE(registered);
    seen.clear();
  }
};

TEST_F(MessageQueueTest, CloseDestroysThenQuitEndsTheLoopAfterEarlierMessages) {
  const HWND window = CreateWindow("QueueTestClass", "Velmora 2 Recorder");
  ASSERT_NE(window, 0u);
  EXPECT_EQ(GetWindowText(window), "Velmora 2 Recorder");
  EXPECT_EQ(GetClassName(window), "QueueTestClass");
  // WM_CREATE is delivered inside CreateWindow, before any message loop runs.
  ASSERT_EQ(seen, std::vector<uint32_t>{WM_CREATE});

  // Posted from other threads, in a known order.
  std::thread poster([window] {
    EXPECT_TRUE(PostMessage(window, WM_USER + 1, 0, 0));
    EXPECT_TRUE(PostMessage(window, WM_USER + 2, 0, 0));
    EXPECT_TRUE(PostMessage(window, WM_CLOSE, 0, 0));
  });
  // Once joined, all three messages are queued in a known order before the loop starts.
  poster.join();
  MSG msg;
  int loops = 0;
  while (GetMessage(&msg) > 0) {
    DispatchMessage(msg);
    ++loops;
  }
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
  // Two user messages and WM_CLOSE. WM_DESTROY reaches the procedure directly while WM_CLOSE is
  // handled, and the quit ends the loop without being counted.
  EXPECT_EQ(loops, 3);
  EXPECT_EQ(seen, (std::vector<uint32_t>{WM_CREATE, WM_USER + 1, WM_USER + 2, WM_CLOSE,
                                         WM_DESTROY}));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(PostMessage(window, WM_USER, 0, 0)) << "posting to a gone window fails";
}

TEST_F(MessageQueueTest, DestroyDiscardsTheWindowsQueuedMessages) {
  const HWND a = CreateWindow("QueueTestClass", "a");
  const HWND b = CreateWindow("QueueTestClass", "b");
  ASSERT_TRUE(PostMessage(a, WM_USER + 1, 0, 0));
  ASSERT_TRUE(PostMessage(b, WM_USER + 2, 0, 0));
  ASSERT_TRUE(PostMessage(a, WM_USER + 3, 0, 0));
  MSG msg;
  // The filter passes over two older messages, one of them for the same window.
  ASSERT_TRUE(PeekMessage(&msg, a, WM_USER + 3, WM_USER + 3)) << "filtered peek";
  EXPECT_EQ(msg.message, WM_USER + 3);
  seen.clear();
  EXPECT_TRUE(DestroyWindow(a));
  // The first message for a is gone, so b's comes next.
  ASSERT_TRUE(PeekMessage(&msg));
  EXPECT_EQ(msg.hwnd, b);
  EXPECT_EQ(msg.message, WM_USER + 2);
  ASSERT_TRUE(PeekMessage(&msg)) << "the quit posted by a's WM_DESTROY";
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_FALSE(PeekMessage(&msg));
  EXPECT_TRUE(DestroyWindow(b));
  (void)PeekMessage(&msg);  // takes b's quit, so that none is left for the next test
}

TEST_F(MessageQueueTest, CreationRefusedAndUnknownClass) {
  EXPECT_EQ(CreateWindow("RefusingClass", "x"), 0u);
  EXPECT_EQ(CreateWindow("NoSuchClass", "x"), 0u);
  EXPECT_FALSE(RegisterClass("QueueTestClass", RecordingProc)) << "a class exists once";
}

TEST_F(MessageQueueTest, TimerTicksWhileTheQueueIsIdle) {
  const HWND window = CreateWindow("QueueTestClass", "timer");
  ASSERT_TRUE(SetTimer(window, 42, std::chrono::milliseconds(20)));
  MSG msg;
  // Nothing was posted, so the call waits until the timer is due.
  ASSERT_EQ(GetMessage(&msg), 1);
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.wParam, 42u);
  EXPECT_TRUE(KillTimer(window, 42));
  // 60 ms is three periods, time enough for a live timer to show itself.
  EXPECT_FALSE(WaitMessage(std::chrono::milliseconds(60))) << "a killed timer stays quiet";
  EXPECT_TRUE(DestroyWindow(window));
  (void)PeekMessage(&msg);  // takes the window's quit, so that none is left for the next test
}

}  // namespace
