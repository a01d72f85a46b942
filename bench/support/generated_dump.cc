#include "support/generated_dump.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "heap_dump_explorer/store/transaction.h"
#include "support/record_writes.h"

namespace varnox::bench {
namespace {

// std::mt19937_64 is specified to the bit, and the helpers below use no
// library distribution, so a seed gives the same dump everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}

  uint64_t next() { return engine_(); }
  // Uniform in [0, n); n > 0. The modulo bias is far below what matters here.
  uint64_t below(uint64_t n) { return engine_() % n; }
  uint64_t between(uint64_t low, uint64_t high) { return low + below(high - low + 1); }
  double unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return unit() < p; }
  // A heavy tail: P(X >= x) = (minimum / x)^alpha, rounded down, at most cap.
  uint64_t pareto(double minimum, double alpha, uint64_t cap) {
    const double x = minimum / std::pow(1.0 - unit(), 1.0 / alpha);
    return x >= static_cast<double>(cap) ? cap : static_cast<uint64_t>(x);
  }
  // Failures before the first success of chance p.
  uint64_t geometric(double p) {
    return static_cast<uint64_t>(std::floor(std::log(1.0 - unit()) / std::log(1.0 - p)));
  }

 private:
  std::mt19937_64 engine_;
};

// How objects of a type look: their references, size and value.
enum class Shape : uint8_t {
  Str,
  Int,
  Float,
  Bytes,
  Bool,
  Tuple,
  List,
  Dict,
  Set,
  Function,
  Code,
  Type,
  Module,
  Cell,
  Descriptor,
  Weakref,
  Instance,
};

bool is_leaf(Shape shape) {
  return shape == Shape::Str || shape == Shape::Int || shape == Shape::Float || shape == Shape::Bytes ||
         shape == Shape::Bool;
}

struct TypeProfile {
  std::string name;
  double weight;  // share of the objects, in percent
  Shape shape;
};

constexpr size_t TYPE_COUNT = 200;

// The frequent types with their shares in a real dump of a CPython process
// that had imported part of the standard library; then rarer instance types
// of made-up classes, up to TYPE_COUNT names.
std::vector<TypeProfile> type_catalogue() {
  std::vector<TypeProfile> types = {
      {"builtins.str", 35.7, Shape::Str},
      {"builtins.tuple", 10.3, Shape::Tuple},
      {"builtins.function", 10.1, Shape::Function},
      {"builtins.code", 9.7, Shape::Code},
      {"builtins.dict", 6.1, Shape::Dict},
      {"builtins.int", 4.7, Shape::Int},
      {"builtins.wrapper_descriptor", 2.8, Shape::Descriptor},
      {"weakref.ReferenceType", 2.4, Shape::Weakref},
      {"builtins.method_descriptor", 2.1, Shape::Descriptor},
      {"builtins.builtin_function_or_method", 2.0, Shape::Descriptor},
      {"builtins.type", 1.9, Shape::Type},
      {"builtins.bytes", 1.7, Shape::Bytes},
      {"builtins.getset_descriptor", 1.6, Shape::Descriptor},
      {"builtins.list", 1.1, Shape::List},
      {"builtins.module", 1.0, Shape::Module},
      {"builtins.cell", 1.0, Shape::Cell},
      {"builtins.member_descriptor", 0.9, Shape::Descriptor},
      {"enum.property", 0.6, Shape::Instance},
      {"_frozen_importlib.ModuleSpec", 0.4, Shape::Instance},
      {"builtins.property", 0.37, Shape::Instance},
      {"builtins.classmethod", 0.34, Shape::Instance},
      {"builtins.float", 0.3, Shape::Float},
      {"builtins.frozenset", 0.25, Shape::Set},
      {"_frozen_importlib_external.SourceFileLoader", 0.25, Shape::Instance},
      {"_collections._tuplegetter", 0.23, Shape::Instance},
      {"builtins.set", 0.21, Shape::Set},
      {"builtins.staticmethod", 0.1, Shape::Instance},
      {"collections.OrderedDict", 0.05, Shape::Dict},
      {"collections.deque", 0.03, Shape::List},
      {"builtins.bytearray", 0.02, Shape::Bytes},
      {"builtins.bool", 0.01, Shape::Bool},
  };
  static constexpr const char* MODULES[] = {
      "json.decoder", "email.message", "http.client", "asyncio.events", "logging", "re._parser", "typing",
      "dataclasses", "pathlib", "functools", "inspect", "argparse", "threading", "socket", "selectors",
      "urllib.parse", "decimal", "datetime", "zipfile", "xml.etree.ElementTree", "sqlite3", "csv", "app.models",
      "app.views", "app.services"};
  static constexpr const char* CLASSES[] = {"Handler", "Node",    "Config",  "Result", "State",   "Entry", "Token",
                                            "Reader",  "Writer",  "Context", "Item",   "Record",  "Event", "Future",
                                            "Task",    "Pattern", "Match",   "Frame",  "Loader",  "Spec"};
  constexpr size_t module_count = std::size(MODULES);
  constexpr size_t class_count = std::size(CLASSES);
  // Together about 3% of the objects, falling off with the rank.
  for (size_t rank = 0; types.size() < TYPE_COUNT; ++rank) {
    const size_t pick = rank * 7 % (module_count * class_count);
    types.push_back({std::string(MODULES[pick % module_count]) + "." + CLASSES[pick / module_count],
                    0.5 / static_cast<double>(rank + 1), Shape::Instance});
  }
  return types;
}

// Samples an index in proportion to the weights given.
class WeightedChoice {
 public:
  void add(double weight) {
    total_ += weight;
    cumulative_.push_back(total_);
  }
  size_t size() const { return cumulative_.size(); }
  size_t pick(Random& random) const {
    const double target = random.unit() * total_;
    return static_cast<size_t>(std::upper_bound(cumulative_.begin(), cumulative_.end(), target) - cumulative_.begin());
  }

 private:
  std::vector<double> cumulative_;
  double total_ = 0;
};

uint64_t out_degree(Shape shape, Random& random) {
  switch (shape) {
    case Shape::Str:
    case Shape::Int:
    case Shape::Float:
    case Shape::Bytes:
    case Shape::Bool:
      return 0;
    case Shape::Tuple:
      return random.chance(0.05) ? 0 : std::min<uint64_t>(1 + random.geometric(0.45), 200);
    case Shape::List:
    case Shape::Set:
      return random.chance(0.3) ? 0 : random.pareto(1.0, 1.3, 3500);
    case Shape::Dict:
      return random.chance(0.1) ? 0 : 2 * random.pareto(1.0, 1.3, 1700);
    case Shape::Function:
      return random.between(5, 8);
    case Shape::Code:
      return random.between(4, 10);
    case Shape::Type:
      return random.between(5, 14);
    case Shape::Module:
      return random.between(1, 2);
    case Shape::Cell:
    case Shape::Descriptor:
      return 1;
    case Shape::Weakref:
      return random.chance(0.3) ? 0 : 1;
    case Shape::Instance:
      return random.between(1, 3);
  }
  return 0;
}

// `sys.getsizeof` of a dict or a set steps with its hash table: the size for
// up to `entries` of each step, then doubling.
struct TableStep {
  uint64_t entries;
  uint64_t size;
};
constexpr TableStep DICT_STEPS[] = {{0, 64},     {5, 232},    {10, 360},    {21, 640},    {42, 1176},
                                    {85, 2272},  {170, 4696}, {341, 9304},  {682, 18520}, {1365, 36960}};
constexpr TableStep SET_STEPS[] = {{4, 216}, {18, 728}, {76, 2264}, {307, 8408}, {1228, 32984}};

template <size_t N>
uint64_t table_size(uint64_t entries, const TableStep (&steps)[N]) {
  for (const TableStep& step : steps) {
    if (entries <= step.entries) return step.size;
  }
  uint64_t room = steps[N - 1].entries;
  uint64_t size = steps[N - 1].size;
  while (entries > room) {
    room *= 2;
    size *= 2;
  }
  return size;
}

constexpr std::string_view WORDS[] = {
    "value", "name",  "get",    "set",   "init",  "self",    "data",  "item",  "key",    "index", "type",
    "module", "path", "config", "read",  "write", "handler", "node",  "parse", "result", "state", "token",
    "error", "file",  "open",   "close", "list",  "dict",    "cache", "match", "format", "text",  "line"};

std::string identifier(Random& random) {
  std::string text;
  if (random.chance(0.15)) text = "__";
  for (uint64_t n = random.between(1, 3); n > 0; --n) {
    if (!text.empty() && text.back() != '_') text += '_';
    text += WORDS[random.below(std::size(WORDS))];
  }
  if (text.starts_with("__")) text += "__";
  return text;
}

std::string sentence(Random& random, uint64_t words) {
  std::string text;
  for (uint64_t n = 0; n < words; ++n) {
    if (n > 0) text += random.chance(0.1) ? "\n    " : " ";
    text += WORDS[random.below(std::size(WORDS))];
  }
  return text;
}

// A str value and its `sys.getsizeof`.
std::pair<std::string, uint64_t> str_value(Random& random) {
  const double kind = random.unit();
  std::string text;
  if (kind < 0.6) {
    text = identifier(random);
  } else if (kind < 0.8) {
    text = sentence(random, random.between(2, 8));
  } else if (kind < 0.9) {
    // A docstring: lines, quotes, tabs and backslashes all need escapes.
    text = "Return the " + sentence(random, random.between(8, 30)) + ".\n\n  \"" + identifier(random) +
           "\"\tis the \\default\\.\n";
  } else if (kind < 0.96) {
    text = "/usr/lib/python3.11/" + identifier(random) + "/" + identifier(random) + ".py";
  } else if (kind < 0.985) {
    static constexpr std::string_view NON_ASCII[] = {"caf\xc3\xa9", "na\xc3\xafve", "\xe6\x97\xa5\xe6\x9c\xac",
                                                     "\xf0\x9f\x90\x8d", "\xce\xbb"};
    text = identifier(random) + " " + std::string(NON_ASCII[random.below(std::size(NON_ASCII))]);
    return {text, 80 + 2 * text.size()};
  } else {
    text = std::string("\x01\x1f", 2) + identifier(random) + std::string(1, '\0') + "\x7f";
  }
  return {text, 49 + text.size()};
}

std::pair<std::optional<std::string>, uint64_t> value_and_size(Shape shape, uint64_t degree, Random& random) {
  switch (shape) {
    case Shape::Str: {
      auto [text, size] = str_value(random);
      return {std::move(text), size};
    }
    case Shape::Int: {
      const uint64_t magnitude = random.chance(0.8) ? random.below(1000) : random.next() >> random.below(60);
      std::string text = (random.chance(0.05) ? "-" : "") + std::to_string(magnitude);
      return {std::move(text), magnitude < (uint64_t{1} << 30) ? 28 : 32};
    }
    case Shape::Float:
      return {std::to_string(random.unit() * 1000.0), 24};
    case Shape::Bytes: {
      std::string text = "b'" + identifier(random);
      for (uint64_t n = random.below(4); n > 0; --n) text += "\\x" + std::to_string(10 + random.below(90));
      text += "'";
      return {text, 33 + text.size()};
    }
    case Shape::Bool:
      return {random.chance(0.5) ? "True" : "False", 28};
    case Shape::Tuple:
      return {std::nullopt, 40 + 8 * degree};
    case Shape::List:
      return {std::nullopt, 56 + 8 * (degree + degree / 8)};
    case Shape::Dict:
      return {std::nullopt, table_size(degree / 2, DICT_STEPS)};
    case Shape::Set:
      return {std::nullopt, table_size(degree, SET_STEPS)};
    case Shape::Function:
      return {std::nullopt, 152};
    case Shape::Code:
      return {std::nullopt, 120 + 16 * degree + random.below(900)};
    case Shape::Type:
      return {std::nullopt, random.chance(0.7) ? 1064 : 1680};
    case Shape::Module:
      return {std::nullopt, 72};
    case Shape::Cell:
      return {std::nullopt, 40};
    case Shape::Descriptor:
      return {std::nullopt, random.chance(0.5) ? 72 : 80};
    case Shape::Weakref:
      return {std::nullopt, 80};
    case Shape::Instance:
      return {std::nullopt, random.chance(0.5) ? 48 : 56};
  }
  return {std::nullopt, 0};
}

// Distinct addresses, 16-byte aligned: a few in a static area below 2^32,
// the rest in arenas of a 64-bit heap with gaps between them.
std::vector<ObjectId> addresses(size_t count, Random& random) {
  std::vector<ObjectId> ids;
  ids.reserve(count);
  const size_t low = count / 20;
  ObjectId next = 9'727'904;
  for (size_t i = 0; i < low; ++i) {
    ids.push_back(next);
    next += 16 * (1 + random.geometric(0.3));
  }
  next = 0x7F4E'0000'0000;
  for (size_t i = low; i < count; ++i) {
    ids.push_back(next);
    next += 16 * (1 + random.geometric(0.25));
    if (random.chance(0.0005)) next += 16 * random.pareto(1 << 12, 1.0, uint64_t{1} << 30);
  }
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(random.next()));
  return ids;
}

constexpr uint32_t NO_OBJECT = UINT32_MAX;
// A reference to an id that has no record; every real id is 16-byte aligned.
constexpr uint32_t MISSING = UINT32_MAX - 1;

struct Graph {
  std::vector<uint32_t> type;
  std::vector<uint32_t> parent;
  std::vector<std::vector<uint32_t>> references;
};

// Each object but the roots (about 1%) gets one tree parent; the other
// references go to shared objects (types, modules, interned strings and
// small ints, with heavy-tailed popularity), back to near ancestors (small
// cycles) or repeat a reference. Then a few subtrees are closed into large
// strongly connected components by references back to their tops.
Graph build_graph(size_t count, const std::vector<TypeProfile>& types, Random& random) {
  Graph graph;
  graph.type.resize(count);
  graph.parent.assign(count, NO_OBJECT);
  graph.references.resize(count);

  WeightedChoice type_choice;
  for (const TypeProfile& profile : types) type_choice.add(profile.weight);
  std::vector<uint64_t> degree(count);
  for (size_t i = 0; i < count; ++i) {
    graph.type[i] = static_cast<uint32_t>(type_choice.pick(random));
    degree[i] = out_degree(types[graph.type[i]].shape, random);
  }

  // Shared targets, by group, each group with its share of shared references.
  struct Group {
    double share;
    std::vector<uint32_t> members;
    WeightedChoice popularity;
  };
  Group groups[4] = {{0.42, {}, {}}, {0.08, {}, {}}, {0.35, {}, {}}, {0.15, {}, {}}};
  for (uint32_t i = 0; i < count; ++i) {
    const Shape shape = types[graph.type[i]].shape;
    if (shape == Shape::Type) groups[0].members.push_back(i);
    if (shape == Shape::Module) groups[1].members.push_back(i);
    if (shape == Shape::Str && random.chance(0.03)) groups[2].members.push_back(i);
    if (shape == Shape::Int && random.chance(0.2)) groups[3].members.push_back(i);
  }
  WeightedChoice group_choice;
  bool any_shared = false;
  for (Group& group : groups) {
    any_shared = any_shared || !group.members.empty();
    // An empty group gets no weight, so it is never picked.
    group_choice.add(group.members.empty() ? 0.0 : group.share);
    for (size_t rank = 0; rank < group.members.size(); ++rank) {
      group.popularity.add(1.0 / std::pow(static_cast<double>(rank + 1), 0.9));
    }
  }

  // The tree, breadth first from the roots, over objects in a random order.
  std::vector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(random.next()));
  // Objects of a type's subtree (the type itself included) never refer to a
  // type: types are the most shared objects, and if their subtrees referred
  // to each other all types with everything between them would form one SCC.
  std::vector<bool> under_type(count, false);
  const size_t roots = std::max<size_t>(1, count / 100);
  std::vector<uint32_t> queue(order.begin(), order.begin() + std::min(roots, count));
  size_t next_unparented = queue.size();
  for (size_t head = 0; head < queue.size() || next_unparented < count; ++head) {
    if (head == queue.size()) queue.push_back(order[next_unparented++]);  // a new root
    const uint32_t object = queue[head];
    if (types[graph.type[object]].shape == Shape::Type) under_type[object] = true;
    std::vector<uint32_t>& refs = graph.references[object];
    for (uint64_t slot = 0; slot < degree[object]; ++slot) {
      if (next_unparented < count && random.chance(0.62)) {
        const uint32_t child = order[next_unparented++];
        graph.parent[child] = object;
        under_type[child] = under_type[object];
        refs.push_back(child);
        queue.push_back(child);
      } else if (random.chance(0.0005)) {
        refs.push_back(MISSING);
      } else if (!refs.empty() && random.chance(0.03)) {
        refs.push_back(refs[random.below(refs.size())]);
      } else if (graph.parent[object] != NO_OBJECT && random.chance(0.02)) {
        // The parent, now and then the grandparent: reaching higher would
        // let cycles climb past shared objects and merge into one giant SCC.
        uint32_t ancestor = graph.parent[object];
        if (graph.parent[ancestor] != NO_OBJECT && random.chance(0.2)) ancestor = graph.parent[ancestor];
        refs.push_back(ancestor);
      } else if (any_shared) {
        size_t pick = group_choice.pick(random);
        if (pick == 0 && under_type[object]) pick = 2;
        const Group& group = groups[pick];
        if (!group.members.empty()) refs.push_back(group.members[group.popularity.pick(random)]);
      }
    }
  }

  // Tree sizes, children before parents: the queue holds parents first.
  std::vector<uint32_t> tree_size(count, 1);
  for (size_t k = queue.size(); k-- > 0;) {
    const uint32_t object = queue[k];
    if (graph.parent[object] != NO_OBJECT) tree_size[graph.parent[object]] += tree_size[object];
  }
  // Large SCCs, scaled to the dump: per million objects one of 12,000
  // members down to 25 of about 200. Types and modules are left out with
  // their subtrees: so many objects refer to them that a cluster holding one
  // would merge with every cluster that refers to it.
  struct Band {
    uint64_t members;
    uint64_t per_million;
  };
  constexpr Band BANDS[] = {{12000, 1}, {4000, 2}, {2000, 3}, {1000, 4}, {700, 6}, {500, 10}, {300, 15}, {200, 25}};
  auto is_shared_kind = [&](uint32_t object) {
    const Shape shape = types[graph.type[object]].shape;
    return shape == Shape::Type || shape == Shape::Module;
  };
  std::vector<bool> clustered(count, false);
  std::vector<uint32_t> members;
  for (const Band& band : BANDS) {
    const uint64_t want = std::max<uint64_t>(20, band.members * count / 1'000'000);
    const uint64_t clusters = std::max<uint64_t>(1, band.per_million * count / 1'000'000);
    for (uint64_t c = 0; c < clusters && want < count / 4; ++c) {
      uint32_t top = NO_OBJECT;
      for (int attempt = 0; attempt < 50000 && top == NO_OBJECT; ++attempt) {
        const uint32_t candidate = static_cast<uint32_t>(random.below(count));
        if (!clustered[candidate] && !is_shared_kind(candidate) && tree_size[candidate] >= want &&
            tree_size[candidate] <= 8 * want) {
          top = candidate;
        }
      }
      if (top == NO_OBJECT) continue;
      members.assign(1, top);
      for (size_t k = 0; k < members.size() && members.size() < want; ++k) {
        for (uint32_t child : graph.references[members[k]]) {
          if (child < MISSING && graph.parent[child] == members[k] && !clustered[child] && !is_shared_kind(child)) {
            members.push_back(child);
          }
        }
      }
      for (uint32_t member : members) {
        clustered[member] = true;
        if (member != top && !is_leaf(types[graph.type[member]].shape)) graph.references[member].push_back(top);
      }
    }
  }
  return graph;
}

}  // namespace

std::vector<RawObjectRecord> generate_dump(const DumpShape& shape) {
  Random random(shape.seed);
  const std::vector<TypeProfile> types = type_catalogue();
  const size_t count = shape.objects;
  const std::vector<ObjectId> ids = addresses(count, random);
  Graph graph = build_graph(count, types, random);

  std::vector<RawObjectRecord> records(count);
  for (size_t i = 0; i < count; ++i) {
    RawObjectRecord& r = records[i];
    const TypeProfile& profile = types[graph.type[i]];
    r.id = ids[i];
    r.type = profile.name;
    r.references.reserve(graph.references[i].size());
    for (uint32_t target : graph.references[i]) r.references.push_back(target == MISSING ? ids[i] + 8 : ids[target]);
    auto [value, size] = value_and_size(profile.shape, r.references.size(), random);
    r.value = std::move(value);
    r.size = size;
    std::vector<uint32_t>().swap(graph.references[i]);
  }
  return records;
}

std::vector<RawObjectRecord> generate_long_reference_dag(const DumpShape& shape) {
  Random random(shape.seed);
  const size_t count = shape.objects;
  std::vector<RawObjectRecord> records(count);
  for (size_t i = 0; i < count; ++i) {
    RawObjectRecord& r = records[i];
    r.id = 16 * (i + 1);
    r.type = random.chance(0.5) ? "builtins.dict" : "builtins.tuple";
    const uint64_t above = count - 1 - i;
    for (uint64_t n = std::min<uint64_t>(random.between(2, 3), above); n > 0; --n) {
      r.references.push_back(16 * (i + 2 + random.below(above)));
    }
    r.size = 16 * random.between(2, 64);
  }
  return records;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

HeapDumpExplorer open_or_fail(const std::filesystem::path& dir) {
  Result<HeapDumpExplorer, StoreError> opened = open_explorer(dir.string());
  if (!opened) fail("open_explorer: " + opened.error().to_string());
  return std::move(*opened);
}

void write_dump(const HeapDumpExplorer& explorer, const std::vector<RawObjectRecord>& records) {
  Result<WriteTransaction, StoreError> txn = begin_write(explorer.env);
  if (!txn) fail("write_dump: " + txn.error().to_string());
  for (const RawObjectRecord& record : records) {
    if (auto written = testing::write_imported_record(*txn, explorer, record); !written) {
      fail("write_dump: " + written.error().to_string());
    }
  }
  if (auto committed = commit(std::move(*txn)); !committed) fail("write_dump: " + committed.error().to_string());
}

size_t peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<size_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

bool reset_peak_rss() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.flush();
  return clear_refs.good();
}

}  // namespace varnox::bench
