/*
 * Tests opening the heap dump explorer store: a directory-backed LMDB environment whose data.mdb
 * and lock.mdb files are created on first open, with six named database handles. The tests fix
 * which failures map to the Io, Lmdb, Decoding and EnvironmentAlreadyOpen error kinds and their
 * exact display text. They also check that a directory stays registered as open for as long as its
 * HeapDumpExplorer lives, whatever path reaches it, and that a failed open registers nothing. A
 * write transaction marks the environment as written by its own thread until it is committed or
 * destroyed.
 */
#include "heap_dump_explorer/store/environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "heap_dump_explorer/store/tables.h"
#include "heap_dump_explorer/store/transaction.h"
#include "support/temp_dir.h"

namespace varnox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Exact display text of the EnvironmentAlreadyOpen error, shared by the refusal tests.
const char* ALREADY_OPEN =
    "environment already open in this program; close it to be able to open it again with different options";

// A nonexistent directory is not created on demand; the OS error surfaces as an Io error.
TEST(OpenExplorer, MissingPathIsAnOsErrorAndRegistersNothing) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing";
  Result<HeapDumpExplorer, StoreError> explorer = open_explorer(missing.string());
  ASSERT_FALSE(explorer);
  EXPECT_EQ(explorer.error().kind(), StoreError::Kind::Io);
  // Io errors display as the strerror text followed by "(os error N)", here with N = 2.
  EXPECT_EQ(explorer.error().to_string(), std::string(std::strerror(ENOENT)) + " (os error 2)");
  EXPECT_FALSE(fs::exists(missing));
}

TEST(OpenExplorer, PathWithANulByteIsRefused) {
  TempDir dir;
  // The length-taking string constructor keeps the embedded NUL, which would otherwise end the
  // literal at that point.
  std::string path = dir.str() + std::string("\0/junk", 6);
  Result<HeapDumpExplorer, StoreError> explorer = open_explorer(path);
  ASSERT_FALSE(explorer);
  EXPECT_EQ(explorer.error().to_string(), "file name contained an unexpected NUL byte");
  // The refusal happens before any store file is made, even in the valid directory that precedes
  // the NUL.
  EXPECT_FALSE(fs::exists(dir.path() / "data.mdb"));
}

TEST(OpenExplorer, EmptyDirectoryGetsTheStoreFiles) {
  TempDir dir;
  Result<HeapDumpExplorer, StoreError> explorer = open_explorer(dir.str());
  ASSERT_TRUE(explorer) << explorer.error().to_string();
  EXPECT_TRUE(fs::exists(dir.path() / "data.mdb"));
  EXPECT_TRUE(fs::exists(dir.path() / "lock.mdb"));
  // The data file is created readable and writable by its owner only (mode 0600).
  EXPECT_EQ(fs::status(dir.path() / "data.mdb").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The six handles are distinct databases of this environment.
  const DatabaseHandle handles[] = {explorer->primary,          explorer->referrers,
                                    explorer->types,            explorer->types_size_index,
                                    explorer->types_subtree_size_index, explorer->type_summaries};
  // Every handle points back to this explorer's environment, and each dbi differs from all earlier
  // ones.
  for (size_t i = 0; i < std::size(handles); ++i) {
    EXPECT_EQ(handles[i].env_identity, explorer->env.get());
    for (size_t j = 0; j < i; ++j) EXPECT_NE(handles[i].dbi, handles[j].dbi);
  }
}

TEST(OpenExplorer, ReopenKeepsContents) {
  TempDir dir;
  {
    Result<HeapDumpExplorer, StoreError> explorer = open_explorer(dir.str());
    ASSERT_TRUE(explorer);
    Result<WriteTransaction, StoreError> txn = begin_write(explorer->env);
    ASSERT_TRUE(txn);
    ASSERT_TRUE(put_type_summary(*txn, explorer->type_summaries, TypeSelector::named("t"), {3, 4}));
    ASSERT_TRUE(commit(std::move(*txn)));
  }
  Result<HeapDumpExplorer, StoreError> explorer = open_explorer(dir.str());
  ASSERT_TRUE(explorer) << explorer.error().to_string();
  Result<ReadTransaction, StoreError> txn = begin_read(explorer->env);
  ASSERT_TRUE(txn);
  auto row = get_type_summary(*txn, explorer->type_summaries, TypeSelector::named("t"));
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (TypeSummary{3, 4}));
}

TEST(OpenExplorer, SecondOpenRefusedThroughAnySpellingUntilTheFirstCloses) {
  TempDir dir;
  fs::create_directory(dir.path() / "store");
  fs::create_directory_symlink(dir.path() / "store", dir.path() / "link");
  const fs::path spellings[] = {
      dir.path() / "store",
      dir.path() / "link",
      dir.path() / "store" / "." / ".." / "store",
      fs::relative(dir.path() / "store", fs::current_path()),
  };
  // Held in an optional so that reset() can close the first environment partway through the test.
  std::optional<HeapDumpExplorer> first;
  {
    Result<HeapDumpExplorer, StoreError> opened = open_explorer(spellings[0].string());
    ASSERT_TRUE(opened) << opened.error().to_string();
    first = std::move(*opened);
  }
  // The refusal is by directory identity, not by path text: a symlink, a path through "." and
  // "..", and a relative path all reach the open store.
  for (const fs::path& spelling : spellings) {
    Result<HeapDumpExplorer, StoreError> second = open_explorer(spelling.string());
    ASSERT_FALSE(second) << spelling;
    EXPECT_EQ(second.error().kind(), StoreError::Kind::EnvironmentAlreadyOpen);
    EXPECT_EQ(second.error().to_string(), ALREADY_OPEN);
  }
  // Closing the first environment removes its registration, so the next open succeeds, even
  // through the symlink.
  first.reset();
  Result<HeapDumpExplorer, StoreError> again = open_explorer(spellings[1].string());
  EXPECT_TRUE(again) << again.error().to_string();
}

// A directory renamed while open is the same directory under a new path: a
// second environment on its files would not share the first one's writer
// lock. The refusal leaves nothing registered.
TEST(OpenExplorer, OpenDirectoryReachedUnderANewPathIsRefused) {
  TempDir dir;
  fs::create_directory(dir.path() / "store");
  {
    Result<HeapDumpExplorer, StoreError> first = open_explorer((dir.path() / "store").string());
    ASSERT_TRUE(first) << first.error().to_string();
    // Renamed while the first explorer is still open, so the new path names a directory that is
    // already open.
    fs::rename(dir.path() / "store", dir.path() / "renamed");

    Result<HeapDumpExplorer, StoreError> second = open_explorer((dir.path() / "renamed").string());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), StoreError::Kind::EnvironmentAlreadyOpen);
    EXPECT_EQ(second.error().to_string(), ALREADY_OPEN);
  }
  // The first explorer was destroyed at the end of the scope, and the refused second open left
  // nothing behind, so this open succeeds.
  Result<HeapDumpExplorer, StoreError> again = open_explorer((dir.path() / "renamed").string());
  EXPECT_TRUE(again) << again.error().to_string();
}

// The flag is per thread and lasts for the transaction's lifetime: destroying it uncommitted
// clears it, and so does commit.
TEST(WriteTransaction, MarksTheEnvironmentAsWrittenByItsThreadWhileItLives) {
  TempDir dir;
  Result<HeapDumpExplorer, StoreError> explorer = open_explorer(dir.str());
  ASSERT_TRUE(explorer) << explorer.error().to_string();
  const Environment& env = *explorer->env;
  EXPECT_FALSE(env.write_held_by_this_thread());
  {
    Result<WriteTransaction, StoreError> aborted = begin_write(explorer->env);
    ASSERT_TRUE(aborted);
    EXPECT_TRUE(env.write_held_by_this_thread());
    bool seen_elsewhere = true;
    // Another thread never sees the mark, even while this thread holds the write transaction.
    std::thread([&] { seen_elsewhere = env.write_held_by_this_thread(); }).join();
    EXPECT_FALSE(seen_elsewhere);
  }
  EXPECT_FALSE(env.write_held_by_this_thread());
  Result<WriteTransaction, StoreError> committed = begin_write(explorer->env);
  ASSERT_TRUE(committed);
  ASSERT_TRUE(commit(std::move(*committed)));
  EXPECT_FALSE(env.write_held_by_this_thread());
}

TEST(OpenExplorer, RegularFileIsRefusedAndNotRegistered) {
  TempDir dir;
  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "not a directory";
  // A second attempt still fails with Io rather than EnvironmentAlreadyOpen, showing the first
  // failure did not register the path.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<HeapDumpExplorer, StoreError> explorer = open_explorer(file.string());
    ASSERT_FALSE(explorer);
    EXPECT_EQ(explorer.error().kind(), StoreError::Kind::Io) << explorer.error().to_string();
    EXPECT_NE(explorer.error().to_string().find(" (os error "), std::string::npos);
  }
}

TEST(OpenExplorer, ForeignDataFileIsInvalidAndDoesNotBlockLaterOpens) {
  TempDir dir;
  {
    std::ofstream data(dir.path() / "data.mdb", std::ios::binary);
    // 16384 bytes of 'x' are present but are not a valid LMDB data file.
    data << std::string(16384, 'x');
  }
  Result<HeapDumpExplorer, StoreError> explorer = open_explorer(dir.str());
  ASSERT_FALSE(explorer);
  EXPECT_EQ(explorer.error().to_string(), "MDB_INVALID: File is not an LMDB file");

  fs::remove(dir.path() / "data.mdb");
  fs::remove(dir.path() / "lock.mdb");
  // After the foreign files are removed the same directory opens, so the MDB_INVALID failure did
  // not register it.
  Result<HeapDumpExplorer, StoreError> retry = open_explorer(dir.str());
  EXPECT_TRUE(retry) << retry.error().to_string();
}

TEST(StoreErrorTexts, LmdbAndOsCodesMapToTheirKinds) {
  struct Case {
    int rc;
    StoreError::Kind kind;
    const char* text;
  } cases[] = {
      {MDB_NOTFOUND, StoreError::Kind::Lmdb, "MDB_NOTFOUND: No matching key/data pair found"},
      {MDB_MAP_FULL, StoreError::Kind::Lmdb, "MDB_MAP_FULL: Environment mapsize limit reached"},
      {MDB_READERS_FULL, StoreError::Kind::Lmdb, "MDB_READERS_FULL: Environment maxreaders limit reached"},
      {MDB_TXN_FULL, StoreError::Kind::Lmdb, "MDB_TXN_FULL: Transaction has too many dirty pages - transaction too big"},
      {MDB_BAD_VALSIZE, StoreError::Kind::Lmdb,
       "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size"},
      {-30779, StoreError::Kind::Lmdb, "MDB_PROBLEM: Unexpected problem - txn should abort"},
  };
  // LMDB's own negative codes map to the Lmdb kind, shown as the code's name, a colon and LMDB's
  // description; a code given only as a number is still named this way.
  for (const Case& c : cases) {
    StoreError error = StoreError::from_return_code(c.rc);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.to_string(), c.text);
  }
  // A positive errno value maps to Io and uses the same "(os error N)" form as the open failures
  // above.
  StoreError os = StoreError::from_return_code(EACCES);
  EXPECT_EQ(os.kind(), StoreError::Kind::Io);
  EXPECT_EQ(os.to_string(), std::string(std::strerror(EACCES)) + " (os error " + std::to_string(EACCES) + ")");
  // Decoding errors prefix their detail with "error while decoding: ".
  EXPECT_EQ(StoreError::decoding("x").to_string(), "error while decoding: x");
}

}  // namespace
}  // namespace varnox
