#pragma once
// The desktop attention toast: when something needs the user and the window "main" is not in front, a
// desktop notification with a title and a body. The notifier only hands the work to the blocking pool,
// so the live feed that calls it never waits for the window or the notification service.
//
//   AttentionNotifier notify(app, [ex](auto job) { async::post_blocking(ex, std::move(job)); });
//   notify("Needs your ruling", "Leader 2 waits on an escalation");   // returns at once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {
class Clock;
}

namespace corvane::platform::desktop {

// Shows desktop notifications. Thread-safe; show() may block (it talks to the session bus).
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Shows one notification; an error is one line saying what failed.
  virtual std::expected<void, std::string> show(const std::string& title, const std::string& body) = 0;
};

// What the toast needs of the running application. Thread-safe.
class DesktopApp {
 public:
  virtual ~DesktopApp() = default;
  // Asks, on the main loop, whether the window labelled `label` has the input focus. `reply` is called
  // at most once, from the main loop: true or false, or nullopt when no such window exists. A stuck
  // main loop never calls it.
  virtual void ask_window_focus(std::string_view label, std::function<void(std::optional<bool>)> reply) = 0;
  // Registered before the first toast and alive as long as the application.
  virtual NotificationService& notifications() = 0;
};

struct ToastRequest {
  std::shared_ptr<DesktopApp> app;
  std::string title;
  std::string body;
};

// How long the toast waits for the window's focus answer before showing anyway.
inline constexpr int kFocusWaitMillis = 1000;

// Blocking: asks whether "main" has the focus (waiting at most kFocusWaitMillis on `clock`); when it
// has, returns without a toast; otherwise shows the notification. A failure to show is logged at warn
// level, target corvane_app, "desktop attention toast failed" with the field `error`; the caller learns
// nothing.
void raise_attention_toast(ToastRequest request, const std::shared_ptr<Clock>& clock);

// The callable installed into the live hub. Copies share nothing mutable; every call runs its own job.
class AttentionNotifier {
 public:
  using PostBlocking = std::function<void(std::move_only_function<void()>)>;

  AttentionNotifier(std::shared_ptr<DesktopApp> app, PostBlocking post_blocking, std::shared_ptr<Clock> clock);

  // Hands one toast to the blocking pool and returns at once; cannot fail.
  void operator()(std::string title, std::string body) const;

 private:
  std::shared_ptr<DesktopApp> app_;
  PostBlocking post_blocking_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace corvane::platform::desktop
