// ByteSpan: a bounds-checked view over bytes. Every accessor checks that the range lies inside the
// view and reports failure instead of reading outside it.
#pragma once

#include "efi_types.h"
#include "le.h"

namespace common {

class ByteSpan {
 public:
  constexpr ByteSpan() = default;
  constexpr ByteSpan(const UINT8* data, UINTN size) : data_(data), size_(size) {}
  ByteSpan(const void* data, UINTN size) : data_(static_cast<const UINT8*>(data)), size_(size) {}

  constexpr const UINT8* data() const { return data_; }
  constexpr UINTN size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }

  // True when [offset, offset + length) lies inside the view, computed without wrap-around.
  constexpr bool Contains(UINTN offset, UINTN length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // The sub-view [offset, offset + length), or an empty view with ok = false when it leaves this one.
  ByteSpan Sub(UINTN offset, UINTN length, bool* ok) const {
    if (!Contains(offset, length)) {
      *ok = false;
      return {};
    }
    *ok = true;
    return ByteSpan(data_ + offset, length);
  }

  [[nodiscard]] bool Read8(UINTN offset, UINT8* value) const {
    if (!Contains(offset, 1)) return false;
    *value = data_[offset];
    return true;
  }
  [[nodiscard]] bool Read16(UINTN offset, UINT16* value) const {
    if (!Contains(offset, 2)) return false;
    *value = ReadLe16(data_ + offset);
    return true;
  }
  [[nodiscard]] bool Read32(UINTN offset, UINT32* value) const {
    if (!Contains(offset, 4)) return false;
    *value = ReadLe32(data_ + offset);
    return true;
  }
  [[nodiscard]] bool Read64(UINTN offset, UINT64* value) const {
    if (!Contains(offset, 8)) return false;
    *value = ReadLe64(data_ + offset);
    return true;
  }

 private:
  const UINT8* data_ = nullptr;
  UINTN size_ = 0;
};

// Overflow-checked arithmetic for sizes that come from outside.
[[nodiscard]] inline bool AddOverflows(UINTN a, UINTN b, UINTN* sum) { return __builtin_add_overflow(a, b, sum); }
[[nodiscard]] inline bool MulOverflows(UINTN a, UINTN b, UINTN* product) {
  return __builtin_mul_overflow(a, b, product);
}

}  // namespace common
