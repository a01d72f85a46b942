#include "tarjan/store_subtree_size.h"

#include <string>

namespace varnox {

StoreError missing_node_record(ObjectId id) {
  return StoreError::decoding("Missing record for node ID " + std::to_string(id));
}

}  // namespace varnox
