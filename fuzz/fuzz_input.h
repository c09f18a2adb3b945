// The bytes of one fuzz input, taken apart front to back. A harness that needs
// several outside inputs reads each as a chunk: a 16-bit little-endian length
// and that many bytes (cut to what remains), so seed files stay easy to write
// and every mutation still yields a well-defined split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return at_ == size_; }
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return uint16_t(U8() | (U8() << 8)); }
  uint32_t U32() { return uint32_t(U16()) | (uint32_t(U16()) << 16); }
  bool Bool() { return U8() & 1; }

  std::vector<uint8_t> Bytes(size_t count) {
    if (count > size_ - at_) count = size_ - at_;
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + count);
    at_ += count;
    return out;
  }
  std::vector<uint8_t> Chunk() { return Bytes(U16()); }
  std::vector<uint8_t> Rest() { return Bytes(size_ - at_); }
  // A chunk read as UTF-16 characters (an odd last byte dropped), without a
  // terminator of its own.
  std::u16string Text16() {
    const std::vector<uint8_t> b = Chunk();
    std::u16string s(b.size() / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace fuzz
