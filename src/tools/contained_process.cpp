#include "tools/contained_process.h"

#include <cstdlib>
#include <utility>

#include "base/log/log.h"

namespace corvane::tools {

namespace {

constexpr std::string_view kLogTarget = "corvane_tools::contained_process";

// The launched child itself.
class LaunchedChild final : public ChildHandle {
 public:
  explicit LaunchedChild(platform::ContainedChild child) : child_(std::move(child)) {}

  int id() const override { return child_.id(); }
  Fd take_stdin() override { return child_.take_stdin(); }
  Fd take_stdout() override { return child_.take_stdout(); }
  Fd take_stderr() override { return child_.take_stderr(); }
  int report_fd() const override { return child_.report_fd(); }
  std::expected<void, std::error_code> terminate_tree() override { return child_.terminate_tree(); }
  std::expected<std::optional<platform::ChildExit>, std::error_code> check_exit() override {
    return child_.check_exit();
  }
  std::expected<platform::ChildExit, std::error_code> wait() override { return child_.wait(); }
  std::expected<platform::ChildExit, std::error_code> kill() override { return child_.kill(); }

 private:
  platform::ContainedChild child_;
};

}  // namespace

TerminateTreeOnDrop::TerminateTreeOnDrop(std::unique_ptr<ChildHandle> inner) : inner_(std::move(inner)) {}

TerminateTreeOnDrop::~TerminateTreeOnDrop() {
  if (!inner_) return;
  if (auto done = inner_->terminate_tree(); !done)
    log::warn(kLogTarget, "failed to terminate contained process tree on drop", {{"error", done.error().message()}});
}

std::unique_ptr<ChildHandle> TerminateTreeOnDrop::into_inner() && { return std::move(inner_); }

ChildHandle& TerminateTreeOnDrop::inner() const {
  if (!inner_) {
    log::error(kLogTarget, "contained child is present until into_inner", {});
    std::abort();
  }
  return *inner_;
}

int TerminateTreeOnDrop::id() const { return inner().id(); }
Fd TerminateTreeOnDrop::take_stdin() { return inner().take_stdin(); }
Fd TerminateTreeOnDrop::take_stdout() { return inner().take_stdout(); }
Fd TerminateTreeOnDrop::take_stderr() { return inner().take_stderr(); }
int TerminateTreeOnDrop::report_fd() const { return inner().report_fd(); }
std::expected<void, std::error_code> TerminateTreeOnDrop::terminate_tree() { return inner().terminate_tree(); }
std::expected<std::optional<platform::ChildExit>, std::error_code> TerminateTreeOnDrop::check_exit() {
  return inner().check_exit();
}
std::expected<platform::ChildExit, std::error_code> TerminateTreeOnDrop::wait() { return inner().wait(); }
std::expected<platform::ChildExit, std::error_code> TerminateTreeOnDrop::kill() { return inner().kill(); }

namespace contained_process {

std::expected<std::unique_ptr<ChildHandle>, platform::ProcessError> spawn_in_job(const platform::ChildSpec& spec) {
  auto child = platform::ContainedChild::spawn(spec);
  if (!child) return std::unexpected(std::move(child.error()));
  return std::make_unique<LaunchedChild>(std::move(*child));
}

std::unique_ptr<ChildHandle> contain(std::unique_ptr<ChildHandle> child) {
  return std::make_unique<TerminateTreeOnDrop>(std::move(child));
}

}  // namespace contained_process

}  // namespace corvane::tools
