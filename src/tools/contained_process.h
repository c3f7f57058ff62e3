#pragma once
// Children of the shell tools, contained: every child runs under the platform's launcher in a tree of
// its own, so that ending it ends everything it started (a build's compilers, a dev server's workers,
// daemons that left the process group).
//
// A ChildHandle is held by one owner at a time. Two kinds:
//   - the launched child (contained_process::spawn_in_job): dropping it ends only the direct child when
//     it still runs; what it started lives on. The foreground run holds this kind and ends the tree itself
//     on a time-out or a cancellation.
//   - TerminateTreeOnDrop (contained_process::contain): dropping it ends the whole tree. Background jobs
//     and monitors hold this kind; into_inner() takes the child out without ending anything.
//
//   auto child = contained_process::spawn_in_job(spec);             // Kind::Spawn on failure
//   if (!child) return shell_start_failure(...);
//   std::unique_ptr<ChildHandle> held = contained_process::contain(std::move(*child));
//   Fd out = held->take_stdout();
//   ...                                                                // drop `held`: the tree is gone
#include <expected>
#include <memory>
#include <optional>
#include <system_error>

#include "base/fd.h"
#include "platform/process/process.h"

namespace corvane::tools {

class ChildHandle {
 public:
  virtual ~ChildHandle() = default;

  // The direct child's process id.
  virtual int id() const = 0;
  // The parent's pipe ends; each can be taken once (then an invalid Fd).
  virtual Fd take_stdin() = 0;
  virtual Fd take_stdout() = 0;
  virtual Fd take_stderr() = 0;
  // Readable when the child's exit (or the end of its launcher) is known: for poll(), then check_exit().
  virtual int report_fd() const = 0;
  // Ends the whole tree now, without waiting. Ending a tree that has ended already succeeds.
  virtual std::expected<void, std::error_code> terminate_tree() = 0;
  // Without blocking: the direct child's exit status once it has exited, else none.
  virtual std::expected<std::optional<platform::ChildExit>, std::error_code> check_exit() = 0;
  // Blocks (a blocking-pool thread) until the direct child has exited.
  virtual std::expected<platform::ChildExit, std::error_code> wait() = 0;
  // terminate_tree(), then blocks until every process of the tree is gone; the direct child's status.
  virtual std::expected<platform::ChildExit, std::error_code> kill() = 0;
};

// Ends the child's whole tree when dropped, unless into_inner() took the child out first.
class TerminateTreeOnDrop final : public ChildHandle {
 public:
  explicit TerminateTreeOnDrop(std::unique_ptr<ChildHandle> inner);
  // Terminates the tree; a failure is logged ("failed to terminate contained process tree on drop").
  ~TerminateTreeOnDrop() override;
  TerminateTreeOnDrop(const TerminateTreeOnDrop&) = delete;
  TerminateTreeOnDrop& operator=(const TerminateTreeOnDrop&) = delete;

  // The wrapped child, released from the wrapper: dropping it later ends only the direct child.
  std::unique_ptr<ChildHandle> into_inner() &&;

  int id() const override;
  Fd take_stdin() override;
  Fd take_stdout() override;
  Fd take_stderr() override;
  int report_fd() const override;
  std::expected<void, std::error_code> terminate_tree() override;
  std::expected<std::optional<platform::ChildExit>, std::error_code> check_exit() override;
  std::expected<platform::ChildExit, std::error_code> wait() override;
  std::expected<platform::ChildExit, std::error_code> kill() override;

 private:
  ChildHandle& inner() const;
  std::unique_ptr<ChildHandle> inner_;
};

namespace contained_process {

// Starts `spec` in a tree of its own; the handle releases (ends only the direct child) when dropped.
std::expected<std::unique_ptr<ChildHandle>, platform::ProcessError> spawn_in_job(const platform::ChildSpec& spec);
// `child` wrapped so that dropping it ends its whole tree.
std::unique_ptr<ChildHandle> contain(std::unique_ptr<ChildHandle> child);

}  // namespace contained_process

}  // namespace corvane::tools
