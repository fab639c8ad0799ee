// What every fuzz target shares: a fresh fake firmware per input whose
// ledger must be clean afterwards, halts taken as clean refusals, and a
// reader that splits an input into the pieces a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake-firmware.h"

namespace fuzz {

// Runs body against a new fake firmware. A halt of the stub (its endless
// stall after an assertion) or of the kernel image's processor is a clean
// refusal: the machine stops, so what it held is not a leak. Otherwise the
// pool and page ledger must be empty when body returns: body releases what
// the code under test hands on (as its receiver would). A leak, a double or
// foreign free or a pool block written past its end aborts, which libFuzzer
// records as a finding with the input.
void run_with_fresh_firmware(const std::function<void(fake::Firmware&)>& body);

// Aborts with a message naming the target's broken expectation; for checks
// that a target makes on the results of the code under test.
[[noreturn]] void fail(const char* what);

// Splits an input: fixed-size values from the front, the rest as bytes.
// Reading past the end gives zeros, so every input is usable.
class reader {
 public:
  reader(const uint8_t* data, size_t size) : data_(data), left_(size) {}

  template <typename T>
  T take() {
    T value{};
    const size_t n = left_ < sizeof(T) ? left_ : sizeof(T);
    if (n) std::memcpy(&value, data_, n);
    data_ += n;
    left_ -= n;
    return value;
  }
  // Up to n bytes.
  std::vector<uint8_t> bytes(size_t n) {
    if (n > left_) n = left_;
    std::vector<uint8_t> out(data_, data_ + n);
    data_ += n;
    left_ -= n;
    return out;
  }
  std::vector<uint8_t> rest() { return bytes(left_); }
  size_t left() const { return left_; }

 private:
  const uint8_t* data_;
  size_t left_;
};

}  // namespace fuzz
