/*
 * Lets a test check the model's requests by value and choose when posted work runs. Most window
 * calls append to public vectors, some as small comparable structs, and a test compares a whole
 * vector, so order and number of calls count too. Closures wait in a mutex-guarded queue and run
 * only inside Pump; calls the tests don't look at do nothing or give a fixed answer. To see the
 * result of background loading, wait with WaitForPeakLoaders first and Pump afterwards, because
 * the wait itself runs no closures.
 */
#pragma once
// A ViewerHost without windows: it records what the model asks of the windows, and keeps the
// closures posted from any thread until the test pumps them on its own thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "viewer/model/ViewerHost.h"
#include "viewer/timeline/PeakCache.h"

namespace testsupport {

// The caption is copied into a string, so the defaulted comparison is by text and not by pointer.
struct ButtonCall {
  viewer::ButtonClass cls;
  std::string caption;
  int id, x, y, width, height;
  bool operator==(const ButtonCall&) const = default;
};
struct ColumnsCall {
  viewer::Wnd window;
  int left, right;
  bool erase;
  bool operator==(const ColumnsCall&) const = default;
};
struct InvalidateCall {
  viewer::Wnd window;
  bool erase;
  bool operator==(const InvalidateCall&) const = default;
};
struct CursorCall {
  viewer::Wnd cursor;
  int x;
  bool repaint;
  bool operator==(const CursorCall&) const = default;
};
// Starts and stops share one list, so a test sees their order: {555, 1000} then {555, -1} is a
// timer started and later stopped.
struct TimerCall {
  int id, periodMs;  // periodMs -1 for a stop
  bool operator==(const TimerCall&) const = default;
};

// The lock covers the closure queue alone. The call lists and the disabled set are touched without
// it, so every method but Post and PostedCount belongs on the test's thread.
class FakeHost : public viewer::ViewerHost {
 public:
  void Post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> guard(lock_);
    posted_.push_back(std::move(fn));
  }
  size_t PostedCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return posted_.size();
  }
  // Runs the posted closures in the order they came, as the GUI thread's message loop would,
  // those posted meanwhile too, up to `most` of them.
  size_t Pump(size_t most = SIZE_MAX) {
    size_t ran = 0;
    while (ran < most) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (posted_.empty()) return ran;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      // Run outside the lock: a closure may call Post itself, which would deadlock on this
      // non-recursive mutex if it were still held.
      fn();
      ++ran;
    }
    return ran;
  }

  bool CreateButton(viewer::ButtonClass cls, const char* caption, int id, int x, int y, int w,
                    int h) override {
    buttons.push_back({cls, caption, id, x, y, w, h});
    return true;
  }
  void DestroyButton(int id) override { destroyed.push_back(id); }
  void EnableControl(int id, bool enable) override {
    // Only disabled ids are stored, so a control that was never mentioned counts as enabled.
    if (enable)
      disabled_.erase(id);
    else
      disabled_.insert(id);
    enables.push_back({id, enable});
  }
  bool IsControlEnabled(int id) const override { return !disabled_.count(id); }
  void InvalidateControl(int) override {}
  void SendButtonClick(int id) override { clicks.push_back(id); }
  void PostButtonClick(int id) override { postedClicks.push_back(id); }
  void Invalidate(viewer::Wnd w, bool erase) override { invalidations.push_back({w, erase}); }
  void InvalidateColumns(viewer::Wnd w, int l, int r, bool erase) override {
    columns.push_back({w, l, r, erase});
  }
  void RefreshTexts() override { ++textRefreshes; }
  void MoveCursor(viewer::Wnd c, int x, bool repaint) override { cursors.push_back({c, x, repaint}); }
  void ShowWindow(viewer::Wnd, bool) override {}
  bool IsWindowVisible(viewer::Wnd) const override { return false; }
  void ScrollHorizontally(viewer::Wnd, int) override {}
  int WindowHeight(viewer::Wnd) const override { return 216; }
  void StartTimer(int id, int periodMs) override { timers.push_back({id, periodMs}); }
  void StopTimer(int id) override { timers.push_back({id, -1}); }
  void CaptureMouse(viewer::Wnd) override {}
  void ReleaseMouse() override {}
  void SetPointerShape(viewer::PointerShape) override {}
  void ShowMessage(const std::string&, const std::string&, viewer::MessageIcon, bool) override {}

  // Forgets the calls seen so far between the cases of a loop. Buttons made or destroyed, timers,
  // waiting closures and the disabled state stay.
  void ClearCalls() {
    invalidations.clear();
    textRefreshes = 0;
    columns.clear();
    cursors.clear();
    clicks.clear();
    postedClicks.clear();
    enables.clear();
  }

  std::vector<ButtonCall> buttons;
  std::vector<int> destroyed;
  std::vector<std::pair<int, bool>> enables;
  std::vector<int> clicks;
  std::vector<int> postedClicks;
  std::vector<InvalidateCall> invalidations;
  int textRefreshes = 0;  // RefreshTexts calls
  std::vector<ColumnsCall> columns;
  std::vector<CursorCall> cursors;
  std::vector<TimerCall> timers;

 private:
  mutable std::mutex lock_;
  std::deque<std::function<void()>> posted_;
  std::set<int> disabled_;
};

// Waits until no loader of the book's cache runs (a few seconds at most); false on a timeout.
inline bool WaitForPeakLoaders(const viewer::PeakLoaderBook& book) {
  // 5000 sleeps of at least a millisecond each, so a timeout takes five seconds or somewhat more.
  for (int i = 0; i < 5000; ++i) {
    if (book.runningLoaders.load() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}
inline bool WaitForPeakLoaders(const viewer::PeakCache& cache) {
  return WaitForPeakLoaders(*cache.Book());
}

}  // namespace testsupport
