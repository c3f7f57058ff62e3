// The attention toast against a private D-Bus session with a Notifications stub: the focus rule, the
// one Notify call, the warning when no bus answers, and the 1 s focus wait on the manual clock.
#include "platform/desktop/attention_toast.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/async/runtime.h"
#include "base/clock.h"
#include "base/log/log.h"
#include "platform/desktop/dbus_notifications.h"

namespace corvane::platform::desktop {
namespace {

struct Notified {
  std::string app, title, body;
  bool operator==(const Notified&) const = default;
};

// A dbus-daemon of our own plus a Notifications service on it, served from a thread of its own.
class NotificationsBus {
 public:
  NotificationsBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(out[0]);
      ::setpgid(0, 0);
      std::string print = "--print-address=" + std::to_string(out[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", print.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[512];
    for (ssize_t n; address_.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;) {
      address_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (auto nl = address_.find('\n'); nl != std::string::npos) address_.resize(nl);
    if (address_.empty()) return;
    server_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return owned_ || failed_; });
  }

  ~NotificationsBus() {
    if (loop_) {
      g_main_loop_quit(loop_);
      server_.join();
    }
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return owned_; }
  const std::string& address() const { return address_; }
  std::vector<Notified> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    static const char* xml =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>";
    GDBusNodeInfo* info = bus ? g_dbus_node_info_new_for_xml(xml, nullptr) : nullptr;
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto* me = static_cast<NotificationsBus*>(self);
          const gchar *app, *icon, *title, *body;
          guint32 replaces;
          g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &title, &body, nullptr, nullptr,
                        nullptr);
          {
            std::lock_guard lock(me->mu_);
            me->calls_.push_back({app, title, body});
          }
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        },
        nullptr, nullptr, {}};
    if (info) {
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
    }
    GVariant* owned = bus ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "RequestName",
                                                        g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                        &error)
                          : nullptr;
    loop_ = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard lock(mu_);
      owned_ = owned != nullptr;
      failed_ = !owned_;
      cv_.notify_all();
    }
    if (owned) {
      g_variant_unref(owned);
      g_main_loop_run(loop_);
    }
    if (error) g_error_free(error);
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  pid_t pid_ = -1;
  std::string address_;
  std::thread server_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool owned_ = false;
  bool failed_ = false;
  std::vector<Notified> calls_;
};

enum class Focus { Focused, Unfocused, NoWindow, Withheld };

// The application as the toast sees it: a window whose focus answer the test chooses.
class FakeApp final : public DesktopApp {
 public:
  FakeApp(Focus focus, std::shared_ptr<NotificationService> n) : focus_(focus), notifications_(std::move(n)) {}

  void ask_window_focus(std::string_view label, std::function<void(std::optional<bool>)> reply) override {
    {
      std::lock_guard lock(mu_);
      asked_label_ = label;
      ++asked_;
      if (focus_ == Focus::Withheld) withheld_ = std::move(reply);
      cv_.notify_all();
    }
    if (focus_ == Focus::Focused) reply(true);
    if (focus_ == Focus::Unfocused) reply(false);
    if (focus_ == Focus::NoWindow) reply(std::nullopt);
  }
  NotificationService& notifications() override { return *notifications_; }

  void wait_asked(int times) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return asked_ >= times; });
  }
  std::string asked_label() {
    std::lock_guard lock(mu_);
    return asked_label_;
  }
  // A reply that comes after the wait gave up must do no harm.
  void answer_late(bool focused) {
    std::function<void(std::optional<bool>)> r;
    {
      std::lock_guard lock(mu_);
      r = std::move(withheld_);
    }
    if (r) r(focused);
  }

 private:
  Focus focus_;
  std::shared_ptr<NotificationService> notifications_;
  std::mutex mu_;
  std::condition_variable cv_;
  int asked_ = 0;
  std::string asked_label_;
  std::function<void(std::optional<bool>)> withheld_;
};

class AttentionToast : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.ready()) {
      if (std::getenv("CI")) FAIL() << "no private dbus-daemon could be started";
      GTEST_SKIP() << "dbus-daemon is not available";
    }
  }
  std::shared_ptr<NotificationService> service() {
    return std::make_shared<DbusNotifications>("Brisklode", bus_.address());
  }
  NotificationsBus bus_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(AttentionToast, TheFocusRule) {
  struct Case {
    Focus focus;
    std::size_t notifications;
  };
  const Case cases[] = {{Focus::Focused, 0}, {Focus::Unfocused, 1}, {Focus::NoWindow, 1}};
  std::size_t before = 0;
  for (const auto& tc : cases) {
    log::Capture capture;
    auto app = std::make_shared<FakeApp>(tc.focus, service());
    raise_attention_toast({app, "Needs your ruling", "Leader 2 waits on an escalation"}, clock_);
    auto calls = bus_.calls();
    ASSERT_EQ(calls.size() - before, tc.notifications) << static_cast<int>(tc.focus);
    if (tc.notifications) {
      EXPECT_EQ(calls.back(), (Notified{"Brisklode", "Needs your ruling", "Leader 2 waits on an escalation"}));
    }
    before = calls.size();
    EXPECT_EQ(app->asked_label(), "main");
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST_F(AttentionToast, AWithheldFocusAnswerShowsTheToastOnceTheSecondIsOver) {
  auto app = std::make_shared<FakeApp>(Focus::Withheld, service());
  std::atomic<bool> done{false};
  std::thread toast([&] {
    raise_attention_toast({app, "Question", "Oru asked you a question"}, clock_);
    done = true;
  });
  app->wait_asked(1);
  clock_->advance(std::chrono::milliseconds(kFocusWaitMillis - 1));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(bus_.calls().empty());
  clock_->advance(std::chrono::milliseconds(1));
  toast.join();
  ASSERT_EQ(bus_.calls().size(), 1u);
  EXPECT_EQ(bus_.calls()[0].title, "Question");
  app->answer_late(true);
  EXPECT_EQ(bus_.calls().size(), 1u);
}

TEST_F(AttentionToast, NoBusGivesOneWarningPerToast) {
  log::Capture capture;
  auto gone = std::make_shared<DbusNotifications>("Brisklode", "unix:path=/nonexistent/brisklode-test-bus");
  auto app = std::make_shared<FakeApp>(Focus::Unfocused, gone);
  raise_attention_toast({app, "t", "b"}, clock_);
  raise_attention_toast({app, "t", "b"}, clock_);
  EXPECT_EQ(capture.count("corvane_app", "desktop attention toast failed"), 2u);
  auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].level, log::Level::warn);
  ASSERT_NE(records[0].field("error"), nullptr);
  EXPECT_NE(records[0].field("error")->find("connect to the session bus"), std::string::npos);
  EXPECT_TRUE(bus_.calls().empty());
}

TEST_F(AttentionToast, TheNotifierReturnsAtOnceAndRunsEachToastOnTheBlockingPool) {
  async::Runtime runtime;
  auto ex = runtime.executor();
  auto app = std::make_shared<FakeApp>(Focus::Withheld, service());
  AttentionNotifier notify(app, [ex](std::move_only_function<void()> job) { async::post_blocking(ex, std::move(job)); },
                           clock_);
  // Both calls return while their toasts still wait for the focus answer.
  notify("first", "one");
  notify("second", "two");
  app->wait_asked(2);
  EXPECT_TRUE(bus_.calls().empty());
  clock_->advance(std::chrono::milliseconds(kFocusWaitMillis));
  runtime.shutdown();  // joins the blocking pool: both toasts have finished
  auto calls = bus_.calls();
  ASSERT_EQ(calls.size(), 2u);
  std::set<std::string> titles{calls[0].title, calls[1].title};
  EXPECT_EQ(titles, (std::set<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace corvane::platform::desktop
