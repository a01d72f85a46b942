// Flat open-addressing maps keyed by object id, hashed with `hash_id`.
//
// Slots live in one array and are probed linearly, and an empty slot holds
// the key EMPTY_KEY, so a probe touches only the slots themselves, usually
// one cache line. The one id equal to EMPTY_KEY lives beside the table.
// Nothing is ever erased, so there are no tombstones. The table holds
// at most 3/4 full slots and doubles when an insert would pass that; it
// allocates nothing until the first insert.
//
// Pointers and references to values stay valid only until the next insert.

#ifndef VARNOX_TARJAN_ID_MAP_H_
#define VARNOX_TARJAN_ID_MAP_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "heap_dump_explorer/base/internal_failure.h"
#include "tarjan/id_hash.h"

namespace varnox {

template <typename Value>
class IdMap {
 public:
  IdMap() = default;
  IdMap(const IdMap&) = delete;
  IdMap& operator=(const IdMap&) = delete;
  IdMap(IdMap&&) noexcept = default;
  IdMap& operator=(IdMap&&) noexcept = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  Value* find(uint64_t key) {
    if (key == EMPTY_KEY) return empty_key_value_ ? &*empty_key_value_ : nullptr;
    if (slots_ == nullptr) return nullptr;
    for (size_t i = hash_id(key) & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.key == key) return &slot.value;
      if (slot.key == EMPTY_KEY) return nullptr;
    }
  }
  const Value* find(uint64_t key) const { return const_cast<IdMap*>(this)->find(key); }
  bool contains(uint64_t key) const { return find(key) != nullptr; }

  // Asks the processor to fetch the slot where a lookup of `key` starts,
  // so that several independent lookups can wait for memory at once.
  void prefetch(uint64_t key) const {
    if (slots_ != nullptr) __builtin_prefetch(&slots_[hash_id(key) & mask_]);
  }

  // Makes room for `count` keys in all, so that inserting them does not grow
  // the table.
  void reserve(size_t count) {
    while (count * 4 > capacity() * 3) grow();
  }

  // Adds `key`, which must not be present yet.
  Value& insert_new(uint64_t key, Value value) {
    if (key == EMPTY_KEY) {
      if (empty_key_value_) internal_failure("id inserted twice into an id map");
      ++size_;
      return empty_key_value_.emplace(std::move(value));
    }
    if ((table_size_ + 1) * 4 > capacity() * 3) grow();
    size_t i = hash_id(key) & mask_;
    while (slots_[i].key != EMPTY_KEY) {
      if (slots_[i].key == key) internal_failure("id inserted twice into an id map");
      i = (i + 1) & mask_;
    }
    Slot& slot = slots_[i];
    slot.key = key;
    slot.value = std::move(value);
    ++table_size_;
    ++size_;
    return slot.value;
  }

 private:
  static constexpr uint64_t EMPTY_KEY = UINT64_MAX;
  static constexpr size_t INITIAL_CAPACITY = 16;

  struct Slot {
    uint64_t key = EMPTY_KEY;
    Value value{};  // meaningful only in a full slot
  };

  size_t capacity() const { return slots_ ? mask_ + 1 : 0; }

  void grow() {
    const size_t old_capacity = capacity();
    const size_t new_capacity = old_capacity == 0 ? INITIAL_CAPACITY : old_capacity * 2;
    std::unique_ptr<Slot[]> old_slots = std::exchange(slots_, std::make_unique<Slot[]>(new_capacity));
    mask_ = new_capacity - 1;
    for (size_t j = 0; j < old_capacity; ++j) {
      Slot& old = old_slots[j];
      if (old.key == EMPTY_KEY) continue;
      size_t i = hash_id(old.key) & mask_;
      while (slots_[i].key != EMPTY_KEY) i = (i + 1) & mask_;
      slots_[i] = std::move(old);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  size_t table_size_ = 0;  // the ids in `slots_`
  size_t size_ = 0;        // those and the one beside
  std::optional<Value> empty_key_value_;
};

// A set of ids on the same table.
class IdSet {
 public:
  bool contains(uint64_t id) const { return map_.contains(id); }
  // Whether `id` was new.
  bool insert(uint64_t id) {
    if (map_.contains(id)) return false;
    map_.insert_new(id, Present{});
    return true;
  }
  size_t size() const { return map_.size(); }

 private:
  struct Present {};
  IdMap<Present> map_;
};

}  // namespace varnox

#endif  // VARNOX_TARJAN_ID_MAP_H_
