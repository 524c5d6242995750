// The workspace walk under a concurrent attacker: while one thread keeps
// swapping a directory of the workspace for a symbolic link to a directory
// outside it, writes, reads, listings and deletions through that directory
// never touch the outside. A check-then-use resolution (check the path, then
// open it by name) fails this within a few hundred rounds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "sandbox/providers/workspace_fs.h"

namespace kavro::sandbox::providers::wasm {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kavro-race-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// A gate nobody cancels: for the calls that are not about cancellation.
rt::CancelGate& uncancelled() {
  thread_local rt::CancelGate gate;
  return gate;
}

std::size_t count_entries(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

TEST(WorkspaceRace, SwappedDirectoryNeverRedirectsOutside) {
  TempDir base;
  fs::path ws = base.path / "ws";
  fs::path outside = base.path / "outside";
  fs::create_directories(ws / "d");
  fs::create_directories(outside);
  std::ofstream(outside / "secret") << "keep";

  // "d" flips between the real directory and a link to the outside, atomically.
  fs::create_directory_symlink(outside, ws / "d.link");
  std::atomic<bool> stop{false};
  std::thread attacker([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, (ws / "d").c_str(), AT_FDCWD, (ws / "d.link").c_str(), RENAME_EXCHANGE);
    }
  });

  int written = 0, refused = 0;
  for (int i = 0; i < 1000; ++i) {
    auto w = workspace_write(ws, WriteFileRequest{"d/f" + std::to_string(i % 7), "x", 0644}, uncancelled());
    (w ? written : refused)++;
    (void)workspace_read(ws, "d/secret");
    (void)workspace_list(ws, "d", true);
    (void)workspace_delete(ws, "d/secret", false, uncancelled());
  }
  stop = true;
  attacker.join();

  EXPECT_EQ(count_entries(outside), 1u);
  std::ifstream in(outside / "secret");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
  // Both outcomes occurred, so the swap really raced the operations.
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0);
}

TEST(WorkspaceWalk, DeepPathsNeedFewDescriptors) {
  TempDir base;
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "d/";
  deep += "f.txt";
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;  // far fewer than the path's depth
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto written = workspace_write(base.path, WriteFileRequest{deep, "deep", 0644}, uncancelled());
  auto read = workspace_read(base.path, deep);
  auto through_link = [&] {
    // A link whose target climbs back up through ".." many levels.
    std::string up;
    for (int i = 0; i < 399; ++i) up += "../";
    fs::create_directory_symlink(up + "d", base.path / fs::path(deep).parent_path() / "up");
    return workspace_read(base.path, deep.substr(0, deep.size() - 5) + "up/" + deep.substr(4));  // up = d/d, then 398 more
  }();
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->content, "deep");
  ASSERT_TRUE(through_link) << through_link.error().to_string();
  EXPECT_EQ(through_link->content, "deep");
}

TEST(WorkspaceWalk, DeepTreesAreListedAndRemovedWithFewDescriptors) {
  TempDir base;
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "d/";
  ASSERT_TRUE(workspace_write(base.path, WriteFileRequest{deep + "f.txt", "deep", 0644}, uncancelled()));
  ASSERT_TRUE(workspace_write(base.path, WriteFileRequest{"t/" + deep + "g.txt", "deep", 0644}, uncancelled()));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;  // far fewer than the tree's depth
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto listed = workspace_list(base.path, "d", true);
  auto deleted = workspace_delete(base.path, "d", true, uncancelled());
  bool removed = remove_tree(base.path / "t");
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->total, 400u);  // 399 directories below "d", then the file
  EXPECT_EQ(listed->files.front().path, "d");
  EXPECT_EQ(listed->files.back().path, deep.substr(2) + "f.txt");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(fs::exists(base.path / "d"));
  EXPECT_TRUE(removed);
  EXPECT_FALSE(fs::exists(base.path / "t"));
}

// Listings racing writers that rename their temporary files into place: a
// listing may read a temporary name just before the rename, and must still
// never show it (nor fail because it vanished).
TEST(WorkspaceRace, ListingsNeverNameAWritersTemporaryFile) {
  TempDir base;
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      while (!stop.load()) {
        auto r = workspace_write(base.path, WriteFileRequest{"f" + std::to_string(w), std::string(64, 'x'), 0644}, uncancelled());
        ASSERT_TRUE(r) << r.error().to_string();
        ++writes;
      }
    });
  }
  std::atomic<int> listings{0};
  std::vector<std::string> shown;
  std::mutex shown_m;
  std::vector<std::thread> listers;
  for (int l = 0; l < 3; ++l) {
    listers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto r = workspace_list(base.path, ".", false);
        ASSERT_TRUE(r) << r.error().to_string();
        for (const auto& f : r->files) {
          if (f.name.starts_with("f")) continue;
          std::lock_guard lk(shown_m);
          shown.push_back(f.name);
        }
        ++listings;
      }
    });
  }
  for (auto& t : listers) t.join();
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(shown, std::vector<std::string>{});
  EXPECT_GT(writes.load(), 100);
  EXPECT_EQ(listings.load(), 60000);
}

// A write cancelled before it began changes nothing, on either path (a new
// file renamed into place, or a file written in place).
TEST(WorkspaceWrite, ACancelledWriteChangesNothing) {
  TempDir base;
  std::ofstream(base.path / "single") << "old";
  std::ofstream(base.path / "linked") << "old";
  fs::create_hard_link(base.path / "linked", base.path / "other-name");
  rt::CancelGate cancelled;
  ASSERT_TRUE(cancelled.cancel());
  for (const char* name : {"single", "linked", "new"}) {
    auto r = workspace_write(base.path, WriteFileRequest{name, "new", 0644}, cancelled);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(), "Sandbox error (write_file): failed to write file: cancelled before anything was written");
  }
  for (const char* name : {"single", "linked", "other-name"}) {
    std::ifstream in(base.path / name);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "old") << name;
  }
  EXPECT_FALSE(fs::exists(base.path / "new"));
  EXPECT_EQ(count_entries(base.path), 3u);
}

TEST(ResolvePath, LexicalTable) {
  TempDir base;
  fs::path root = fs::canonical(base.path);
  struct Case {
    const char* path;
    const char* expected;  // relative to the root; nullptr: denied
  };
  for (auto c : {Case{"/etc/passwd", "etc/passwd"}, Case{"a/../b.txt", "b.txt"}, Case{"", ""}, Case{"/", ""},
                 Case{".", ""}, Case{"//a//./b/", "a/b"}, Case{"../x", nullptr}, Case{"a/../../x", nullptr},
                 Case{"../../../../etc", nullptr}}) {
    auto r = resolve_in_workspace(base.path, c.path);
    if (c.expected == nullptr) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().to_string(), "Sandbox error (resolve_path): path traversal denied");
      EXPECT_EQ(r.error().code(), kKindBadPath);
    } else {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*r, std::string(c.expected).empty() ? root : root / c.expected) << c.path;
    }
  }
  auto missing = resolve_in_workspace(base.path / "missing", "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), kKindGeneral);
  EXPECT_TRUE(missing.error().to_string().starts_with("Sandbox error (resolve_path): workspace path error: "));
}

// A read fills the caller's buffer, sized once to the file, for a large file;
// a small file, a buffer refused, or one of another size leave the content
// in the result's string. Either way the bytes are the file's.
struct VectorBuffer final : ContentBuffer {
  explicit VectorBuffer(std::size_t n) : bytes(n) {}
  char* data() override { return bytes.data(); }
  std::size_t size() const override { return bytes.size(); }
  std::vector<char> bytes;
};

TEST(WorkspaceRead, FillsTheCallersBufferSizedOnce) {
  TempDir base;
  std::string big(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  std::ofstream(base.path / "big", std::ios::binary) << big;
  std::ofstream(base.path / "small") << "small";
  std::vector<std::size_t> asked;
  struct Case {
    const char* name;
    std::function<std::shared_ptr<ContentBuffer>(std::size_t)> make;
    bool in_buffer;
  };
  const Case cases[] = {
      {"exact", [&](std::size_t n) { asked.push_back(n); return std::make_shared<VectorBuffer>(n); }, true},
      {"refused", [&](std::size_t n) { asked.push_back(n); return std::shared_ptr<ContentBuffer>(); }, false},
      {"wrong size", [&](std::size_t n) { asked.push_back(n); return std::make_shared<VectorBuffer>(n - 1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked.clear();
    ContentAllocator alloc = c.make;
    auto r = workspace_read(base.path, "big", &alloc);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(asked, std::vector<std::size_t>{big.size()});
    EXPECT_EQ(r->size, big.size());
    if (c.in_buffer) {
      ASSERT_TRUE(r->buffer);
      EXPECT_TRUE(r->content.empty());
      EXPECT_EQ(std::string(r->buffer->data(), r->buffer->size()), big);
    } else {
      EXPECT_FALSE(r->buffer);
      EXPECT_EQ(r->content, big);
    }
    auto small = workspace_read(base.path, "small", &alloc);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->content, "small");
    EXPECT_FALSE(small->buffer);
  }
}

}  // namespace
}  // namespace kavro::sandbox::providers::wasm
