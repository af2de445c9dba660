/*
 * Builds real directory trees in temporary directories and checks which of them context_paths
 * accepts, which resolved paths it returns and which error kind it refuses with. Three tests are
 * tables of rows passed to run, which makes a fresh Tree for each row, lets the row's setup add to
 * it and compares the result. A row's budget is a number of bytes that also has to cover the
 * 100-byte Dockerfile in every Tree. The tests for the entry limit, for deep nesting and for a
 * missing checkout call context_paths directly, as they need several calls on one tree or no tree.
 */
#include "docker/context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace calderix::docker::context {
namespace {

namespace fs = std::filesystem;
using Kind = DockerError::Kind;

// Creates missing parent directories first, as opening the stream would not. The content is
// `bytes` times 'x', so the file's size is exactly what a budget has to cover; a file already
// there is replaced.
void put(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(bytes, 'x');
}

// Empty regular files, made as cheaply as the system allows.
void touch_many(const fs::path& directory, std::size_t count, std::size_t first = 0) {
  fs::create_directories(directory);
  // Names are opened relative to this descriptor, so the path of the directory is resolved once
  // and not again for each of many thousand files.
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The assertion leaves only this helper, not the test that called it.
  ASSERT_GE(dir, 0) << directory;
  // The names are the decimal numbers from `first` up to `first + count - 1`.
  for (std::size_t i = first; i < first + count; ++i) {
    const auto name = std::to_string(i);
    // O_EXCL makes a name that already exists an error, so a second call on the same directory
    // needs a range of numbers not used before.
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  ::close(dir);
}

// A temporary directory holding the checkout "src" (with a 100-byte
// "Dockerfile") and room for things beside it.
struct Tree {
  // Has to stay before `src`, whose initializer reads it.
  testing::TempDir top;
  fs::path src = top / "src";
  Tree() { put(src / "Dockerfile", 100); }
};

// One row: how to fill the tree, what to ask of context_paths and what should come back.
struct Case {
  const char* name;
  std::function<void(const fs::path& top, const fs::path& src)> setup;
  core::BuildRecipe recipe;
  std::uint64_t budget;
  std::optional<Kind> kind;  // nothing: accepted
  // Expected paths relative to the checkout, when accepted.
  const char* context = ".";
  const char* dockerfile = "Dockerfile";
};

// An ASSERT that fails in here returns from run, so the rows after it are not tried; a failed
// EXPECT lets them go on.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    c.setup(tree.top.path(), tree.src);
    auto got = context_paths(tree.src, c.recipe, c.budget);
    if (!c.kind) {
      ASSERT_TRUE(got) << got.error().message();
      // The returned paths are compared as resolved ones, so the root is resolved too; otherwise a
      // temporary directory reached through a link would fail every accepted row.
      const fs::path root = fs::canonical(tree.src);
      // Path comparison goes by elements: `root / "."` would end in an extra "." and differ from
      // `root`, hence the separate case.
      EXPECT_EQ(got->context, std::string_view(c.context) == "." ? root : root / c.context);
      EXPECT_EQ(got->dockerfile, root / c.dockerfile);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), *c.kind) << got.error().message();
    }
  }
}

// The context comes first, then the Dockerfile. Both are relative to the checkout, so a Dockerfile
// inside the context "app" is still written "app/Dockerfile".
const core::BuildRecipe plain{".", "Dockerfile"};
constexpr auto nothing = [](const fs::path&, const fs::path&) {};
constexpr auto budget = Kind::ContextBudget;

// With the Dockerfile's 100 bytes, 1948 more make exactly 2048 and are accepted, while 1949 make
// 2049 and are refused.
TEST(BuildContext, BudgetCountsEveryRegularFileOfTheCheckout) {
  run({
      {"small checkout", nothing, plain, 1024, {}},
      {"exactly the budget", [](auto&, auto& src) { put(src / "a" / "b" / "data", 1948); }, plain, 2048, {}},
      {"one byte over", [](auto&, auto& src) { put(src / "a" / "b" / "data", 1949); }, plain, 2048, budget},
      {"empty directories cost nothing",
       [](auto&, auto& src) { fs::create_directories(src / "a" / "b" / "c"); }, plain, 100, {}},
      {"files outside the context count",
       [](auto&, auto& src) {
         // The context alone holds 10 bytes. The refusal comes from the whole checkout: 100 + 10 +
         // 2000 = 2110, above 2048.
         put(src / "app" / "Dockerfile", 10);
         put(src / "docs" / "big", 2000);
       },
       {"app", "app/Dockerfile"}, 2048, budget},
      {"a link inside the checkout costs nothing",
       [](auto&, auto& src) {
         // Together with the Dockerfile this uses up the budget of 2048, so a single byte charged
         // for either link would turn the row into a refusal.
         put(src / "data", 1948);
         fs::create_symlink("data", src / "again");
         fs::create_directories(src / "dir");
         fs::create_directory_symlink("..", src / "dir" / "up");  // not followed
       },
       plain, 2048, {}},
      {"a sparse file counts at its full size",
       [](auto&, auto& src) {
         put(src / "sparse", 0);
         // Extends the empty file to 1073741824 bytes without writing data, twice the row's budget
         // of 536870912.
         ASSERT_EQ(::truncate((src / "sparse").c_str(), off_t{1} << 30), 0);
       },
       plain, 536870912, budget},
  });
}

// The budget of 1 MiB is far above what these trees hold, so a refusal comes from the kind of
// entry or from where a link leads, not from size.
TEST(BuildContext, CheckoutMayHoldOnlyDirectoriesFilesAndLinksThatStayInside) {
  run({
      {"link to a host file outside the context",
       [](auto&, auto& src) {
         put(src / "app" / "Dockerfile", 1);
         fs::create_directories(src / "docs");
         // The link lies in "docs" while the context is "app", so the row shows that entries
         // outside the context are examined too.
         fs::create_symlink("/etc/passwd", src / "docs" / "passwd");
       },
       {"app", "app/Dockerfile"}, 1 << 20, budget},
      {"relative link out of the checkout",
       [](auto& top, auto& src) {
         // The target exists, so the link is refused for leaving the checkout and not for being
         // broken.
         put(top / "secret", 1);
         fs::create_symlink("../secret", src / "secret");
       },
       plain, 1 << 20, budget},
      {"link into a sibling named like the checkout",
       [](auto& top, auto& src) {
         // "src-other" begins with "src": comparing the two paths as plain text prefixes would
         // take this target for one inside the checkout.
         put(top / "src-other" / "file", 1);
         fs::create_symlink(top / "src-other" / "file", src / "file");
       },
       plain, 1 << 20, budget},
      {"link to the checkout root itself", [](auto&, auto& src) { fs::create_directory_symlink(src, src / "root"); },
       plain, 1 << 20, {}},
      {"broken link", [](auto&, auto& src) { fs::create_symlink("missing", src / "dangling"); }, plain, 1 << 20,
       budget},
      {"link through a file", [](auto&, auto& src) { fs::create_symlink("Dockerfile/x", src / "through"); }, plain,
       1 << 20, budget},
      {"looping links",
       [](auto&, auto& src) {
         fs::create_symlink("b", src / "a");
         fs::create_symlink("a", src / "b");
       },
       plain, 1 << 20, budget},
      {"link to itself", [](auto&, auto& src) { fs::create_symlink("self", src / "self"); }, plain, 1 << 20, budget},
      {"named pipe", [](auto&, auto& src) { ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0); }, plain, 1 << 20,
       budget},
  });
}

// Accepted rows expect the resolved location: a context given as "alias" comes back as "real", and
// a Dockerfile given as "Linked" comes back as "Dockerfile".
TEST(BuildContext, RecipePathsMustResolveInsideTheCheckout) {
  run({
      {"Dockerfile outside the context but inside the checkout",
       [](auto&, auto& src) { fs::create_directories(src / "app"); }, {"app", "Dockerfile"}, 1 << 20, {}, "app"},
      {"context and Dockerfile below the root", [](auto&, auto& src) { put(src / "app" / "build" / "Containerfile", 1); },
       {"app", "app/build/Containerfile"}, 1 << 20, {}, "app", "app/build/Containerfile"},
      {"context through a link inside the checkout",
       [](auto&, auto& src) {
         fs::create_directories(src / "real");
         fs::create_directory_symlink("real", src / "alias");
       },
       {"alias", "Dockerfile"}, 1 << 20, {}, "real"},
      {"Dockerfile as a link inside the checkout",
       [](auto&, auto& src) { fs::create_symlink("Dockerfile", src / "Linked"); }, {".", "Linked"}, 1 << 20, {}},
      {"context climbing to a sibling", [](auto& top, auto&) { put(top / "other" / "Dockerfile", 1); },
       {"../other", "Dockerfile"}, 1 << 20, budget},
      {"context in a sibling named like the checkout", [](auto& top, auto&) { put(top / "src-other" / "x", 1); },
       {"../src-other", "Dockerfile"}, 1 << 20, budget},
      {"context through a link out of the checkout",
       [](auto& top, auto& src) {
         fs::create_directories(top / "other");
         fs::create_directory_symlink(top / "other", src / "out");
       },
       {"out", "Dockerfile"}, 1 << 20, budget},
      {"absolute Dockerfile outside", [](auto& top, auto&) { put(top / "Dockerfile", 1); }, {".", "/etc/passwd"},
       1 << 20, budget},
      {"missing context", nothing, {"missing", "Dockerfile"}, 1 << 20, budget},
      {"missing Dockerfile", nothing, {".", "Missing"}, 1 << 20, budget},
      {"context naming a file", nothing, {"Dockerfile", "Dockerfile"}, 1 << 20, budget},
      {"Dockerfile naming a directory", [](auto&, auto& src) { fs::create_directories(src / "app"); },
       {".", "app"}, 1 << 20, budget},
  });
}

TEST(BuildContext, EntryLimitCountsEveryEntryOfTheCheckout) {
  Tree tree;
  // The Dockerfile, two directories and their files: 100000 entries.
  touch_many(tree.src / "a", 50000);
  // One Dockerfile, two directories, 50000 files in "a" and entry_limit - 50003 in "b" add up to
  // exactly entry_limit.
  touch_many(tree.src / "b", entry_limit - 50000 - 3);
  ASSERT_TRUE(context_paths(tree.src, plain, 1 << 20));

  // Numbering from entry_limit stays clear of the names already in "b". The new file is empty, so
  // only the number of entries can cause the refusal.
  touch_many(tree.src / "b", 1, entry_limit);
  auto over = context_paths(tree.src, plain, 1 << 20);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Kind::ContextBudget);
}

TEST(BuildContext, DeepTreesAreWalkedWithoutRecursion) {
  Tree tree;
  fs::path deep = tree.src;
  // Gives "d/d/d/..." 300 levels below the checkout.
  for (int i = 0; i < 300; ++i) deep /= "d";
  put(deep / "file", 10);
  ASSERT_TRUE(context_paths(tree.src, plain, 110));
  // The deepest file's 10 bytes and the Dockerfile's 100 make 110. Being refused at 109 shows that
  // the walk got to the bottom and counted that file.
  auto over = context_paths(tree.src, plain, 109);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Kind::ContextBudget);
}

// A checkout that cannot be resolved is told apart from one whose content is refused: Io here,
// ContextBudget there.
TEST(BuildContext, UnresolvableCheckoutIsAnIoFailure) {
  testing::TempDir top;
  auto got = context_paths(top / "missing", plain, 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::Io);
}

}  // namespace
}  // namespace calderix::docker::context
