// The hash of the walk's id-keyed maps: XXH3-64 (seed 0, default secret)
// over the id's 8 little-endian bytes. It has no random key, so a run's
// layout is the same every time; nothing iterates these maps, so the layout
// never shows in a result.

#ifndef VARNOX_TARJAN_ID_HASH_H_
#define VARNOX_TARJAN_ID_HASH_H_

// Inlined: the hash of 8 bytes costs less than the call into the library.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <bit>
#include <cstddef>
#include <cstdint>

namespace varnox {

inline uint64_t hash_id(uint64_t id) {
  if constexpr (std::endian::native == std::endian::big) id = std::byteswap(id);
  return XXH3_64bits(&id, sizeof id);
}

struct IdHash {
  size_t operator()(uint64_t id) const { return static_cast<size_t>(hash_id(id)); }
};

}  // namespace varnox

#endif  // VARNOX_TARJAN_ID_HASH_H_
