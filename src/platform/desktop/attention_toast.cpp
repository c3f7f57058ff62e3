#include "platform/desktop/attention_toast.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "base/log/log.h"

namespace corvane::platform::desktop {

namespace {

// Shared with the main-loop reply and the clock's time-out call, either of which may outlive the wait.
struct FocusWait {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool timed_out = false;
  std::optional<bool> focused;
};

// True only when the window exists and said it has the focus within the wait.
bool main_window_focused(DesktopApp& app, const std::shared_ptr<Clock>& clock) {
  auto wait = std::make_shared<FocusWait>();
  auto* manual = dynamic_cast<ManualClock*>(clock.get());
  std::uint64_t call = 0;
  if (manual) {
    call = manual->call_at(manual->now_steady() + std::chrono::milliseconds(kFocusWaitMillis), [wait] {
      std::lock_guard lock(wait->mu);
      wait->timed_out = true;
      wait->cv.notify_all();
    });
  }
  app.ask_window_focus("main", [wait](std::optional<bool> focused) {
    std::lock_guard lock(wait->mu);
    wait->answered = true;
    wait->focused = focused;
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  auto done = [&] { return wait->answered || wait->timed_out; };
  if (manual) {
    wait->cv.wait(lock, done);
  } else {
    wait->cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(kFocusWaitMillis), done);
  }
  bool focused = wait->answered && wait->focused.value_or(false);
  lock.unlock();
  if (manual) manual->cancel_call(call);
  return focused;
}

}  // namespace

void raise_attention_toast(ToastRequest request, const std::shared_ptr<Clock>& clock) {
  if (!request.app) return;
  if (main_window_focused(*request.app, clock)) return;
  auto shown = request.app->notifications().show(request.title, request.body);
  if (!shown) log::warn("corvane_app", "desktop attention toast failed", {{"error", shown.error()}});
}

AttentionNotifier::AttentionNotifier(std::shared_ptr<DesktopApp> app, PostBlocking post_blocking,
                                     std::shared_ptr<Clock> clock)
    : app_(std::move(app)), post_blocking_(std::move(post_blocking)), clock_(std::move(clock)) {}

void AttentionNotifier::operator()(std::string title, std::string body) const {
  post_blocking_([app = app_, clock = clock_, title = std::move(title), body = std::move(body)]() mutable {
    raise_attention_toast(ToastRequest{std::move(app), std::move(title), std::move(body)}, clock);
  });
}

}  // namespace corvane::platform::desktop
