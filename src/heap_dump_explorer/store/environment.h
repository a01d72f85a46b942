// The LMDB environment of one store directory and its six databases.
//
// A directory may be open at most once per process: `OPEN_ENVIRONMENTS`
// holds the canonical paths of the open environments, with their
// directories' identities, from the moment mdb_env_open succeeds until the
// environment is closed, which happens when the last holder of its shared
// handle lets go. LMDB does not allow two environments on the same files in
// one process.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_STORE_ENVIRONMENT_H_
#define VARNOX_HEAP_DUMP_EXPLORER_STORE_ENVIRONMENT_H_

#include <lmdb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "heap_dump_explorer/store/error.h"

namespace varnox {

inline constexpr size_t MAP_SIZE = size_t{64} << 30;  // 64 GiB, never changed
inline constexpr MDB_dbi MAX_DBS = 7;                 // six are used

// A directory's identity on its file system, whatever path reaches it.
struct DirectoryIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;

  friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

class Environment {
 public:
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  // Removes the path from the registry and closes the environment, both
  // under the registry's lock.
  ~Environment();

  MDB_env* raw() const { return env_; }
  const std::string& canonical_path() const { return canonical_path_; }

  // Whether the calling thread holds this environment's write transaction.
  // LMDB's writer lock is not re-entrant: beginning a second write
  // transaction on that thread would wait for itself forever.
  bool write_held_by_this_thread() const {
    return writer_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  friend Result<std::shared_ptr<Environment>, StoreError> open_environment(std::string_view db_path);
  friend class Transaction;

  Environment(MDB_env* env, std::string canonical_path)
      : env_(env), canonical_path_(std::move(canonical_path)) {}

  MDB_env* env_;
  std::string canonical_path_;
  // The thread holding the write transaction, none while there is none. Only
  // the holder stores its own id, so a thread always reads back its own
  // store or a later one.
  mutable std::atomic<std::thread::id> writer_{};
};

// One opened database: LMDB's handle and the environment it belongs to. It is
// only ever used in transactions of that environment.
struct DatabaseHandle {
  const Environment* env_identity = nullptr;
  MDB_dbi dbi = 0;
};

// The store object: the shared environment and the six databases, in their
// creation order.
struct HeapDumpExplorer {
  std::shared_ptr<Environment> env;
  DatabaseHandle primary;
  DatabaseHandle referrers;
  DatabaseHandle types;
  DatabaseHandle types_size_index;
  DatabaseHandle types_subtree_size_index;
  DatabaseHandle type_summaries;
};

// Opens (creating the databases where needed) the store in the existing
// directory `db_path`.
Result<HeapDumpExplorer, StoreError> open_explorer(std::string_view db_path);

// Steps 1 to 6 of the open: canonicalise, refuse a path already open, create
// and open the environment and register it. Exposed for the tests.
Result<std::shared_ptr<Environment>, StoreError> open_environment(std::string_view db_path);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_STORE_ENVIRONMENT_H_
