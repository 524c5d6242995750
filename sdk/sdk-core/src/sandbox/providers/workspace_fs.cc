// The workspace's file operations: descriptor-relative walks that never follow a link or leave the root, and read,
// write, list and delete on top of them.
#include "sandbox/providers/workspace_fs.h"

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/fork.h"
#include "util/utf8.h"

namespace kavro::sandbox::providers::wasm {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinkHops = 40;
// How often a write walks again to a directory removed under it, or starts
// again in a directory removed meanwhile, before it fails.
constexpr int kMaxVanished = 8;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The writer's temporary files are named kTempPrefix<pid>-<n>: n counts up
// from a random start drawn once per process (afresh in a forked child). A
// name with this process's id and a number it has issued is one its writers
// hold or held, and listings pass over it: a listing that read the name just
// before the writer renamed the file away cannot show it, whatever the
// timing. A file of that shape left by an earlier process with the same id
// lies, all but certainly, outside the issued range, and is listed like any
// user's file.
constexpr std::string_view kTempPrefix = ".kavro-write-";

class TempNames {
 public:
  static TempNames& get() {
    static TempNames* names = new TempNames();  // never freed: no exit-time order to mind
    return *names;
  }
  std::string next() {
    return fmt::format("{}{}-{}", kTempPrefix, pid_, next_.fetch_add(1, std::memory_order_seq_cst));
  }
  // Whether `name` is one this process's writers were given.
  bool issued(std::string_view name) const {
    if (!name.starts_with(kTempPrefix)) return false;
    name.remove_prefix(kTempPrefix.size());
    auto number = [&name](uint64_t& out) {
      std::size_t n = 0;
      while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
      auto [end, ec] = std::from_chars(name.data(), name.data() + n, out);
      name.remove_prefix(n);
      return n > 0 && ec == std::errc() && end != nullptr;
    };
    uint64_t pid = 0, serial = 0;
    if (!number(pid) || name.empty() || name.front() != '-') return false;
    name.remove_prefix(1);
    if (!number(serial) || !name.empty()) return false;
    // Read after the name was seen: a name on disk was issued before it got there.
    return pid == static_cast<uint64_t>(pid_) && serial >= first_ && serial < next_.load(std::memory_order_seq_cst);
  }

 private:
  TempNames() {
    reset();
    (void)rt::register_fork_hooks({[] {}, [] {}, [this] { reset(); }});
  }
  void reset() {
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
      r = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
    }
    // Far from 0 and from overflow.
    first_ = (uint64_t{1} << 32) + (r >> 4);
    next_.store(first_);
    pid_ = ::getpid();
  }

  std::atomic<uint64_t> next_{0};
  uint64_t first_ = 0;
  pid_t pid_ = 0;
};

// Made while the library loads (see runtime/fork.h), as are the other
// process-wide records below whose making registers fork hooks: a write's
// first use of one may be met by a fork in another thread.
[[maybe_unused]] const bool temp_names_made_at_load = (TempNames::get(), true);

// The in-process turn of writers of one file (`key`): the last check of a
// write's cancellation and the step that puts its content in place happen
// under it, so a write that passed the check lands before the next writer's.
// A forked child gets the stripes anew (a writer that held one did not come
// along).
std::array<std::mutex, 64>& writer_stripes() {
  static auto* stripes = [] {
    auto* made = new std::array<std::mutex, 64>();  // never freed: no exit-time order to mind
    (void)rt::register_fork_hooks({[] {}, [] {}, [made] {
                                     for (auto& m : *made) new (&m) std::mutex();
                                   }});
    return made;
  }();
  return *stripes;
}

// Made while the library loads (see runtime/fork.h).
[[maybe_unused]] const bool writer_stripes_made_at_load = (writer_stripes(), true);

std::mutex& writers_turn(uint64_t key) {
  auto& stripes = writer_stripes();
  return stripes[std::hash<uint64_t>{}(key) % stripes.size()];
}

uint64_t file_key(const struct stat& st) { return static_cast<uint64_t>(st.st_ino) * 31 + st.st_dev; }

// The descriptors of writes in place, which carry their file's lock (see
// open_lockable). Opening and closing one, and listing it, happen under the
// registry's fork lock, which every fork() takes exclusively: a descriptor
// the child inherits is always listed, and the child closes them all before
// anything else runs there.
class LockableFds {
 public:
  static LockableFds& get() {
    static auto* fds = new LockableFds();  // never freed: no exit-time order to mind
    return *fds;
  }
  int open(int dir, const char* name, int flags) {
    std::shared_lock forking(fork_);
    const int fd = ::openat(dir, name, flags);
    if (fd >= 0) {
      std::lock_guard lk(m_);
      fds_.insert(fd);
    }
    return fd;
  }
  int close(int fd) {
    std::shared_lock forking(fork_);
    {
      std::lock_guard lk(m_);
      fds_.erase(fd);
    }
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  LockableFds() {
    (void)rt::register_fork_hooks({[this] { fork_.lock(); }, [this] { fork_.unlock(); }, [this] {
                                     // The child's copies: closing them leaves the parent's locks
                                     // alone (an unlock would release them for both).
                                     for (int fd : fds_) ::close(fd);
                                     fds_.clear();
                                     new (&m_) std::mutex();
                                     new (&fork_) std::shared_mutex();
                                   }});
  }
  std::shared_mutex fork_;
  std::mutex m_;  // guards fds_; taken only under fork_
  std::set<int> fds_;
};

[[maybe_unused]] const bool lockable_fds_made_at_load = (LockableFds::get(), true);

// What the exit hook waits for and removes (see remove_at_exit).
class AtExit {
 public:
  static AtExit& get() {
    static auto* at_exit = new AtExit();  // never freed: writes may still run while the process exits
    return *at_exit;
  }
  // Counts a write or delete in flight; false once the process is exiting.
  bool enter() {
    std::lock_guard lk(m_);
    if (exiting_) return false;
    ++in_flight_;
    return true;
  }
  void leave() {
    std::lock_guard lk(m_);
    if (--in_flight_ == 0) ended_.notify_all();
  }
  void add(const fs::path& dir) {
    std::lock_guard lk(m_);
    dirs_.insert(dir.native());
    if (!hooked_) hooked_ = std::atexit([] { get().run(); }) == 0;
  }
  void remove(const fs::path& dir) {
    std::lock_guard lk(m_);
    dirs_.erase(dir.native());
  }

 private:
  AtExit() {
    (void)rt::register_fork_hooks({[this] { m_.lock(); }, [this] { m_.unlock(); }, [this] {
                                     new (&m_) std::mutex();
                                     new (&ended_) std::condition_variable();
                                     in_flight_ = 0;
                                     dirs_.clear();
                                   }});
  }
  void run() {
    std::set<std::string> dirs;
    {
      std::unique_lock lk(m_);
      exiting_ = true;
      ended_.wait_for(lk, kExitWait, [this] { return in_flight_ == 0; });
      dirs.swap(dirs_);
    }
    for (const auto& dir : dirs) (void)remove_tree(dir);
  }

  std::mutex m_;
  std::condition_variable ended_;
  std::size_t in_flight_ = 0;
  bool exiting_ = false;
  bool hooked_ = false;  // survives a fork: the child inherits the hook
  std::set<std::string> dirs_;
};

// Made while the library loads (see runtime/fork.h): its fork hooks are
// registered then, never by a write that a fork in another thread meets.
[[maybe_unused]] const bool at_exit_made_at_load = (AtExit::get(), true);

// A write or delete in flight for the exit hook, while it lives.
class InFlight {
 public:
  InFlight() : admitted_(AtExit::get().enter()) {}
  ~InFlight() {
    if (admitted_) AtExit::get().leave();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  explicit operator bool() const { return admitted_; }

 private:
  bool admitted_;
};

// Writes all of `content` at `offset`; 0 or the errno.
int write_all(int fd, std::string_view content, off_t offset) {
  while (!content.empty()) {
    ssize_t n = ::pwrite(fd, content.data(), content.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return 0;
}

// Whether an unnamed file made with O_TMPFILE can be given a name: through
// /proc/self/fd (linkat with AT_EMPTY_PATH needs a capability).
bool can_name_unnamed_files() {
  static const bool yes = ::access("/proc/self/fd", X_OK) == 0;
  return yes;
}

// The file the new content is written to before it is renamed over the old
// one. Made unnamed (O_TMPFILE) where the file system can, so that no listing
// ever sees it and a crash leaves nothing behind; it is named only for the
// rename. Elsewhere it has a name of the writer's shape from the start.
class TempFile {
 public:
  static std::expected<TempFile, int> create(int dir, mode_t mode) {
    TempFile t(dir);
    if (can_name_unnamed_files()) {
      t.fd_ = Fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
      if (t.fd_) return t;
      // Not supported by this file system (or kernel): a named file instead.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(errno);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      t.name_ = TempNames::get().next();
      t.fd_ = Fd(::openat(dir, t.name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (t.fd_) return t;
      if (errno != EEXIST) break;
    }
    int err = errno;
    t.name_.clear();
    return std::unexpected(err);
  }

  TempFile(TempFile&& o) noexcept : dir_(o.dir_), fd_(std::move(o.fd_)), name_(std::exchange(o.name_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() { discard(); }

  int fd() const { return fd_.get(); }

  // Closes the file and removes it, if it has a name.
  void discard() {
    fd_.reset();
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
    name_.clear();
  }

  // Gives the complete file a name (an unnamed one) and closes it: 0, or the
  // errno (the file is then gone).
  int seal() {
    if (name_.empty()) {
      const std::string self = fmt::format("/proc/self/fd/{}", fd_.get());
      int err = EEXIST;
      for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        std::string name = TempNames::get().next();
        err = ::linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
        if (err == 0) name_ = std::move(name);
      }
      if (err != 0) {
        discard();
        return err;
      }
    }
    // Some file systems report a failed write only at close.
    if (::close(fd_.release()) != 0) {
      const int err = errno;
      discard();
      return err;
    }
    return 0;
  }

  // Puts the sealed file in place of `target`: 0, or the errno (the file is
  // then gone and `target` as it was).
  int replace(const std::string& target) {
    int err = ::renameat(dir_, name_.c_str(), dir_, target.c_str()) == 0 ? 0 : errno;
    if (err == 0) name_.clear();
    discard();
    return err;
  }

 private:
  explicit TempFile(int dir) : dir_(dir) {}

  int dir_;
  Fd fd_;
  std::string name_;  // empty: unnamed (or gone)
};

// Writing into the file `name` itself, for a file that must stay the same
// file: one with other links, or another user's that the caller may write but
// could not give a new file to. Every name and the owner stay; room is
// reserved first where the file system can, and a size over the process's
// file size limit is refused before a byte changes, but a write that fails
// part-way (or a crash) can leave the file mixed.
//
// Writers of one file take turns: the write from offset 0 and the truncation
// after it are one step under an exclusive lock on the file. Without it a
// short writer's truncation lands between a long writer's write and its own,
// leaving neither's content. The lock is flock on this open file description,
// which orders other processes as well as this one's threads. It is only ever
// asked for without waiting: another program may hold it for good, and the
// wait between attempts is the caller's (on a timer, holding no thread).
// Where a file system gives flock per process instead (NFS), the process's
// own writers_turn stripe still orders its threads: an attempt takes it
// first and holds it only for the lock's try and the write itself. Writes
// left waiting for another program take turns (see InPlaceWrite).
//
// FileTurns keeps those turns: one async lock per file (device, inode), made
// when a write first waits for the file and dropped with the last one.
class FileTurns {
 public:
  static FileTurns& get() {
    static auto* turns = new FileTurns();  // never freed: no exit-time order to mind
    return *turns;
  }
  // The turn of the file (device, inode), kept while a write holds or waits for it.
  std::shared_ptr<rt::AsyncMutex> of(dev_t dev, ino_t ino) {
    std::lock_guard lk(m_);
    auto& slot = turns_[{dev, ino}];
    auto turn = slot.lock();
    if (!turn) {
      turn = std::make_shared<rt::AsyncMutex>();
      slot = turn;
      if (turns_.size() > 2 * kept_) {
        std::erase_if(turns_, [](const auto& entry) { return entry.second.expired(); });
        kept_ = std::max<std::size_t>(turns_.size(), 16);
      }
    }
    return turn;
  }

 private:
  // A forked child starts with none (the parent's writes did not come along;
  // theirs are left as they are).
  FileTurns() {
    (void)rt::register_fork_hooks({[this] { m_.lock(); }, [this] { m_.unlock(); }, [this] {
                                     new (&m_) std::mutex();
                                     new (&turns_) decltype(turns_)();
                                     kept_ = 16;
                                   }});
  }
  std::mutex m_;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<rt::AsyncMutex>> turns_;
  std::size_t kept_ = 16;
};

[[maybe_unused]] const bool file_turns_made_at_load = (FileTurns::get(), true);

}  // namespace

int open_lockable(int dir, const char* name, int flags) { return LockableFds::get().open(dir, name, flags); }
int close_lockable(int fd) { return LockableFds::get().close(fd); }

namespace {

// The descriptor of a write in place, closed through the registry.
class LockableFd {
 public:
  explicit LockableFd(int fd) : fd_(fd) {}
  LockableFd(const LockableFd&) = delete;
  LockableFd& operator=(const LockableFd&) = delete;
  ~LockableFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) close_lockable(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The process holding an flock on the file (dev, ino), from /proc/locks:
// 0 when none is listed (or the system does not list them).
pid_t flock_holder(dev_t dev, ino_t ino) {
  FILE* f = ::fopen("/proc/locks", "re");
  if (f == nullptr) return 0;
  pid_t found = 0;
  char line[256];
  while (found == 0 && ::fgets(line, sizeof line, f) != nullptr) {
    // "12: FLOCK  ADVISORY  WRITE 4242 08:02:131 0 EOF"; a waiter's line has
    // "->" after the number and holds nothing.
    char type[16], kind[16], access[16];
    long pid = 0;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%llu", type, kind, access, &pid, &major_no, &minor_no,
                    &inode) != 7) {
      continue;
    }
    if (std::string_view(type) == "FLOCK" && pid > 0 && major_no == major(dev) && minor_no == minor(dev) &&
        inode == static_cast<unsigned long long>(ino)) {
      found = static_cast<pid_t>(pid);
    }
  }
  ::fclose(f);
  return found;
}

}  // namespace

InPlaceWrite::InPlaceWrite(int fd, const struct stat& st)
    : fd_(fd), fork_generation_(rt::fork_generation()), dev_(st.st_dev), ino_(st.st_ino) {}

std::string InPlaceWrite::holder() const {
  const pid_t pid = flock_holder(dev_, ino_);
  if (pid == 0) return "another program";
  if (pid == ::getpid()) return fmt::format("this process (pid {})", pid);
  std::string name;
  if (FILE* f = ::fopen(fmt::format("/proc/{}/comm", pid).c_str(), "re")) {
    char buf[64] = {};
    if (::fgets(buf, sizeof buf, f) != nullptr) name = buf;
    ::fclose(f);
  }
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return fmt::format("another program (pid {})", pid);
  return fmt::format("another program (pid {}, {})", pid, name);
}

rt::AsyncMutex& InPlaceWrite::turn() {
  if (!turn_) turn_ = FileTurns::get().of(dev_, ino_);
  return *turn_;
}

InPlaceWrite::~InPlaceWrite() {
  // A forked child closed its copy as it started; the number may name
  // another file there by now.
  if (fd_ >= 0 && fork_generation_ == rt::fork_generation()) close_lockable(fd_);
}

Result<std::optional<WriteFileResult>> InPlaceWrite::attempt(const WriteFileRequest& request, rt::CancelGate& gate) {
  if (fd_ < 0 || fork_generation_ != rt::fork_generation()) return std::unexpected(write_cancelled());
  // Counted until the file is closed: an exit meanwhile waits for the
  // content to be whole. Refused, it closes the file below untouched.
  InFlight in_flight;
  // Closed on every way out but "still locked": the lock goes with it, and
  // then the turn.
  struct PassTurn {
    rt::LockGuard& held;
    bool keep = false;
    ~PassTurn() {
      if (!keep) held.unlock();
    }
  } pass{held_};
  struct stat st {};
  st.st_dev = dev_;
  st.st_ino = ino_;
  std::lock_guard stripe(writers_turn(file_key(st)));
  LockableFd fd(fd_);
  auto failed = [](int err) {
    return std::unexpected(sandbox_error(fmt::format("failed to write file: {}", os_error(err)), "write_file"));
  };
  if (!in_flight) {
    fd_ = -1;
    return std::unexpected(exiting_error("write_file"));
  }
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      (void)fd.release();
      pass.keep = true;
      return std::nullopt;
    }
    fd_ = -1;
    return failed(errno);
  }
  fd_ = -1;
  // The caller's last word, now that nothing stands between this write and
  // the file: past this point the write can no longer be cancelled.
  if (!gate.commit()) return std::unexpected(write_cancelled());
  // The size the file has now, under the lock (another writer may have just
  // changed it).
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  std::string_view content = request.content;
  const auto size = static_cast<off_t>(content.size());
  struct rlimit fsize {};
  if (::getrlimit(RLIMIT_FSIZE, &fsize) == 0 && fsize.rlim_cur != RLIM_INFINITY &&
      content.size() > fsize.rlim_cur) {
    return failed(EFBIG);
  }
  if (size > st.st_size && ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    return failed(errno);
  }
  if (int err = write_all(fd.get(), content, 0)) return failed(err);
  if (::ftruncate(fd.get(), size) != 0) return failed(errno);
  // Set-id bits do not stay on new content (a privileged writer keeps them
  // through write()).
  if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) (void)::fchmod(fd.get(), st.st_mode & 0777);
  // Some file systems report a failed write only at close.
  if (int err = close_lockable(fd.release())) return failed(err);
  return WriteFileResult{true, request.path, request.content.size(), std::nullopt};
}

namespace {

// Opens `name` for writing in place and makes the first attempt.
Result<WriteStep> write_in_place(int dir, const std::string& name, const WriteFileRequest& request,
                                 rt::CancelGate& gate) {
  auto failed = [](int err) {
    return std::unexpected(sandbox_error(fmt::format("failed to write file: {}", os_error(err)), "write_file"));
  };
  LockableFd fd(open_lockable(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return failed(EINVAL);
  auto file = std::make_shared<InPlaceWrite>(fd.release(), st);
  auto done = file->attempt(request, gate);
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done) return WriteStep(std::move(**done));
  return WriteStep(std::move(file));
}

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

SdkError denied() { return sandbox_error("path traversal denied", "resolve_path", kKindBadPath); }
SdkError nul_in_path() { return sandbox_error("path contains a NUL byte", "resolve_path", kKindBadPath); }

// Where a walk ended: the directory holding the last component and its name
// (empty when the path is a directory reached by the walk itself, e.g. the root).
struct Walked {
  Fd dir;
  std::string name;
};

// A directory a walk made: its way down from the root, and its identity.
struct MadeDir {
  std::vector<std::string> names;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct WalkOptions {
  bool follow_last = true;    // resolve a link in the last component
  bool create_parents = false;  // mkdir missing intermediate directories
  std::string_view operation;
  std::vector<MadeDir>* made = nullptr;  // where to note the directories made, if anywhere
};

// Walks `relative` from the root descriptor. Errors from the file system are
// returned as (errno, text) for the caller to word; confinement errors as SdkError.
struct WalkError {
  int err = 0;  // 0: `error` holds a confinement error
  std::optional<SdkError> error;
  bool at_last = false;  // the failure concerns the last component itself
  // A directory the walk held was removed under it (a cancelled write
  // taking back the directory it made): walking again makes it anew.
  bool vanished = false;
};

bool removed(int dir);

// Reopens the directory `names` below the root, never following a link.
std::expected<Fd, int> reopen(int root_fd, const std::vector<std::string>& names) {
  Fd fd(::dup(root_fd));
  if (!fd) return std::unexpected(errno);
  for (const auto& n : names) {
    Fd next(::openat(fd.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    fd = std::move(next);
  }
  return fd;
}

// The two spellings of the workspace root an absolute link may use: its
// canonical path, and the path the workspace was given as (which may run
// through a link, as a temporary directory under a linked TMPDIR does).
struct RootNames {
  std::string canonical;
  std::string given;
};

// `target` without the root prefix it starts with, or nullopt when it names
// nothing under the root.
std::optional<std::string_view> below_root(std::string_view target, const RootNames& root) {
  for (std::string_view r : {std::string_view(root.canonical), std::string_view(root.given)}) {
    if (r.empty()) continue;
    if (target == r || (target.starts_with(r) && (r == "/" || target[r.size()] == '/'))) {
      return target.substr(r == "/" ? 0 : r.size());
    }
  }
  return std::nullopt;
}

std::expected<Walked, WalkError> walk(int root_fd, const RootNames& root_path, std::string_view relative,
                                      const WalkOptions& opts) {
  // Only the current directory stays open (a deep path costs no descriptors);
  // `names` is the way down to it, for the ".." of a link's target.
  std::vector<std::string> names;
  Fd dir(::dup(root_fd));
  if (!dir) return std::unexpected(WalkError{errno, {}});
  std::deque<std::string> todo;
  for (auto& c : split(relative)) todo.push_back(std::move(c));
  int hops = 0;
  int vanished = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    // A system call reads a component only up to a NUL: "..\0x" would pass
    // the comparisons below as a name and then mean "..".
    if (c.find('\0') != std::string::npos) return std::unexpected(WalkError{0, nul_in_path()});
    if (c == ".") continue;
    if (c == "..") {
      if (names.empty()) return std::unexpected(WalkError{0, denied()});
      names.pop_back();
      auto up = reopen(root_fd, names);
      if (!up) return std::unexpected(WalkError{up.error(), {}});
      dir = std::move(*up);
      continue;
    }
    bool last = todo.empty();
    struct stat st {};
    if (::fstatat(dir.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      if (err == ENOENT && last) return Walked{std::move(dir), c};
      if (err == ENOENT && opts.create_parents) {
        if (::mkdirat(dir.get(), c.c_str(), 0755) == 0) {
          struct stat made {};
          if (opts.made != nullptr && ::fstatat(dir.get(), c.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0) {
            std::vector<std::string> way = names;
            way.push_back(c);
            opts.made->push_back(MadeDir{std::move(way), made.st_dev, made.st_ino});
          }
        } else if (errno != EEXIST) {
          const int err = errno;
          if (err == ENOENT && removed(dir.get())) return std::unexpected(WalkError{err, {}, false, true});
          return std::unexpected(WalkError{err, {}});
        }
        todo.push_front(c);  // look at it again: it may have become anything meanwhile
        continue;
      }
      return std::unexpected(WalkError{err, {}, last});
    }
    if (S_ISLNK(st.st_mode)) {
      if (last && !opts.follow_last) return Walked{std::move(dir), c};
      if (++hops > kMaxLinkHops) return std::unexpected(WalkError{ELOOP, {}});
      std::vector<char> buf(static_cast<std::size_t>(std::max<off_t>(st.st_size, 255)) + 1);
      ssize_t n = ::readlinkat(dir.get(), c.c_str(), buf.data(), buf.size() - 1);
      if (n < 0) return std::unexpected(WalkError{errno, {}});
      std::string target(buf.data(), static_cast<std::size_t>(n));
      std::string_view rest = target;
      if (!target.empty() && target.front() == '/') {
        // An absolute target must name something under the workspace root;
        // the walk then continues from the root.
        auto below = below_root(rest, root_path);
        if (!below) return std::unexpected(WalkError{0, denied()});
        rest = *below;
        names.clear();
        dir = Fd(::dup(root_fd));
        if (!dir) return std::unexpected(WalkError{errno, {}});
      }
      auto comps = split(rest);
      todo.insert(todo.begin(), comps.begin(), comps.end());
      continue;
    }
    if (last) return Walked{std::move(dir), c};
    if (!S_ISDIR(st.st_mode)) return std::unexpected(WalkError{ENOTDIR, {}});
    Fd next(::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT && opts.create_parents && ++vanished <= kMaxVanished) {
      // Removed since it was looked at (a cancelled write taking back the
      // directory it made): made again.
      todo.push_front(std::move(c));
      continue;
    }
    if (!next) return std::unexpected(WalkError{errno, {}});
    dir = std::move(next);
    names.push_back(std::move(c));
  }
  return Walked{std::move(dir), std::string()};
}

struct Root {
  RootNames path;
  Fd fd;
  std::string relative;  // the caller's path below the root, lexically checked
};

Result<fs::path> canonical_root(const fs::path& workspace) {
  if (workspace.native().find('\0') != std::string::npos) {
    return std::unexpected(sandbox_error("workspace path error: the workspace path contains a NUL byte", "resolve_path"));
  }
  std::error_code ec;
  fs::path root = fs::canonical(workspace, ec);
  if (ec) return std::unexpected(sandbox_error(fmt::format("workspace path error: {}", ec.message()), "resolve_path"));
  return root;
}

// The lexical check of resolve_path against an already canonical root.
Result<fs::path> confine(const fs::path& root, std::string_view path);

// The root is canonicalised once per operation, and the descriptor opened
// from that same text, so the lexical check and the walk see one directory.
Result<Root> open_root(const fs::path& workspace, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(nul_in_path());
  auto root = canonical_root(workspace);
  if (!root) return std::unexpected(root.error());
  auto resolved = confine(*root, path);
  if (!resolved) return std::unexpected(resolved.error());
  Root out;
  out.path.canonical = root->string();
  std::error_code ec;
  fs::path given = fs::absolute(workspace, ec).lexically_normal();
  if (!ec) out.path.given = given.string();
  while (out.path.given.size() > 1 && out.path.given.back() == '/') out.path.given.pop_back();
  out.fd = Fd(::open(out.path.canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd) return std::unexpected(sandbox_error(fmt::format("workspace path error: {}", os_error(errno)), "resolve_path"));
  out.relative = resolved->lexically_relative(*root).string();
  if (out.relative == ".") out.relative.clear();
  return out;
}

// The walk's failure worded for `operation` with `prefix` for system errors.
SdkError walk_failure(const WalkError& e, std::string_view operation, std::string_view prefix) {
  if (e.error) return *e.error;
  return sandbox_error(fmt::format("{}{}", prefix, os_error(e.err)), operation);
}

int64_t mod_time_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

FileInfo info_of(const std::string& name, const std::string& rel, const struct stat& st) {
  FileInfo f;
  f.name = utf8::decode_lossy(name);
  f.path = utf8::decode_lossy(rel);
  f.size = static_cast<uint64_t>(st.st_size);
  f.mode = static_cast<uint32_t>(st.st_mode);
  f.is_dir = (f.mode & 0xF000) == 0x4000;
  f.mod_time = mod_time_ms(st);
  return f;
}

// A depth-first walk of everything below an open directory that holds a
// bounded number of descriptors however deep the tree: each directory's names
// are read in full when it is entered (so no directory stream stays open),
// only the kOpenLevels deepest directories keep a descriptor, and a level
// whose descriptor was closed is reopened on the way back up through ".."
// from its child, checked against the device and inode it had, so a
// directory moved meanwhile is noticed rather than walked by mistake. No
// recursion either: the levels live in a vector.
constexpr std::size_t kOpenLevels = 16;

// What failed, and the system error: where the walk could not open or read a
// directory, read an entry's status, or do what the visitor asked.
struct TreeError {
  enum Where { kOpen, kEntry, kStatus, kVisit } where;
  int err;
};

struct Level {
  Fd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // in its parent
  std::vector<std::string> names;
  std::size_t next = 0;
};

std::expected<Level, TreeError> enter(Fd fd, std::string name) {
  Level level;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(TreeError{TreeError::kOpen, errno});
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  level.name = std::move(name);
  int copy = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::unexpected(TreeError{TreeError::kOpen, errno});
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    return std::unexpected(TreeError{TreeError::kOpen, err});
  }
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(TreeError{TreeError::kEntry, err});
      break;
    }
    std::string_view n = entry->d_name;
    if (n != "." && n != "..") level.names.emplace_back(n);
  }
  level.fd = std::move(fd);
  return level;
}

// Visits every entry below `top` (not `top` itself), parents before their
// contents. `visit(dir_fd, name, lstat, depth)` returns 1 to descend into a
// directory, 0 to go on, or an errno to stop; `leave(parent_fd, name)` runs
// after a directory's contents and returns 0 or an errno. `top` stays open.
// With `skip_vanished`, an entry removed between reading the names and
// looking at it is passed over instead of ending the walk.
template <class Visit, class Leave>
std::expected<void, TreeError> walk_tree(int top, bool skip_vanished, Visit&& visit, Leave&& leave) {
  Fd first(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!first) return std::unexpected(TreeError{TreeError::kOpen, errno});
  std::vector<Level> levels;
  auto root = enter(std::move(first), {});
  if (!root) return std::unexpected(root.error());
  levels.push_back(std::move(*root));
  while (!levels.empty()) {
    Level& here = levels.back();
    if (here.next == here.names.size()) {
      if (levels.size() == 1) return {};
      Level done = std::move(levels.back());
      levels.pop_back();
      Level& parent = levels.back();
      if (!parent.fd) {
        Fd up(::openat(done.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up) return std::unexpected(TreeError{TreeError::kOpen, errno});
        struct stat st {};
        if (::fstat(up.get(), &st) != 0) return std::unexpected(TreeError{TreeError::kOpen, errno});
        if (st.st_dev != parent.dev || st.st_ino != parent.ino) return std::unexpected(TreeError{TreeError::kOpen, ESTALE});
        parent.fd = std::move(up);
      }
      done.fd.reset();
      if (int err = leave(parent.fd.get(), done.name)) return std::unexpected(TreeError{TreeError::kVisit, err});
      continue;
    }
    std::string name = std::move(here.names[here.next++]);
    struct stat st {};
    if (::fstatat(here.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (skip_vanished && errno == ENOENT) continue;
      return std::unexpected(TreeError{TreeError::kStatus, errno});
    }
    int action = visit(here.fd.get(), name, st, levels.size());
    if (action == 0) continue;
    if (action != 1) return std::unexpected(TreeError{TreeError::kVisit, action});
    Fd sub(::openat(here.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (skip_vanished && errno == ENOENT) continue;
      return std::unexpected(TreeError{TreeError::kOpen, errno});
    }
    auto level = enter(std::move(sub), std::move(name));
    if (!level) return std::unexpected(level.error());
    levels.push_back(std::move(*level));
    if (levels.size() > kOpenLevels) levels[levels.size() - kOpenLevels - 1].fd.reset();
  }
  return {};
}

// How many unlisted names the listing's note spells out.
constexpr std::size_t kUnlistedNamed = 10;

// Entries left out of a listing because their names are not UTF-8: the first
// kUnlistedNamed paths (invalid bytes as \xNN) and how many in all.
std::optional<std::string> unlisted_note(const std::vector<std::string>& named, std::size_t count) {
  if (count == 0) return std::nullopt;
  std::string out = fmt::format("{} {} not listed: the name is not valid UTF-8: ", count,
                                count == 1 ? "entry" : "entries");
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i > 0) out += ", ";
    out += named[i];
  }
  if (count > named.size()) out += fmt::format(" and {} more", count - named.size());
  return out;
}

Result<void> collect(int dir_fd, bool recursive, std::vector<FileInfo>& out, std::optional<std::string>& note) {
  // The path of the directory being read, relative to the listed one; each
  // level appends "name/" on the way down and takes it off on the way up.
  std::string prefix;
  std::vector<std::size_t> marks;
  std::vector<std::string> unlisted;
  std::size_t unlisted_count = 0;
  auto visit = [&](int, const std::string& name, const struct stat& st, std::size_t depth) {
    while (marks.size() >= depth) {
      prefix.resize(marks.back());
      marks.pop_back();
    }
    // A write of this process (in progress, or just done) is not an entry of
    // the workspace.
    if (TempNames::get().issued(name)) return 0;
    // A name that is not UTF-8 has no text the other operations would take
    // back to the same file (a lossy one names another file, or none): it is
    // not listed, nor anything below it, and the listing says so instead.
    if (!utf8::is_valid(name)) {
      if (unlisted.size() < kUnlistedNamed) unlisted.push_back(prefix + utf8::escape_invalid(name));
      ++unlisted_count;
      return 0;
    }
    out.push_back(info_of(name, prefix + name, st));
    if (!recursive || !S_ISDIR(st.st_mode)) return 0;
    marks.push_back(prefix.size());
    prefix += name;
    prefix += '/';
    return 1;
  };
  // An entry removed between reading the names and reading its metadata (a
  // writer's temporary file renamed into place, a file deleted meanwhile) is
  // no longer there: it is left out rather than failing the listing.
  auto walked = walk_tree(dir_fd, true, visit, [](int, const std::string&) { return 0; });
  if (walked) {
    note = unlisted_note(unlisted, unlisted_count);
    return {};
  }
  const TreeError& e = walked.error();
  const char* what = e.where == TreeError::kEntry    ? "failed to read directory entry: {}"
                     : e.where == TreeError::kStatus ? "failed to read metadata: {}"
                                                     : "failed to read directory: {}";
  return std::unexpected(sandbox_error(fmt::format(fmt::runtime(what), os_error(e.err)), "list_files"));
}

// Removes everything below `dir_fd`, never following a link. An entry gone
// meanwhile is no failure. Once `gate` (if any) is cancelled, no further
// entry is removed: ECANCELED.
int remove_tree_contents(int dir_fd, const rt::CancelGate* gate = nullptr) {
  auto visit = [gate](int fd, const std::string& name, const struct stat& st, std::size_t) {
    if (S_ISDIR(st.st_mode)) return 1;
    if (gate != nullptr && gate->cancelled()) return ECANCELED;
    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
  };
  auto leave = [gate](int fd, const std::string& name) {
    if (gate != nullptr && gate->cancelled()) return ECANCELED;
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
  };
  auto walked = walk_tree(dir_fd, true, visit, leave);
  return walked ? 0 : walked.error().err;
}

}  // namespace

namespace {

Result<fs::path> confine(const fs::path& root, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(nul_in_path());
  std::size_t start = path.find_first_not_of('/');
  std::string_view rest = start == std::string_view::npos ? std::string_view() : path.substr(start);
  std::vector<std::string> out;
  for (auto& c : split(root.string())) out.push_back(std::move(c));
  for (auto& c : split(rest)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(c));
  }
  auto root_comps = split(root.string());
  if (out.size() < root_comps.size() || !std::equal(root_comps.begin(), root_comps.end(), out.begin())) {
    return std::unexpected(denied());
  }
  fs::path result("/");
  for (const auto& c : out) result /= c;
  return result;
}

}  // namespace

Result<fs::path> resolve_in_workspace(const fs::path& workspace, std::string_view path) {
  // Refused before anything is compared: every check below works on the
  // whole text, the system calls on the text up to its first NUL.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(nul_in_path());
  auto root = canonical_root(workspace);
  if (!root) return std::unexpected(root.error());
  return confine(*root, path);
}

namespace {

// Takes back the directories a cancelled write made, deepest first, each only
// while it is still the one made and still empty (another writer may have
// put something there meanwhile: then it stays, and so do those above it).
void remove_made(int root_fd, const std::vector<MadeDir>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    std::vector<std::string> above(it->names.begin(), it->names.end() - 1);
    auto parent = reopen(root_fd, above);
    if (!parent) return;
    struct stat st {};
    const std::string& name = it->names.back();
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != it->dev || st.st_ino != it->ino) {
      return;
    }
    if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0) return;
  }
}

// Whether the directory open as `dir` was removed (a write there fails, and
// walking again makes it anew).
bool removed(int dir) {
  struct stat st {};
  return ::fstat(dir, &st) == 0 && st.st_nlink == 0;
}

// One try of workspace_write; nullopt when the directory was removed under
// it before the content went in place (nothing changed: try again).
Result<std::optional<WriteStep>> write_once(const Root& root, const WriteFileRequest& request, rt::CancelGate& gate,
                                            std::vector<MadeDir>& made) {
  auto w = walk(root.fd.get(), root.path, root.relative, {true, true, "write_file", &made});
  if (!w && w.error().vanished) return std::nullopt;
  if (!w) {
    if (!w.error().error && !w.error().at_last && w.error().err != ELOOP) {
      return std::unexpected(walk_failure(w.error(), "write_file", "failed to create parent directory: "));
    }
    return std::unexpected(walk_failure(w.error(), "write_file", "failed to write file: "));
  }
  if (w->name.empty()) {
    return std::unexpected(sandbox_error(fmt::format("failed to write file: {}", os_error(EISDIR)), "write_file"));
  }
  const int dir = w->dir.get();
  const std::string& name = w->name;
  auto failed = [dir](int err) -> Result<std::optional<WriteStep>> {
    // Whatever the error (an unnamed file in a removed directory is EPERM).
    if (removed(dir)) return std::nullopt;
    return std::unexpected(sandbox_error(fmt::format("failed to write file: {}", os_error(err)), "write_file"));
  };
  auto in_place = [&]() -> Result<std::optional<WriteStep>> {
    auto step = write_in_place(dir, name, request, gate);
    if (!step) return std::unexpected(std::move(step.error()));
    return std::move(*step);
  };
  // Only a regular file is replaced: a directory, FIFO or device stays.
  struct stat old {};
  if (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(old.st_mode)) return failed(EISDIR);
    if (!S_ISREG(old.st_mode)) return failed(EINVAL);
  } else if (errno != ENOENT) {
    return failed(errno);
  }
  const bool existed = S_ISREG(old.st_mode);
  std::string_view content = request.content;
  if (existed) {
    // The new content replaces the file's, so the caller must be allowed to
    // write the file itself: whether its directory takes a new entry says
    // nothing about that (a read-only file of one's own, say).
    if (::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) != 0) {
      return std::unexpected(
          sandbox_error(fmt::format("failed to write file: {}: {}", request.path, os_error(errno)), "write_file"));
    }
    // A file with other links is one file under several names: a new file
    // renamed over one name would leave the others with the old content.
    if (old.st_nlink > 1) return in_place();
  }
  // The content goes to a new file beside the old one, which replaces it
  // only once complete: a write that fails (a full disk, a file size limit)
  // leaves the old content as it was. The new file takes the mode, owner and
  // group the old one had; a file that did not exist gets the request's mode
  // through open(), so the umask (or the directory's default ACL) applies as
  // it does to any file a program creates.
  //
  // Set-user and set-group bits are not carried over to new content (a write
  // to the file itself drops them too).
  const mode_t create_mode = existed ? 0600 : static_cast<mode_t>(request.mode & 0777);
  auto temp = TempFile::create(dir, create_mode);
  if (!temp) {
    if (!existed) return failed(temp.error());
    // The file may be writable while its directory takes no new entry.
    return std::unexpected(sandbox_error(
        fmt::format("failed to write file: cannot create a temporary file in its directory (the new content is "
                    "written beside the file and then renamed over it): {}",
                    os_error(temp.error())),
        "write_file"));
  }
  if (existed) {
    struct stat mine {};
    if (::fstat(temp->fd(), &mine) != 0) return failed(errno);
    if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) && ::fchown(temp->fd(), old.st_uid, old.st_gid) != 0) {
      // Someone else's file (or group) that the caller may write but not
      // give away: a new file could not be theirs, so the old one takes the
      // content itself, keeping its owner.
      temp->discard();
      return in_place();
    }
  }
  // Cancelled meanwhile: no need to write what will never go in place.
  if (gate.cancelled()) return std::unexpected(write_cancelled());
  if (int err = write_all(temp->fd(), content, 0)) return failed(err);
  if (existed) (void)::fchmod(temp->fd(), old.st_mode & 0777);  // best effort, as the mode always was
  if (int err = temp->seal()) return failed(err);
  // Writers of this name in this process put their files in place one at a
  // time, each right after its last check for cancellation.
  struct stat here {};
  if (::fstat(dir, &here) != 0) return failed(errno);
  std::unique_lock turn(writers_turn(file_key(here) * 31 + std::hash<std::string>{}(name)));
  if (!gate.commit()) {
    turn.unlock();
    temp->discard();
    return std::unexpected(write_cancelled());
  }
  if (int err = temp->replace(name)) return failed(err);
  return WriteStep(WriteFileResult{true, request.path, request.content.size(), std::nullopt});
}

// Reads until `n` bytes are in or the file ends; how many were read.
Result<std::size_t> read_up_to(int fd, char* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // Linux reads at most about 2 GiB per call; ask for less.
    ssize_t r = ::read(fd, dst + got, std::min<std::size_t>(n - got, std::size_t{1} << 30));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sandbox_error(fmt::format("failed to read file: {}", os_error(errno)), "read_file"));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Files below this size are read into the result's string, whatever buffer
// the caller offers: handing a buffer over costs more than copying them.
constexpr std::size_t kHandOverAtLeast = 256 * 1024;

}  // namespace

Result<WriteStep> workspace_write(const fs::path& workspace, const WriteFileRequest& request, rt::CancelGate& gate) {
  if (gate.cancelled()) return std::unexpected(write_cancelled());
  InFlight in_flight;
  if (!in_flight) return std::unexpected(exiting_error("write_file"));
  auto root = open_root(workspace, request.path);
  if (!root) return std::unexpected(root.error());
  // "notes/" names a directory: the walk alone would drop the separator and
  // write a regular file "notes".
  if (request.path.ends_with('/')) {
    return std::unexpected(sandbox_error(fmt::format("failed to write file: {}", os_error(EISDIR)), "write_file"));
  }
  std::vector<MadeDir> made;
  for (int attempt = 0;; ++attempt) {
    auto step = write_once(*root, request, gate, made);
    if (step && !*step && attempt < kMaxVanished) continue;
    if (step && *step) return std::move(**step);
    // A cancelled write leaves no trace: not even the directories it made
    // for the file.
    if (gate.cancelled()) remove_made(root->fd.get(), made);
    if (!step) return std::unexpected(std::move(step.error()));
    return std::unexpected(
        sandbox_error(fmt::format("failed to write file: {}", os_error(ENOENT)), "write_file"));
  }
}

SdkError lock_wait_gave_up(std::string_view path, std::chrono::steady_clock::duration waited,
                           std::string_view holder) {
  const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(waited).count();
  return sandbox_error(fmt::format("failed to write file: {}: {} held the file's lock (an exclusive flock) for the "
                                   "{:.0f} s this write waited for it; nothing was written, the file keeps its old "
                                   "content",
                                   path, holder, seconds),
                       "write_file");
}

SdkError write_cancelled() {
  return sandbox_error("failed to write file: cancelled before anything was written", "write_file");
}

SdkError exiting_error(std::string_view operation) {
  return sandbox_error(
      fmt::format("{}: the process is exiting; nothing was changed", operation == "write_file" ? "failed to write file"
                                                                                              : "failed to delete"),
      operation);
}

void remove_at_exit(const fs::path& dir) { AtExit::get().add(dir); }
void forget_at_exit(const fs::path& dir) { AtExit::get().remove(dir); }

SdkError delete_cancelled() {
  return sandbox_error("failed to delete: cancelled (what was removed before stays removed)", "delete_file");
}

Result<ReadFileResult> workspace_read(const fs::path& workspace, const std::string& path,
                                     const ContentAllocator* allocate) {
  auto root = open_root(workspace, path);
  if (!root) return std::unexpected(root.error());
  auto w = walk(root->fd.get(), root->path, root->relative, {true, false, "read_file"});
  if (!w) return std::unexpected(walk_failure(w.error(), "read_file", "file not found: "));
  Fd fd(w->name.empty() ? ::dup(w->dir.get())
                        : ::openat(w->dir.get(), w->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(sandbox_error(fmt::format("file not found: {}", os_error(errno)), "read_file"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(sandbox_error(fmt::format("file not found: {}", os_error(errno)), "read_file"));
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(sandbox_error(fmt::format("failed to read file: {}", os_error(EISDIR)), "read_file"));
  }
  if (!S_ISREG(st.st_mode)) {  // a FIFO or device would block or never end
    return std::unexpected(sandbox_error(fmt::format("failed to read file: {}", os_error(EINVAL)), "read_file"));
  }
  ReadFileResult r;
  r.path = path;
  r.size = static_cast<uint64_t>(st.st_size);
  r.mode = static_cast<uint32_t>(st.st_mode);
  r.is_dir = false;
  // Sized once, from the status: into the caller's buffer when it gives one
  // (large files only: a small one costs more to hand over than to copy),
  // else into the string. A file that changed size meanwhile is read as it
  // is now, into the string (a rare path, copied once more).
  const auto size = static_cast<std::size_t>(st.st_size);
  std::shared_ptr<ContentBuffer> buffer;
  if (allocate != nullptr && *allocate && size >= kHandOverAtLeast) buffer = (*allocate)(size);
  char* dst = nullptr;
  if (buffer && buffer->size() == size) {
    dst = buffer->data();
  } else {
    buffer.reset();
    r.content.resize(size);
    dst = r.content.data();
  }
  auto got = read_up_to(fd.get(), dst, size);
  if (!got) return std::unexpected(got.error());
  char probe = 0;
  auto more = *got == size ? read_up_to(fd.get(), &probe, 1) : Result<std::size_t>(0);
  if (!more) return std::unexpected(more.error());
  if (*got == size && *more == 0) {
    r.buffer = std::move(buffer);
    return r;
  }
  if (buffer) r.content.assign(dst, *got);
  r.content.resize(*got);
  if (*more == 1) r.content.push_back(probe);
  char chunk[65536];
  for (;;) {
    auto n = read_up_to(fd.get(), chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    r.content.append(chunk, *n);
  }
  r.size = r.content.size();
  return r;
}

Result<bool> workspace_delete(const fs::path& workspace, const std::string& path, bool recursive,
                              rt::CancelGate& gate) {
  if (gate.cancelled()) return std::unexpected(delete_cancelled());
  InFlight in_flight;
  if (!in_flight) return std::unexpected(exiting_error("delete_file"));
  auto root = open_root(workspace, path);
  if (!root) return std::unexpected(root.error());
  // What is removed is the named entry itself, never what it leads to: a
  // link goes whatever it resolves to (outside the workspace, nowhere),
  // and its target stays. Links in the components before it are walked as
  // always and must stay inside.
  auto entry = walk(root->fd.get(), root->path, root->relative, {false, false, "delete_file"});
  if (!entry) {
    if (entry.error().error) return std::unexpected(*entry.error().error);
    return false;  // nothing there to delete
  }
  auto failed = [](int err) -> Result<bool> {
    if (err == ECANCELED) return std::unexpected(delete_cancelled());
    return std::unexpected(sandbox_error(fmt::format("failed to delete: {}", os_error(err)), "delete_file"));
  };
  if (entry->name.empty()) {
    // The workspace root itself, named without a link ("", ".", "a/..").
    if (!recursive) return failed(EBUSY);
    if (int err = remove_tree_contents(entry->dir.get(), &gate)) return failed(err);
    // The root stays; the delete is done, and reported so, unless the caller
    // cancelled it first.
    if (!gate.commit()) return failed(ECANCELED);
    return true;
  }
  struct stat own {};
  if (::fstatat(entry->dir.get(), entry->name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(own.st_mode) && recursive) {
    Fd sub(::openat(entry->dir.get(), entry->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return failed(errno);
    if (int err = remove_tree_contents(sub.get(), &gate)) return failed(err);
  }
  // The named entry goes last, and only if the caller has not cancelled the
  // delete by then: a delete reported cancelled leaves it in place.
  if (!gate.commit()) return failed(ECANCELED);
  if (::unlinkat(entry->dir.get(), entry->name.c_str(), S_ISDIR(own.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return failed(errno);
  }
  return true;
}

Result<ListFilesResult> workspace_list(const fs::path& workspace, const std::string& path, bool recursive) {
  auto root = open_root(workspace, path);
  if (!root) return std::unexpected(root.error());
  auto not_dir = [&] { return sandbox_error(fmt::format("not a directory: {}", path), "list_files", kKindBadPath); };
  auto w = walk(root->fd.get(), root->path, root->relative, {true, false, "list_files"});
  if (!w) {
    if (w.error().error) return std::unexpected(*w.error().error);
    return std::unexpected(not_dir());
  }
  Fd dir;
  if (w->name.empty()) {
    dir = std::move(w->dir);
  } else {
    dir = Fd(::openat(w->dir.get(), w->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::unexpected(not_dir());
  }
  ListFilesResult r;
  r.path = path;
  if (auto c = collect(dir.get(), recursive, r.files, r.error); !c) return std::unexpected(c.error());
  r.total = r.files.size();
  return r;
}

bool remove_tree(const fs::path& dir) {
  if (dir.native().find('\0') != std::string::npos) return false;
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT;
  if (remove_tree_contents(fd.get()) != 0) return false;
  fd.reset();
  return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

}  // namespace kavro::sandbox::providers::wasm
