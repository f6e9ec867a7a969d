// Counts the bytes that operator new is asked for on this thread while a meter lives: a test
// can tell that a text was not built at all, which no log line nor result shows. The unit
// test program's operator new and delete (allocation_meter.cpp) do the counting.
#pragma once

#include <cstddef>

namespace testing_support {

class AllocationMeter {
 public:
  AllocationMeter();
  ~AllocationMeter();
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;

  // Bytes asked for on this thread since the meter was made.
  size_t Bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
  size_t* outer_;  // the meter this one nests in, restored at its end
};

}  // namespace testing_support
