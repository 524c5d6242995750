// The file-system side of the embedded sandbox's workspace: race-free walks
// from an open descriptor of the workspace root (openat with O_NOFOLLOW, one
// component at a time) and the four operations built on them. Blocking
// calls; WasmSandbox runs them on the runtime's blocking pool.
//
// Symbolic links met by a walk are resolved by the walk itself (at most 40),
// against the workspace root: a link whose target leaves the workspace is
// refused with "path traversal denied" (kind 8). Because every step opens the
// next component relative to a descriptor already held, with O_NOFOLLOW, a
// component swapped for a link after it was checked cannot redirect the
// operation outside the root. An absolute link may spell the root either
// canonically or as the workspace path was given (through a linked TMPDIR,
// say). Deleting a link removes the link, whatever it resolves to (outside
// the workspace or nowhere): its target is never looked at.
//
// Listing and removing walk a tree of any depth with a bounded number of
// open descriptors (see walk_tree in the .cc).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/cancel_gate.h"
#include "runtime/lock.h"
#include "sandbox/types.h"

namespace kavro::sandbox::providers::wasm {

// Lexical confinement: the absolute path of `path` under the canonical
// `workspace`, or "workspace path error: {}" / "path traversal denied". A path
// holding a NUL byte is refused first ("path contains a NUL byte", kind 8):
// the checks read the whole text, a system call only the text up to the NUL.
Result<std::filesystem::path> resolve_in_workspace(const std::filesystem::path& workspace, std::string_view path);

// Removes the directory `dir` and everything in it, never following a link,
// with a bounded number of descriptors and no recursion whatever its depth.
// True when it is gone (or was never there).
bool remove_tree(const std::filesystem::path& dir);

// Process exit (exit(), a normal interpreter exit) with writes in flight:
// threads still writing would be cut off mid-file, leaving a file written in
// place neither old nor new, and nothing would remove the temporary
// workspaces of sandboxes never destroyed. So every write and delete counts
// itself in flight while it may change a file, and an exit hook (installed
// with the first temporary workspace) refuses new ones, waits up to
// kExitWait for those in flight to end, then removes every temporary
// workspace registered here. A write refused so changed nothing (see
// exiting_error). A forked child starts with none registered: the parent's
// directories are the parent's to remove.
inline constexpr std::chrono::seconds kExitWait{10};
void remove_at_exit(const std::filesystem::path& dir);
// The directory is removed by its owner now; the exit hook leaves it alone.
void forget_at_exit(const std::filesystem::path& dir);
// The error of a write or delete refused because the process is exiting.
SdkError exiting_error(std::string_view operation);

// Descriptors that carry a file's lock are not inherited by a forked child:
// the lock belongs to the open file description, which a child's copy would
// keep locked for as long as the child lives, long after this process let
// go of it. Every descriptor a write in place locks is opened and closed
// through here, and a child closes its copies as it starts (its own close
// leaves the parent's lock alone).
// Both as openat and close, close_lockable answering 0 or the errno.
int open_lockable(int dir, const char* name, int flags);
int close_lockable(int fd);

// How long a write in place waits for its file's lock: another program may
// hold it for good, and the call must not wait with it.
inline constexpr std::chrono::seconds kInPlaceLockWait{30};
// The longest pause between two attempts at a file's lock: how late a write
// notices that the lock was let go, at most. The pauses grow to it from
// 1 ms, so that many writes waiting a long time cost next to no CPU.
inline constexpr std::chrono::milliseconds kLockRetryMax{250};

// A write in place whose file's lock another program holds. The file stays
// open (the lock is asked for again on this descriptor) until the write is
// done, given up or cancelled; nothing of the new content is written before
// the lock is held. Writes of this process waiting for the same file take
// turns (an async lock per file): only the one whose turn it is asks for the
// lock again, the others wait without polling and get their turn the moment
// the one before is done. Blocking calls, each short: the waiting, for the
// turn and between attempts, is the caller's.
class InPlaceWrite {
 public:
  // `fd`, open for writing through open_lockable, is taken over; `st` is its
  // status.
  InPlaceWrite(int fd, const struct stat& st);
  ~InPlaceWrite();
  InPlaceWrite(const InPlaceWrite&) = delete;
  InPlaceWrite& operator=(const InPlaceWrite&) = delete;

  // The turn among this process's writes waiting for the file, to hold
  // while asking for the lock (take_turn) and pass on with the outcome.
  rt::AsyncMutex& turn();
  void take_turn(rt::LockGuard held) { held_ = std::move(held); }

  // One attempt without waiting: the result once written; nullopt while the
  // lock is still held elsewhere. Once the lock is held, the write commits
  // through `gate` right before the first byte changes: a write cancelled
  // first leaves the file as it was ("write cancelled"). Every outcome but
  // nullopt closes the file (its lock goes with it) and passes the turn on.
  Result<std::optional<WriteFileResult>> attempt(const WriteFileRequest& request, rt::CancelGate& gate);

  // Who holds the file's lock now, in words for an error: "this process
  // (pid N)", "another program (pid N, name)", or "another program" when the
  // system does not say. Blocking (reads /proc/locks).
  std::string holder() const;

 private:
  int fd_;
  uint64_t fork_generation_;
  dev_t dev_;
  ino_t ino_;
  std::shared_ptr<rt::AsyncMutex> turn_;
  rt::LockGuard held_;
};

// Where a write stands after its first step: done, or waiting for the lock of
// a file written in place.
using WriteStep = std::variant<WriteFileResult, std::shared_ptr<InPlaceWrite>>;

// Writes the content to a new file beside the target (unnamed until then,
// where the file system allows) and renames it into place: the old content
// stays whole until the new one is complete. A file that existed keeps its
// permission bits (set-id bits dropped), owner and group; a new one gets the
// request's mode as open() gives it (the umask applies). A file the caller
// may not write is refused, naming the path, even where its directory would
// take the new file. A file with other links, or another user's file that the
// caller may write but could not give a new file to, is written in place:
// every name sees the new content and the owner stays, but a write that
// fails part-way can leave it mixed; writers of one file take turns, so it
// always ends with one writer's whole content. When another program holds
// that file's lock the step returns an InPlaceWrite to try again later.
//
// The write commits through `gate` right before the new content takes the
// file's place (the rename, or the first byte written in place), under a lock
// that writers of the same file in this process take too: a write cancelled
// before that point changes nothing (the parent directories it made are
// removed again, when still empty), and one that passed it is in place
// before the next writer's, and can no longer be cancelled. Listings never name the temporary files this process's writers
// hold or held (and show everything else, a user's file of any name
// included). An entry whose name is not UTF-8 is not listed (no text would
// name it to the other operations): the listing's `error` says how many were
// left out, and which.
Result<WriteStep> workspace_write(const std::filesystem::path& workspace, const WriteFileRequest& request,
                                  rt::CancelGate& gate);
// The error of a write that gave up waiting for its file's lock after
// `waited`, naming who held it (InPlaceWrite::holder); the file keeps its old
// content.
SdkError lock_wait_gave_up(std::string_view path, std::chrono::steady_clock::duration waited,
                           std::string_view holder);
// The error of a write whose caller cancelled it before it changed anything.
SdkError write_cancelled();
// Reads a file whole, into a buffer made by `allocate` when given (see
// ContentAllocator), else into the result's string; either sized once.
Result<ReadFileResult> workspace_read(const std::filesystem::path& workspace, const std::string& path,
                                      const ContentAllocator* allocate = nullptr);
// A recursive delete looks at `gate` between entries and ends once it is
// cancelled (what it removed before stays removed); the named entry itself
// goes only after a commit through `gate`, so a delete reported cancelled
// has left it in place.
Result<bool> workspace_delete(const std::filesystem::path& workspace, const std::string& path, bool recursive,
                              rt::CancelGate& gate);
// The error of a delete cancelled before it removed the named entry.
SdkError delete_cancelled();
Result<ListFilesResult> workspace_list(const std::filesystem::path& workspace, const std::string& path, bool recursive);

}  // namespace kavro::sandbox::providers::wasm
