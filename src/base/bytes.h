// ByteReader and ByteWriter: the one way wire formats are read and written.
//
// Every wire integer is big-endian except where a format says little-endian (U16Le). A reader
// never reads past its span; after a Read* returns false the reader is spent and the message is
// to be dropped. A writer appends to a caller-owned vector and cannot fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace veln::base {

// A cursor over bytes it does not own; they must outlive the reader and any view taken from it.
// Each read asks need() before touching the data, which keeps pos_ within 0 and the size. A copy
// has its own position over the same bytes.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  // As with the other reads, out is left unchanged when the result is false.
  bool ReadU8(uint8_t& out) {
    if (!need(1)) return false;
    out = data_[pos_++];
    return true;
  }
  bool ReadU16(uint16_t& out) {
    if (!need(2)) return false;
    out = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool ReadU16Le(uint16_t& out) {
    if (!need(2)) return false;
    out = static_cast<uint16_t>(data_[pos_] | data_[pos_ + 1] << 8);
    pos_ += 2;
    return true;
  }
  bool ReadU32(uint32_t& out) {
    if (!need(4)) return false;
    out = 0;
    // Each step moves the earlier bytes up by eight bits, so the first byte ends highest: 00 00 01
    // 02 gives 0x0102 = 258.
    for (int i = 0; i < 4; i++) out = out << 8 | data_[pos_ + i];
    pos_ += 4;
    return true;
  }
  bool ReadU32Le(uint32_t& out) {
    if (!need(4)) return false;
    out = 0;
    // Starts at the last byte so that the first one ends lowest: 01 02 00 00 gives 0x0201 = 513.
    for (int i = 3; i >= 0; i--) out = out << 8 | data_[pos_ + i];
    pos_ += 4;
    return true;
  }
  bool ReadU64(uint64_t& out) {
    if (!need(8)) return false;
    out = 0;
    for (int i = 0; i < 8; i++) out = out << 8 | data_[pos_ + i];
    pos_ += 8;
    return true;
  }
  bool ReadU64Le(uint64_t& out) {
    if (!need(8)) return false;
    out = 0;
    for (int i = 7; i >= 0; i--) out = out << 8 | data_[pos_ + i];
    pos_ += 8;
    return true;
  }
  template <size_t N>
  bool ReadArray(std::array<uint8_t, N>& out) {
    if (!need(N)) return false;
    std::memcpy(out.data(), data_.data() + pos_, N);
    pos_ += N;
    return true;
  }
  // A view into the input, no copy.
  bool ReadBytes(size_t n, std::span<const uint8_t>& out) {
    if (!need(n)) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A length byte, then a sub-reader over exactly that many bytes.
  bool ReadU8Prefixed(ByteReader& body) {
    uint8_t n;
    std::span<const uint8_t> b;
    // The short circuit matters: n is set only when ReadU8 succeeds. With 03 aa bb, n is 3 but two
    // bytes remain, so this reader is spent and body keeps its old value.
    if (!ReadU8(n) || !ReadBytes(n, b)) return false;
    // The outer position is already past the whole block, so bytes that body leaves unread do not
    // shift the next field.
    body = ByteReader(b);
    return true;
  }
  bool ReadU16Prefixed(ByteReader& body) {
    uint16_t n;
    std::span<const uint8_t> b;
    if (!ReadU16(n) || !ReadBytes(n, b)) return false;
    body = ByteReader(b);
    return true;
  }
  bool Skip(size_t n) {
    if (!need(n)) return false;
    pos_ += n;
    return true;
  }

  // Does not consume anything; after a failed read it is empty.
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }
  size_t remaining() const { return data_.size() - pos_; }
  // After a failed read this is the full size, not the place where the read failed.
  size_t offset() const { return pos_; }
  // Also true after a failed read, so a check for trailing bytes proves a complete message only if
  // the reads themselves returned true.
  bool empty() const { return pos_ == data_.size(); }

 private:
  bool need(size_t n) {
    // Comparing with what is left, instead of computing pos_ + n, cannot overflow for a huge n. A
    // request for zero bytes succeeds even on a spent reader.
    if (data_.size() - pos_ < n) {
      pos_ = data_.size();  // spent
      return false;
    }
    return true;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Appends behind whatever the vector already holds. The vector must outlive the writer, and growth
// may reallocate it, which invalidates spans and pointers into it.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U16Le(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    // Highest byte first: 0x01020304 is shifted by 24, 16, 8 and 0 and appended as 01 02 03 04.
    for (int i = 3; i >= 0; i--) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U32Le(uint32_t v) {
    for (int i = 0; i < 4; i++) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U64(uint64_t v) {
    for (int i = 7; i >= 0; i--) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U64Le(uint64_t v) {
    for (int i = 0; i < 8; i++) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // b must not point into the output vector itself, since insert does not allow a range from its
  // own container.
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

 private:
  std::vector<uint8_t>& out_;
};

// Fixed-position helpers for code that fills a preallocated buffer (the packet paths).
inline void PutU16(uint8_t* p, uint16_t v) {
  // None of these helpers check bounds: the caller guarantees the bytes at p. They work byte by
  // byte, so p needs no alignment.
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void PutU32Le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
  // The shift runs from 56 for p[0] down to 0 for p[7], which puts the highest byte first.
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline void PutU64Le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetU32(const uint8_t* p) {
  // The bytes are widened before shifting, because a plain uint8_t is promoted to int, where 0x80
  // << 24 does not fit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint32_t GetU32Le(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}
inline uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
inline uint64_t GetU64Le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

}  // namespace veln::base
