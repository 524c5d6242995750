// The descriptors of writes in place, which carry their file's flock: a
// forked child does not keep them (its copy would keep the lock for as long
// as the child lives), and a write that gave up waiting names who held the
// lock: another process by pid and name, this process, or nobody the system
// lists.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "sandbox/providers/workspace_fs.h"

namespace kavro::sandbox::providers::wasm {
namespace {

namespace fs = std::filesystem;

struct TempFile {
  fs::path dir, path;
  TempFile() {
    std::string pattern = (fs::temp_directory_path() / "kavro-lock-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    path = dir / "f";
    std::ofstream(path) << "old";
  }
  ~TempFile() { fs::remove_all(dir); }
};

// A child of this process: runs `body` (async-signal-safe calls only) and
// exits with its status.
template <class F>
pid_t child(F body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LockableDescriptors, AForkedChildDoesNotKeepThem) {
  TempFile file;
  const int lockable = open_lockable(AT_FDCWD, file.path.c_str(), O_WRONLY | O_CLOEXEC);
  const int plain = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lockable, 0);
  ASSERT_GE(plain, 0);
  // 0: the lockable one is gone in the child and the plain one is there.
  pid_t pid = child([&] {
    const bool lockable_gone = ::fcntl(lockable, F_GETFD) < 0 && errno == EBADF;
    const bool plain_there = ::fcntl(plain, F_GETFD) >= 0;
    return lockable_gone && plain_there ? 0 : 1;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(exit_status(pid), 0);
  // The parent's own stays open, and closes normally.
  EXPECT_GE(::fcntl(lockable, F_GETFD), 0);
  EXPECT_EQ(close_lockable(lockable), 0);
  ::close(plain);
}

TEST(InPlaceWrite, NamesWhoHoldsTheFilesLock) {
  TempFile file;
  const int fd = open_lockable(AT_FDCWD, file.path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  InPlaceWrite write(fd, st);
  EXPECT_EQ(write.holder(), "another program");  // nobody holds it

  const int mine = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(mine, LOCK_EX), 0);
  EXPECT_EQ(write.holder(), fmt::format("this process (pid {})", ::getpid()));
  ::close(mine);

  std::string name;
  std::ifstream("/proc/self/comm") >> name;  // the child's too
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const std::string path = file.path.string();
  pid_t pid = child([&] {
    ::close(ready[0]);
    ::close(go[1]);  // or its own copy would keep the read below from ending
    const int f = ::open(path.c_str(), O_RDONLY);
    if (f < 0 || ::flock(f, LOCK_EX) != 0) return 1;
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) return 1;
    (void)::read(go[0], &c, 1);  // held until the parent closes its end
    return 0;
  });
  ASSERT_GT(pid, 0);
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(write.holder(), fmt::format("another program (pid {}, {})", pid, name));
  ::close(go[1]);
  EXPECT_EQ(exit_status(pid), 0);
  ::close(ready[0]);
  EXPECT_EQ(write.holder(), "another program");  // let go with the child's end
}

}  // namespace
}  // namespace kavro::sandbox::providers::wasm
