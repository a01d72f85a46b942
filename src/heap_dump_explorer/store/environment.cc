#include "heap_dump_explorer/store/environment.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "heap_dump_explorer/store/transaction.h"

namespace varnox {
namespace {

constexpr unsigned int ENVIRONMENT_FLAGS = MDB_NOTLS;
constexpr mdb_mode_t FILE_MODE = 0600;

// The environments open in this process: each one's canonical path and its
// directory's identity, so that a directory reached under a second path (a
// rename, a bind mount) is refused as well. The lock is always taken
// exclusively, and only while an environment opens or closes.
struct OpenEnvironments {
  std::shared_mutex lock;
  std::vector<std::pair<std::string, DirectoryIdentity>> open;

  bool contains(const std::string& path, const DirectoryIdentity& identity) const {
    for (const auto& [open_path, open_identity] : open) {
      if (open_path == path || open_identity == identity) return true;
    }
    return false;
  }
};

OpenEnvironments& OPEN_ENVIRONMENTS() {
  static OpenEnvironments* registry = new OpenEnvironments();  // never destroyed: used until exit
  return *registry;
}

Result<std::string, StoreError> canonicalize(std::string_view db_path) {
  // The OS would read the path only up to a NUL and open another directory.
  if (db_path.find('\0') != std::string_view::npos) {
    return std::unexpected(StoreError::io_message("file name contained an unexpected NUL byte"));
  }
  std::string path(db_path);
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return std::unexpected(StoreError::io_errno(errno));
  return std::string(resolved);
}

Result<DirectoryIdentity, StoreError> identify(const std::string& canonical_path) {
  struct stat status{};
  if (stat(canonical_path.c_str(), &status) != 0) return std::unexpected(StoreError::io_errno(errno));
  return DirectoryIdentity{.device = status.st_dev, .inode = status.st_ino};
}

struct DatabaseSpec {
  const char* name;
  unsigned int flags;
};

// Creation order and flags of the six databases.
constexpr DatabaseSpec DATABASES[] = {
    {"primary", MDB_INTEGERKEY},
    {"referrers", MDB_DUPSORT | MDB_INTEGERKEY | MDB_DUPFIXED},
    {"types", MDB_DUPSORT | MDB_DUPFIXED},
    {"types_size_index", MDB_DUPSORT | MDB_DUPFIXED},
    {"types_subtree_size_index", MDB_DUPSORT | MDB_DUPFIXED},
    {"type_summaries", 0},
};

}  // namespace

Environment::~Environment() {
  OpenEnvironments& registry = OPEN_ENVIRONMENTS();
  std::unique_lock guard(registry.lock);
  std::erase_if(registry.open, [&](const auto& entry) { return entry.first == canonical_path_; });
  mdb_env_close(env_);
}

Result<std::shared_ptr<Environment>, StoreError> open_environment(std::string_view db_path) {
  OpenEnvironments& registry = OPEN_ENVIRONMENTS();
  std::unique_lock guard(registry.lock);

  Result<std::string, StoreError> canonical = canonicalize(db_path);
  if (!canonical) return std::unexpected(canonical.error());
  // Taken before the open: opening and closing a second environment on the
  // files of an open one would drop that one's locks on "lock.mdb".
  Result<DirectoryIdentity, StoreError> identity = identify(*canonical);
  if (!identity) return std::unexpected(identity.error());
  if (registry.contains(*canonical, *identity)) return std::unexpected(StoreError::environment_already_open());

  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) return std::unexpected(StoreError::from_return_code(rc));
  rc = mdb_env_set_mapsize(env, MAP_SIZE);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, MAX_DBS);
  if (rc == 0) rc = mdb_env_open(env, canonical->c_str(), ENVIRONMENT_FLAGS, FILE_MODE);
  if (rc != 0) {
    mdb_env_close(env);
    return std::unexpected(StoreError::from_return_code(rc));
  }
  // Reader slots left behind by processes that died mid-read would stay
  // taken until every process closes the environment; free them now.
  int stale = 0;
  mdb_reader_check(env, &stale);

  registry.open.emplace_back(*canonical, *identity);
  return std::shared_ptr<Environment>(new Environment(env, std::move(*canonical)));
}

Result<HeapDumpExplorer, StoreError> open_explorer(std::string_view db_path) {
  Result<std::shared_ptr<Environment>, StoreError> env = open_environment(db_path);
  if (!env) return std::unexpected(env.error());

  // On any failure below, `env` is released on the way out; as its only
  // holder that closes the environment and unregisters its path.
  Result<WriteTransaction, StoreError> txn = begin_write(*env);
  if (!txn) return std::unexpected(txn.error());

  DatabaseHandle handles[std::size(DATABASES)];
  for (size_t i = 0; i < std::size(DATABASES); ++i) {
    MDB_dbi dbi = 0;
    int rc = mdb_dbi_open(txn->raw(), DATABASES[i].name, DATABASES[i].flags | MDB_CREATE, &dbi);
    if (rc != 0) return std::unexpected(StoreError::from_return_code(rc));
    handles[i] = DatabaseHandle{env->get(), dbi};
  }
  if (Result<void, StoreError> committed = commit(std::move(*txn)); !committed) {
    return std::unexpected(committed.error());
  }

  return HeapDumpExplorer{
      .env = std::move(*env),
      .primary = handles[0],
      .referrers = handles[1],
      .types = handles[2],
      .types_size_index = handles[3],
      .types_subtree_size_index = handles[4],
      .type_summaries = handles[5],
  };
}

}  // namespace varnox
