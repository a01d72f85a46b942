// An ImportSource over items held in memory, for tests and benchmarks.

#ifndef VARNOX_TESTS_SUPPORT_VECTOR_SOURCE_H_
#define VARNOX_TESTS_SUPPORT_VECTOR_SOURCE_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "heap_dump_explorer/import/import_source.h"

namespace varnox::testing {

class VectorSource : public ImportSource {
 public:
  explicit VectorSource(std::vector<std::string> items) : items_(std::move(items)) {}

  // Makes `next` fail (as a foreign error) when it would hand out item `index`.
  void fail_at(size_t index) { fail_at_ = index; }
  // Makes `check_interrupts` fail (as a foreign error), as a pending Ctrl-C
  // would.
  void interrupt() { interrupted_ = true; }

  Status open() override {
    opened_ = true;
    return {};
  }
  Result<std::optional<std::string_view>> next() override {
    if (fail_at_ && position_ == *fail_at_) return std::unexpected(Error::foreign());
    if (position_ == items_.size()) return std::nullopt;
    return std::string_view(items_[position_++]);
  }
  void close() override { closed_ = true; }
  Status check_interrupts() override {
    ++interrupt_checks_;
    if (interrupted_) return std::unexpected(Error::foreign());
    return {};
  }
  void run_detached(const std::function<void()>& work) override {
    ++detached_runs_;
    work();
  }

  bool opened() const { return opened_; }
  // The items handed out so far.
  size_t taken() const { return position_; }
  bool closed() const { return closed_; }
  int detached_runs() const { return detached_runs_; }
  int interrupt_checks() const { return interrupt_checks_; }

 private:
  std::vector<std::string> items_;
  size_t position_ = 0;
  std::optional<size_t> fail_at_;
  bool opened_ = false;
  bool closed_ = false;
  bool interrupted_ = false;
  int detached_runs_ = 0;
  int interrupt_checks_ = 0;
};

}  // namespace varnox::testing

#endif  // VARNOX_TESTS_SUPPORT_VECTOR_SOURCE_H_
