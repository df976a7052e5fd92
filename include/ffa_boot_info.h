// FF-A boot information: the record a partition manager that follows FF-A 1.1 or later may pass
// in x0 at a partition's entry instead of its own boot record. A header, then descriptors; the
// descriptor of type HOB names a HOB list that describes the partition's memory. Offsets are
// fixed by FF-A; all values are little-endian.
#pragma once

#include "efi_types.h"

inline constexpr UINT32 FFA_BOOT_INFO_SIGNATURE = 0x00000FFA;
inline constexpr UINT32 FFA_BOOT_INFO_MAJOR_VERSION = 1;  // bits 31..16 of Version

struct FFA_BOOT_INFO_HEADER {
  UINT32 Signature;   // FFA_BOOT_INFO_SIGNATURE
  UINT32 Version;     // the FF-A version of the layout
  UINT32 BlobSize;    // header, descriptors and anything after them
  UINT32 DescSize;    // bytes per descriptor
  UINT32 DescCount;
  UINT32 DescOffset;  // first descriptor, from the header's start
  UINT64 Reserved;
};
static_assert(sizeof(FFA_BOOT_INFO_HEADER) == 32);

inline constexpr UINT8 FFA_BOOT_INFO_TYPE_IMPLEMENTATION_DEFINED = 0x80;
inline constexpr UINT8 FFA_BOOT_INFO_TYPE_ID_MASK = 0x7F;
inline constexpr UINT8 FFA_BOOT_INFO_TYPE_ID_HOB = 1;
// Flags bits 3..2: the content is an address (0) or a value (1).
inline constexpr UINT16 FFA_BOOT_INFO_CONTENT_FORMAT_MASK = 0xC;
inline constexpr UINT16 FFA_BOOT_INFO_CONTENT_FORMAT_ADDRESS = 0x0;

struct FFA_BOOT_INFO_DESCRIPTOR {
  UINT8 Name[16];
  UINT8 Type;
  UINT8 Reserved;
  UINT16 Flags;
  UINT32 Size;      // bytes at Contents
  UINT64 Contents;  // the address of the information
};
static_assert(sizeof(FFA_BOOT_INFO_DESCRIPTOR) == 32);
static_assert(offsetof(FFA_BOOT_INFO_DESCRIPTOR, Contents) == 24);
