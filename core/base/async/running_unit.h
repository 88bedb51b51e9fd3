// OVERVIEW: RunningUnit, one unit of a shared running-task count, held by the task it counts.
//
//   spawn_detached(ex, run(RunningUnit(count), ...), "job");   // count + 1 until run's frame goes
//
// The unit is added when it is made and given back when it is destroyed, so a task that takes
// it by value gives it back whether it ended, was aborted or never ran.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace tarnbeck {

class RunningUnit {
 public:
  // Adds one to |count|; none counts nothing.
  explicit RunningUnit(std::shared_ptr<std::atomic<std::uint64_t>> count)
      : count_(std::move(count)) {
    if (count_) count_->fetch_add(1);
  }
  RunningUnit(RunningUnit&& other) noexcept : count_(std::move(other.count_)) {}
  RunningUnit(const RunningUnit&) = delete;
  RunningUnit& operator=(const RunningUnit&) = delete;
  RunningUnit& operator=(RunningUnit&&) = delete;
  ~RunningUnit() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

}  // namespace tarnbeck
