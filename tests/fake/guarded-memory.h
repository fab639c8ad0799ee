// Bytes placed at the very end of a mapping that is followed by an
// inaccessible page: a read of one byte past them crashes the test instead
// of going unnoticed. The mapping lies in the low 2 GiB, so 32-bit fields
// can hold its addresses.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace fake {

class guarded_bytes {
 public:
  explicit guarded_bytes(const std::vector<uint8_t>& b) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t n = (b.size() + page - 1) / page * page + page;
    size_ = n + page;
    base_ = static_cast<uint8_t*>(
        mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    if (base_ == MAP_FAILED) throw std::runtime_error("mmap");
    if (mprotect(base_ + n, page, PROT_NONE) != 0) throw std::runtime_error("mprotect");
    data_ = base_ + n - b.size();
    if (!b.empty()) std::memcpy(data_, b.data(), b.size());
  }
  ~guarded_bytes() { munmap(base_, size_); }
  guarded_bytes(const guarded_bytes&) = delete;
  guarded_bytes& operator=(const guarded_bytes&) = delete;
  uint8_t* data() const { return data_; }

 private:
  uint8_t* base_;
  uint8_t* data_;
  size_t size_;
};

}  // namespace fake
