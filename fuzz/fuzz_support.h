// Checks shared by the record JSON fuzz targets.
//
// Every check that fails prints what went wrong and the input, then aborts,
// so that libFuzzer keeps the input as a crash artifact.

#ifndef VARNOX_FUZZ_FUZZ_SUPPORT_H_
#define VARNOX_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/json/error.h"

namespace varnox::fuzz {

// A copy of some bytes in a heap block of exactly their size, so that
// AddressSanitizer reports a read one byte past the end (a std::string has
// room to spare behind its bytes).
class HeapText {
 public:
  explicit HeapText(std::string_view bytes);
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_;
};

// The three views a stored record is read as.
enum class ViewKind : uint8_t { Raw, NoValue, Summary };

const char* view_name(ViewKind kind);

// Prints `what`, `detail` and `input` (escaped), then aborts.
[[noreturn]] void fail(std::string_view what, std::string_view input, const std::string& detail = {});

inline void check(bool condition, std::string_view what, std::string_view input) {
  if (!condition) fail(what, input);
}

// `detail` makes the text that explains a failure; it runs only then, since
// most of the time goes to building such texts otherwise.
template <typename Detail>
  requires std::is_invocable_r_v<std::string, Detail>
void check(bool condition, std::string_view what, std::string_view input, Detail&& detail) {
  if (!condition) fail(what, input, detail());
}

// Printable form of some bytes: C escapes for everything outside printable
// ASCII, cut after `limit` bytes.
std::string escaped(std::string_view bytes, size_t limit = 4096);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF),
// written independently of the reader's own check.
bool is_valid_utf8(std::string_view bytes);

// Checks that the fault lies inside `text` (line from 1 up to 1 + the number
// of line feeds, column within its line) and returns the offset that its line
// and column name.
size_t checked_fault_offset(const JsonError& error, std::string_view text);

// Checks a reader's fault: a message the readers can give for `view`, at a
// position inside `text`, displayed with its position.
void check_fault(const JsonError& error, ViewKind view, std::string_view text);

// True for the faults the record itself raises after reading all of it
// (missing fields, too few elements); everything else is a fault of the
// text's syntax or of a value found in the wrong place.
bool is_record_fault(const JsonError& error);

// The fault with the view's expected-kind text replaced by a neutral one, so
// that faults of different views compare equal where the view makes no difference.
JsonError without_view_text(JsonError error);

std::string describe(const JsonError& error);
std::string describe(const RawObjectRecord& record);

// A RawObjectRecord made of a view's fields; a field the view lacks takes its
// default (no `value`, no `references`).
RawObjectRecord as_raw(const RawObjectRecord& view);
RawObjectRecord as_raw(const ObjectRecordNoValue& view);
RawObjectRecord as_raw(const ObjectSummary& view);

// The parts of `record` that a view holds.
ObjectRecordNoValue no_value_view(const RawObjectRecord& record);
ObjectSummary summary_view(const RawObjectRecord& record);

// Reads `text` (copied into a HeapText) with all three readers and checks
// that each accepts it and gives the parts of `expected` it holds.
void check_reads_back(std::string_view text, const RawObjectRecord& expected, std::string_view input);

}  // namespace varnox::fuzz

#endif  // VARNOX_FUZZ_FUZZ_SUPPORT_H_
