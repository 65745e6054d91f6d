/*
 * A process-wide registry maps window handles to records, and each record shares the message queue
 * of the thread that created the window. PostMessage finds that queue through the registry and
 * wakes its thread, which takes messages with GetMessage or PeekMessage and hands them to
 * DispatchMessage to reach the window procedure. Where both mutexes are held, the registry's is
 * taken first and the queue's second; new code has to keep that order. Window procedures are
 * called with neither held, because they may call back into these functions and the mutexes are
 * not recursive.
 */
#include "platform/MessageQueue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Ticks are not stored as messages: TakeLocked builds a WM_TIMER when it finds due in the past, so
// a slow thread gathers no backlog.
struct Timer {
  HWND hwnd;
  uintptr_t id;
  std::chrono::milliseconds interval;
  Clock::time_point due;
};

// The quit request is a flag beside the messages, not an entry among them. It can therefore be
// held back until no message matches, and a second request before delivery just overwrites the
// exit code.
struct ThreadQueue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<MSG> messages;
  bool quitPosted = false;
  int quitCode = 0;
  std::vector<Timer> timers;  // touched only by the owning thread, under mutex all the same
};

// The record shares ownership of the queue with its thread, so a message posted after that thread
// has ended still reaches live memory.
struct WindowRecord {
  std::string className;
  std::string title;
  WindowProc proc = nullptr;
  std::shared_ptr<ThreadQueue> queue;
  std::thread::id owner;
  bool destroying = false;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, WindowProc> classes;
  std::unordered_map<HWND, WindowRecord> windows;
  HWND nextHandle = 0x10000;  // handles are never reused, so a stale one finds nothing
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives to the end, past static destructors
  return *registry;
}

std::shared_ptr<ThreadQueue>& CurrentQueuePointer() {
  thread_local std::shared_ptr<ThreadQueue> queue;
  if (!queue) queue = std::make_shared<ThreadQueue>();
  return queue;
}

ThreadQueue& CurrentQueue() { return *CurrentQueuePointer(); }

// The bounds are inclusive: 0x0400 to 0x0400 takes WM_USER alone.
bool Matches(const MSG& msg, HWND hwnd, uint32_t filterMin, uint32_t filterMax) {
  if (hwnd != 0 && msg.hwnd != hwnd) return false;
  if (filterMin == 0 && filterMax == 0) return true;
  return msg.message >= filterMin && msg.message <= filterMax;
}

// Takes the first matching message, else WM_QUIT when posted and wanted, else a due timer.
// Called with the queue locked. Returns 1 for a message, 0 for WM_QUIT, -1 for nothing.
int TakeLocked(ThreadQueue& queue, MSG* msg, HWND hwnd, uint32_t filterMin, uint32_t filterMax) {
  for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
    if (Matches(*it, hwnd, filterMin, filterMax)) {
      *msg = *it;
      queue.messages.erase(it);
      return 1;
    }
  }
  MSG quit{0, WM_QUIT, 0, 0};
  // WM_QUIT belongs to no window, so a call that filters by window leaves it pending. Clearing the
  // flag delivers it once per request.
  if (queue.quitPosted && hwnd == 0 && Matches(quit, 0, filterMin, filterMax)) {
    queue.quitPosted = false;
    quit.wParam = static_cast<WPARAM>(queue.quitCode);
    *msg = quit;
    return 0;
  }
  const auto now = Clock::now();
  for (Timer& timer : queue.timers) {
    MSG tick{timer.hwnd, WM_TIMER, timer.id, 0};
    if (timer.due <= now && Matches(tick, hwnd, filterMin, filterMax)) {
      // Counted from now, not from the old due time, so missed ticks merge into one. With an
      // interval of 100 ms and a tick due at 1000, a look at 1350 yields one WM_TIMER and the next
      // is due at 1450.
      timer.due = now + timer.interval;
      *msg = tick;
      return 1;
    }
  }
  return -1;
}

std::shared_ptr<ThreadQueue> QueueOf(HWND hwnd) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.windows.find(hwnd);
  if (it == registry.windows.end()) return nullptr;
  return it->second.queue;
}

WindowProc ProcOf(HWND hwnd) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.windows.find(hwnd);
  return it == registry.windows.end() ? nullptr : it->second.proc;
}

bool OwnedByCallingThread(HWND hwnd) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.windows.find(hwnd);
  return it != registry.windows.end() && it->second.owner == std::this_thread::get_id();
}

}  // namespace

bool RegisterClass(const char* className, WindowProc windowProc) {
  if (className == nullptr || *className == '\0' || windowProc == nullptr) return false;
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  // emplace leaves an existing entry alone, so a duplicate name gives false and the first
  // procedure stays.
  return registry.classes.emplace(className, windowProc).second;
}

bool UnregisterClass(const char* className) {
  if (className == nullptr) return false;
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  for (const auto& [handle, window] : registry.windows) {
    if (window.className == className) return false;  // still in use, as on Windows
  }
  return registry.classes.erase(className) == 1;
}

HWND CreateWindow(const char* className, const char* title) {
  if (className == nullptr) return 0;
  Registry& registry = TheRegistry();
  HWND hwnd = 0;
  WindowProc proc = nullptr;
  {
    std::lock_guard lock(registry.mutex);
    auto cls = registry.classes.find(className);
    if (cls == registry.classes.end()) return 0;
    proc = cls->second;
    hwnd = registry.nextHandle++;
    WindowRecord record;
    record.className = className;
    record.title = title ? title : "";
    record.proc = proc;
    record.queue = CurrentQueuePointer();
    record.owner = std::this_thread::get_id();
    registry.windows.emplace(hwnd, std::move(record));
  }
  // Sent after the lock is released and the record is stored, so the procedure can already use its
  // handle, for instance to set a timer.
  if (proc(hwnd, WM_CREATE, 0, 0) == -1) {
    (void)DestroyWindow(hwnd);  // on this thread, just made: it cannot fail
    return 0;
  }
  return hwnd;
}

bool DestroyWindow(HWND hwnd) {
  Registry& registry = TheRegistry();
  WindowProc proc = nullptr;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.windows.find(hwnd);
    if (it == registry.windows.end() || it->second.owner != std::this_thread::get_id()) {
      return false;
    }
    if (it->second.destroying) return true;  // destroyed again from its own WM_DESTROY
    it->second.destroying = true;
    proc = it->second.proc;
  }
  // The record is still registered here, so the procedure can read the window's title or class
  // while it handles WM_DESTROY.
  proc(hwnd, WM_DESTROY, 0, 0);
  std::shared_ptr<ThreadQueue> queue;
  {
    std::lock_guard lock(registry.mutex);
    // Looked up again, because windows created meanwhile may have rehashed the map and invalidated
    // the earlier iterator.
    auto it = registry.windows.find(hwnd);
    queue = it->second.queue;
    registry.windows.erase(it);
  }
  // The sweep has to follow the erase: from then on PostMessage refuses the handle, so nothing can
  // be queued behind the sweep.
  std::lock_guard lock(queue->mutex);
  std::erase_if(queue->messages, [hwnd](const MSG& m) { return m.hwnd == hwnd; });
  std::erase_if(queue->timers, [hwnd](const Timer& t) { return t.hwnd == hwnd; });
  return true;
}

bool IsWindow(HWND hwnd) { return QueueOf(hwnd) != nullptr; }

std::string GetWindowText(HWND hwnd) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.windows.find(hwnd);
  return it == registry.windows.end() ? std::string() : it->second.title;
}

std::string GetClassName(HWND hwnd) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.windows.find(hwnd);
  return it == registry.windows.end() ? std::string() : it->second.className;
}

bool PostMessage(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam) {
  // The registry lock is held while queueing, so that a message is never queued for a window
  // after DestroyWindow has swept its queue.
  Registry& registry = TheRegistry();
  std::lock_guard registryLock(registry.mutex);
  auto it = registry.windows.find(hwnd);
  if (it == registry.windows.end()) return false;
  ThreadQueue& queue = *it->second.queue;
  {
    std::lock_guard lock(queue.mutex);
    queue.messages.push_back(MSG{hwnd, message, wParam, lParam});
  }
  queue.arrived.notify_all();
  return true;
}

void PostQuitMessage(int exitCode) {
  ThreadQueue& queue = CurrentQueue();
  {
    std::lock_guard lock(queue.mutex);
    queue.quitPosted = true;
    queue.quitCode = exitCode;
  }
  queue.arrived.notify_all();
}

// Each pass tries to take something under the lock and sleeps only when nothing is there. The wait
// gives up the mutex while it sleeps, which lets other threads post.
int GetMessage(MSG* msg) {
  ThreadQueue& queue = CurrentQueue();
  std::unique_lock lock(queue.mutex);
  for (;;) {
    const int taken = TakeLocked(queue, msg, 0, 0, 0);
    if (taken >= 0) return taken;
    if (queue.timers.empty()) {
      queue.arrived.wait(lock);
    } else {
      auto next = queue.timers.front().due;
      // Sleeps no longer than to the earliest due time; the next pass then finds that timer due
      // and turns it into a message.
      for (const Timer& t : queue.timers) next = std::min(next, t.due);
      queue.arrived.wait_until(lock, next);
    }
  }
}

bool PeekMessage(MSG* msg, HWND hwnd, uint32_t filterMin, uint32_t filterMax) {
  ThreadQueue& queue = CurrentQueue();
  std::lock_guard lock(queue.mutex);
  return TakeLocked(queue, msg, hwnd, filterMin, filterMax) >= 0;
}

// Takes nothing from the queue. A due timer counts as ready as well, since the next unfiltered
// PeekMessage would return its tick.
bool WaitMessage(std::chrono::milliseconds timeout) {
  ThreadQueue& queue = CurrentQueue();
  std::unique_lock lock(queue.mutex);
  auto ready = [&queue] {
    if (!queue.messages.empty() || queue.quitPosted) return true;
    const auto now = Clock::now();
    for (const Timer& t : queue.timers) {
      if (t.due <= now) return true;
    }
    return false;
  };
  auto deadline = Clock::now() + timeout;
  while (!ready()) {
    auto wakeAt = deadline;
    for (const Timer& t : queue.timers) wakeAt = std::min(wakeAt, t.due);
    // A timeout before the deadline only means that a timer came due. With a timeout of 500 ms and
    // a timer due in 200, the wait ends at 200 and ready() answers true.
    if (queue.arrived.wait_until(lock, wakeAt) == std::cv_status::timeout &&
        Clock::now() >= deadline) {
      return ready();
    }
  }
  return true;
}

LRESULT DispatchMessage(const MSG& msg) {
  if (msg.hwnd == 0) return 0;  // a thread message has no window procedure
  WindowProc proc = ProcOf(msg.hwnd);
  // A window destroyed after its message was taken is no longer found, and the message is dropped
  // with 0.
  return proc ? proc(msg.hwnd, msg.message, msg.wParam, msg.lParam) : 0;
}

bool SetTimer(HWND hwnd, uintptr_t timerId, std::chrono::milliseconds interval) {
  // The ownership check also makes the calling thread's queue the window's queue, which the code
  // below relies on.
  if (!OwnedByCallingThread(hwnd) || interval.count() <= 0) return false;
  ThreadQueue& queue = CurrentQueue();
  std::lock_guard lock(queue.mutex);
  const auto due = Clock::now() + interval;
  for (Timer& t : queue.timers) {
    if (t.hwnd == hwnd && t.id == timerId) {
      t.interval = interval;
      t.due = due;
      return true;
    }
  }
  queue.timers.push_back(Timer{hwnd, timerId, interval, due});
  return true;
}

// Searches the calling thread's queue only, so a call from another thread finds no such timer and
// returns false.
bool KillTimer(HWND hwnd, uintptr_t timerId) {
  ThreadQueue& queue = CurrentQueue();
  std::lock_guard lock(queue.mutex);
  return std::erase_if(queue.timers, [&](const Timer& t) {
           return t.hwnd == hwnd && t.id == timerId;
         }) > 0;
}

LRESULT DefWindowProc(HWND hwnd, uint32_t message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) (void)DestroyWindow(hwnd);  // one already gone has nothing to close
  return 0;
}

}  // namespace platform
