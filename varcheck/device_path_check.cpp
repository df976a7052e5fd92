// Structural check of a device path: a chain of (Type, SubType, 16-bit Length) nodes that must end
// with an end-of-entire-path node before the size limit.
#include "common/le.h"
#include "common/span.h"
#include "uefi_variable_rules.h"

namespace var {
namespace {

constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINTN kNodeHeaderSize = 4;
// A file path node holds at least its null character after the header.
constexpr UINTN kMinFilePathNodeSize = kNodeHeaderSize + 2;

}  // namespace

bool DevicePathIsWellFormed(const VOID* Path, UINTN MaxSize) {
  if (Path == nullptr) return false;
  // A limit that cannot hold even the end node leaves no valid path (and MaxSize - 4 would wrap).
  if (MaxSize != 0 && MaxSize < kNodeHeaderSize) return false;
  const UINT8* bytes = static_cast<const UINT8*>(Path);
  UINTN total = 0;
  // Each pass moves at least 4 bytes on and stays below MaxSize - 4, so the loop is bounded and
  // the next node's header always lies inside the limit.
  for (;;) {
    const UINT8* node = bytes + total;
    UINT8 type = node[0];
    UINT8 subType = node[1];
    UINTN length = common::ReadLe16(node + 2);
    if (type == END_DEVICE_PATH_TYPE && subType == END_ENTIRE_DEVICE_PATH_SUBTYPE) return length == kNodeHeaderSize;
    if (length < kNodeHeaderSize) return false;
    UINTN newTotal = 0;
    if (common::AddOverflows(total, length, &newTotal)) return false;
    if (MaxSize != 0 && newTotal > MaxSize - kNodeHeaderSize) return false;
    if (type == MEDIA_DEVICE_PATH && subType == MEDIA_FILEPATH_DP) {
      if (length < kMinFilePathNodeSize || common::ReadLe16(node + length - 2) != 0) return false;
    }
    total = newTotal;
  }
}

}  // namespace var
