// One running copy per user: the lock, the knock on the socket, a stale lock taken over.
#include "platform/desktop/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "testkit/temp_dir.h"

namespace corvane::platform::desktop {
namespace {

// Connects to the primary's socket and sends `line`; returns what came back.
std::string knock(const std::filesystem::path& folder, std::string_view line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (folder / "socket").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // The primary may already have hung up on a refused peer: a broken pipe must not kill the knocker.
  (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

TEST(SingleInstance, SecondCopyKnocksAndThePrimaryAcknowledges) {
  testkit::TempDir dir;
  auto folder = dir / "instance";
  auto first = SingleInstance::acquire(folder);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->role(), SingleInstance::Role::Primary);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = SingleInstance::acquire(folder);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
  bool sent = false;
  std::thread knocker([&] { sent = second->send_activate(); });
  // The listener is non-blocking: poll it as the main loop would, until the knock is in.
  pollfd p{first->listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);
  EXPECT_TRUE(first->accept_one());
  knocker.join();
  EXPECT_TRUE(sent);
}

TEST(SingleInstance, OnlyActivateIsUnderstood) {
  testkit::TempDir dir;
  auto first = SingleInstance::acquire(dir / "instance");
  ASSERT_TRUE(first);
  for (std::string_view line : {"quit\n", "activate", "ACTIVATE\n", "activate now\n", ""}) {
    std::string reply;
    std::thread t([&] { reply = knock(dir / "instance", line); });
    pollfd p{first->listen_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, -1), 1);
    EXPECT_FALSE(first->accept_one()) << line;
    t.join();
    EXPECT_EQ(reply, "") << line;
  }
}

TEST(SingleInstance, TheLockOfAKilledCopyIsTakenOver) {
  testkit::TempDir dir;
  auto folder = dir / "instance";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = SingleInstance::acquire(folder);
    char ok = held && held->role() == SingleInstance::Role::Primary ? 'P' : 'x';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char role = 0;
  ASSERT_EQ(::read(ready[0], &role, 1), 1);
  ASSERT_EQ(role, 'P');
  EXPECT_EQ(SingleInstance::acquire(folder)->role(), SingleInstance::Role::Secondary);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The killed copy left its socket file behind; the new holder replaces it and answers knocks.
  ASSERT_TRUE(std::filesystem::exists(folder / "socket"));
  auto taken = SingleInstance::acquire(folder);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->role(), SingleInstance::Role::Primary);
  std::string reply;
  std::thread t([&] { reply = knock(folder, "activate\n"); });
  pollfd p{taken->listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);
  EXPECT_TRUE(taken->accept_one());
  t.join();
  EXPECT_EQ(reply, "ok\n");
}

TEST(SingleInstance, RefusesAFolderOthersCanReach) {
  testkit::TempDir dir;
  auto folder = dir / "shared";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  auto refused = SingleInstance::acquire(folder);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not a private folder"), std::string::npos) << refused.error();
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
  std::filesystem::create_directory(dir / "elsewhere");
  EXPECT_FALSE(SingleInstance::acquire(dir / "link"));
}

TEST(SingleInstance, APeerOfAnotherUserIsNotAnswered) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to knock as another user";
  testkit::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto folder = dir / "instance";
  auto first = SingleInstance::acquire(folder);
  ASSERT_TRUE(first);
  // Even with the folder opened up, a knock from another uid is not obeyed.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((folder / "socket").c_str(), 0777), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(knock(folder, "activate\n") == "ok\n" ? 1 : 0);
  }
  pollfd p{first->listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);
  EXPECT_FALSE(first->accept_one());
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace corvane::platform::desktop
