// The values the store keeps and hands out.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_BASE_RECORDS_H_
#define VARNOX_HEAP_DUMP_EXPLORER_BASE_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnox {

using ObjectId = uint64_t;

// Page length of every paged query.
inline constexpr uint64_t OBJECTS_PER_PAGE = 1000;

// A referenced object of this type is never entered by the searches, and
// references to it are not edges of the subtree-size walk.
inline constexpr std::string_view MODULE_TYPE_NAME = "builtins.module";

// The key of the aggregate rows; a type literally named so shares it.
inline constexpr std::string_view ALL_TYPES_KEY = "All Types";

// The discriminants of the Python `EstimatorPrecision` variants.
enum class EstimatorPrecision : uint8_t {
  NoEstimates = 0,
  Low = 1,
  Medium = 2,
  High = 3,
  Exact = 4,
};

// The stored object; its JSON form is both the import record and the value
// stored in `primary`.
struct RawObjectRecord {
  ObjectId id = 0;
  std::string type;
  std::vector<ObjectId> references;  // dump order, duplicates kept
  std::optional<std::string> value;
  uint64_t size = 0;
  std::optional<uint64_t> subtree_size;

  friend bool operator==(const RawObjectRecord&, const RawObjectRecord&) = default;
};

// The read view used by the graph walks: everything but `value`.
struct ObjectRecordNoValue {
  ObjectId id = 0;
  std::string type;
  std::vector<ObjectId> references;
  uint64_t size = 0;
  std::optional<uint64_t> subtree_size;

  friend bool operator==(const ObjectRecordNoValue&, const ObjectRecordNoValue&) = default;
};

// The read view used in lists and paths: everything but `references`.
struct ObjectSummary {
  ObjectId id = 0;
  std::string type;
  std::optional<std::string> value;
  uint64_t size = 0;
  std::optional<uint64_t> subtree_size;

  friend bool operator==(const ObjectSummary&, const ObjectSummary&) = default;
};

// One object with its references and referrers expanded; the result of
// `get_object`.
struct ObjectRecord {
  ObjectId id = 0;
  std::string type;
  std::vector<ObjectSummary> references;  // stored order, duplicates kept
  std::vector<ObjectSummary> referrers;   // the order of `referrers`
  std::optional<std::string> value;
  uint64_t size = 0;
  std::optional<uint64_t> subtree_size;

  friend bool operator==(const ObjectRecord&, const ObjectRecord&) = default;
};

// Per-type aggregate; stored as 16 little-endian bytes, `count` first.
struct TypeSummary {
  uint64_t count = 0;
  uint64_t total_size = 0;

  friend bool operator==(const TypeSummary&, const TypeSummary&) = default;
};

// A type key: one type name, or the aggregate row "All Types".
class TypeSelector {
 public:
  static TypeSelector all_types() { return TypeSelector(true, std::string()); }
  static TypeSelector named(std::string name) { return TypeSelector(false, std::move(name)); }

  bool is_all_types() const { return all_types_; }
  // The type name; empty for the aggregate row.
  const std::string& name() const { return name_; }
  // The bytes of the key: the name, or "All Types".
  std::string_view key_bytes() const { return all_types_ ? ALL_TYPES_KEY : std::string_view(name_); }

  // `all_types()` equals only `all_types()`; two names are equal byte for
  // byte.
  friend bool operator==(const TypeSelector&, const TypeSelector&) = default;

 private:
  TypeSelector(bool all_types, std::string name) : all_types_(all_types), name_(std::move(name)) {}

  bool all_types_;
  std::string name_;
};

// A duplicate of a size index: the sort key (`size` or `subtree_size`) and
// the object's id.
struct SizeIndexEntry {
  uint64_t size = 0;
  ObjectId id = 0;

  friend bool operator==(const SizeIndexEntry&, const SizeIndexEntry&) = default;
};

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_BASE_RECORDS_H_
