#pragma once
// Desktop notifications through the freedesktop Notifications service on the session bus.
#include <string>

#include "platform/desktop/attention_toast.h"

namespace corvane::platform::desktop {

class DbusNotifications final : public NotificationService {
 public:
  // `bus_address` empty: the user's session bus; otherwise that bus (tests point it at a private one).
  explicit DbusNotifications(std::string app_name, std::string bus_address = {});

  // One Notify call (no actions, default expiry). Connects for each call, so a bus that restarts is
  // found again; errors name the step ("connect to the session bus: ...", "Notify: ...").
  std::expected<void, std::string> show(const std::string& title, const std::string& body) override;

 private:
  std::string app_name_;
  std::string bus_address_;
};

}  // namespace corvane::platform::desktop
