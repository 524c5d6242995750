// The heartbeat task and the health marker file (worker.h): the HealthCheck
// messages and the marker's path checks.
#include "worker/heartbeat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "log/log.h"
#include "util/env.h"
#include "worker/worker.h"

namespace kavro::worker {

namespace {

int64_t unix_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The shortest time between a heartbeat asked for out of turn and the one before.
constexpr std::chrono::milliseconds kAskedGap{50};

rt::Task<void> heartbeat_task(std::string worker_id, OutboundSender dispatch, ActiveCounter active,
                              std::chrono::milliseconds interval, std::shared_ptr<journal::CoordinatorMarks> marks) {
  // A fixed schedule from the start; ticks missed while a send waited follow
  // one another at once.
  auto next = rt::Clock::now();
  rt::Clock::time_point last{};
  for (;;) {
    // One asked for out of turn (see CoordinatorMarks) leaves the schedule alone.
    bool asked = false;
    if (marks) {
      const auto now = rt::Clock::now();
      if (next > now) asked = (co_await rt::timeout(next - now, marks->asks().recv())).has_value();
    } else {
      co_await rt::sleep_until(next);
    }
    if (!asked) {
      next += interval;
    } else if (const auto since = rt::Clock::now() - last; since < kAskedGap) {
      // Asked for often (a reply each time): at most one extra heartbeat per gap.
      co_await rt::sleep_for(kAskedGap - since);
    }
    last = rt::Clock::now();
    auto msg = build_health_check(worker_id, static_cast<uint32_t>(active->load()));
    if (marks) marks->heartbeat_sending();
    std::optional<uint64_t> place = co_await dispatch.send_counted(std::move(msg));
    if (!place) co_return;
    if (marks) marks->heartbeat_sent(*place);
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

api::v1::ServiceMessage build_health_check(const std::string& worker_id, uint32_t active_invocations) {
  api::v1::ServiceMessage msg;
  msg.set_worker_id(worker_id);
  auto* h = msg.mutable_health_check();
  h->set_timestamp(unix_seconds());
  h->set_status(1);
  h->set_message("Worker healthy");
  h->set_active_invocations(active_invocations);
  return msg;
}

std::string health_dir() { return env::get("KAVRO_HEALTH_DIR").value_or("/tmp/health"); }

std::string health_marker_path(std::string_view dir, std::string_view worker_id) {
  return fmt::format("{}/worker_{}.txt", dir, worker_id);
}

bool is_safe_marker_id(std::string_view id) {
  return id.find('/') == std::string_view::npos && id.find("..") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

rt::JoinHandle<void> Worker::spawn_heartbeat_task(OutboundSender dispatch, ActiveCounter active,
                                                  std::shared_ptr<journal::CoordinatorMarks> marks) const {
  return rt::spawn(heartbeat_task(config_.worker_id, std::move(dispatch), std::move(active),
                                  config_.heartbeat_interval, std::move(marks)));
}

void Worker::write_health_marker() const {
  std::string dir = health_dir();
  std::string path = health_marker_path(dir, config_.worker_id);
  if (!is_safe_marker_id(config_.worker_id)) {
    log::warn(kLogTarget, "Failed to write health marker {}: {}", path, "worker id is not a plain file name");
    return;
  }
  std::string open_dir = dir.empty() ? std::string("/") : dir;
  std::error_code ec;
  std::filesystem::create_directories(open_dir, ec);
  if (ec) {
    log::warn(kLogTarget, "Failed to create health dir {}: {}", dir, ec.message());
    return;
  }
  Fd d{::open(open_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) {
    log::warn(kLogTarget, "Failed to create health dir {}: {}", dir, errno_text(errno));
    return;
  }
  std::string name = fmt::format("worker_{}.txt", config_.worker_id);
  // A fresh file of our own every time: whatever sits under the name (a
  // symbolic or hard link to another file included) is unlinked, never
  // written through.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd f{::openat(d.fd, name.c_str(), flags, 0644)};
  if (f.fd < 0 && errno == EEXIST && ::unlinkat(d.fd, name.c_str(), 0) == 0) {
    f.fd = ::openat(d.fd, name.c_str(), flags, 0644);
  }
  if (f.fd < 0) {
    log::warn(kLogTarget, "Failed to write health marker {}: {}", path, errno_text(errno));
    return;
  }
  log::debug(kLogTarget, "Wrote health marker file {}", path);
}

void Worker::remove_health_marker() const {
  std::string dir = health_dir();
  std::string path = health_marker_path(dir, config_.worker_id);
  if (!is_safe_marker_id(config_.worker_id)) return;  // never written
  std::string open_dir = dir.empty() ? std::string("/") : dir;
  Fd d{::open(open_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) {
    if (errno != ENOENT) log::warn(kLogTarget, "Failed to remove health marker {}: {}", path, errno_text(errno));
    return;
  }
  std::string name = fmt::format("worker_{}.txt", config_.worker_id);
  if (::unlinkat(d.fd, name.c_str(), 0) != 0) {
    if (errno != ENOENT) log::warn(kLogTarget, "Failed to remove health marker {}: {}", path, errno_text(errno));
    return;
  }
  log::debug(kLogTarget, "Removed health marker file {}", path);
}

}  // namespace kavro::worker
