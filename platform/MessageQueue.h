#pragma once
// Hidden windows and their thread's message queue: the recorder's window stand-in. A window
// belongs to the thread that created it; messages posted to it from any thread are queued for
// that thread and dispatched, one at a time and in the order posted, to the window procedure
// of its class. Window class and title are kept as names.
//
// As with the windowing system this stands in for: CreateWindow sends WM_CREATE; WM_CLOSE goes
// to DefWindowProc, which destroys the window; DestroyWindow sends WM_DESTROY and discards the
// window's queued messages; PostQuitMessage makes GetMessage return 0 once the messages posted
// before it have been taken.
#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

using HWND = uintptr_t;  // 0 = no window
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

constexpr uint32_t WM_CREATE = 0x0001;
constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_TIMER = 0x0113;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_USER = 0x0400;
constexpr uint32_t WM_APP = 0x8000;

struct MSG {
  HWND hwnd = 0;
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

using WindowProc = LRESULT (*)(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam);

// False when a class of that name exists already or the arguments are empty.
[[nodiscard]] bool RegisterClass(const char* className, WindowProc windowProc);
[[nodiscard]] bool UnregisterClass(const char* className);

// A window of a registered class on the calling thread; WM_CREATE is sent before it returns.
// 0 when the class is unknown or the window procedure answers WM_CREATE with -1.
HWND CreateWindow(const char* className, const char* title);
// Sends WM_DESTROY and ends the window; only on the thread that owns it.
[[nodiscard]] bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
std::string GetWindowText(HWND hwnd);
std::string GetClassName(HWND hwnd);

// Any thread: queues the message for the window's thread. False when the window does not exist.
[[nodiscard]] bool PostMessage(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam);
// Queues WM_QUIT for the calling thread.
void PostQuitMessage(int exitCode);

// The calling thread's queue. GetMessage waits for the next message: 1 for a message, 0 for
// WM_QUIT (msg->wParam is the exit code). PeekMessage takes the first message that matches
// without waiting (hwnd 0: any window; filterMin = filterMax = 0: any message); WaitMessage
// waits until a message is queued or the time has passed (true when one is queued).
[[nodiscard]] int GetMessage(MSG* msg);
[[nodiscard]] bool PeekMessage(MSG* msg, HWND hwnd = 0, uint32_t filterMin = 0,
                               uint32_t filterMax = 0);
bool WaitMessage(std::chrono::milliseconds timeout);
LRESULT DispatchMessage(const MSG& msg);

// A timer of the window: WM_TIMER (wParam = the timer id) every interval, generated when the
// window's thread looks for a message and the interval has passed; never more than one waiting.
// Setting an existing id restarts it. Both only on the thread that owns the window.
[[nodiscard]] bool SetTimer(HWND hwnd, uintptr_t timerId, std::chrono::milliseconds interval);
[[nodiscard]] bool KillTimer(HWND hwnd, uintptr_t timerId);

// WM_CLOSE destroys the window; every other message gets 0.
LRESULT DefWindowProc(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam);

}  // namespace platform
