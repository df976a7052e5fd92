// Firmware file system records (the public PI FFS layout): file and section headers, file types,
// section types, file states and the MM dependency-expression opcodes. Shared by the core's
// dispatcher and the host tools that build volumes.
#pragma once

#include "efi_guid.h"
#include "fvb_protocol.h"  // EFI_FVB2_ERASE_POLARITY of the volume attributes

// File types.
inline constexpr UINT8 EFI_FV_FILETYPE_ALL = 0x00;
inline constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr UINT8 EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr UINT8 EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
inline constexpr UINT8 EFI_FV_FILETYPE_DRIVER = 0x07;
inline constexpr UINT8 EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr UINT8 EFI_FV_FILETYPE_MM = 0x0A;
inline constexpr UINT8 EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
inline constexpr UINT8 EFI_FV_FILETYPE_MM_CORE = 0x0D;
inline constexpr UINT8 EFI_FV_FILETYPE_MM_STANDALONE = 0x0E;
inline constexpr UINT8 EFI_FV_FILETYPE_MM_CORE_STANDALONE = 0x0F;
inline constexpr UINT8 EFI_FV_FILETYPE_FFS_PAD = 0xF0;

// File attributes.
inline constexpr UINT8 FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
inline constexpr UINT8 FFS_ATTRIB_FIXED = 0x04;
inline constexpr UINT8 FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
inline constexpr UINT8 FFS_ATTRIB_CHECKSUM = 0x40;
inline constexpr UINT8 FFS_ATTRIB_DATA_ALIGNMENT_4K = 0x28;  // alignment code 5 in bits 5..3
// The file checksum byte of a file that carries no data checksum.
inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

// File states: the highest set bit (after undoing the erase polarity) is the state.
inline constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
inline constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
inline constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr UINT8 EFI_FILE_DELETED = 0x10;
inline constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;


struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT8 HeaderChecksum;
  UINT8 FileChecksum;
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];  // whole file, header included
  UINT8 State;
};
static_assert(offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum) == 0x10);
static_assert(offsetof(EFI_FFS_FILE_HEADER, FileChecksum) == 0x11);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 0x12);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 0x14);
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 0x17);
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);

inline constexpr UINT32 FFS_FILE_ALIGNMENT = 8;
inline constexpr UINT32 FFS_MAX_FILE_SIZE = 0xFFFFFF;

// Section types.
inline constexpr UINT8 EFI_SECTION_COMPRESSION = 0x01;
inline constexpr UINT8 EFI_SECTION_GUID_DEFINED = 0x02;
inline constexpr UINT8 EFI_SECTION_PE32 = 0x10;
inline constexpr UINT8 EFI_SECTION_PIC = 0x11;
inline constexpr UINT8 EFI_SECTION_TE = 0x12;
inline constexpr UINT8 EFI_SECTION_DXE_DEPEX = 0x13;
inline constexpr UINT8 EFI_SECTION_VERSION = 0x14;
inline constexpr UINT8 EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr UINT8 EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
inline constexpr UINT8 EFI_SECTION_RAW = 0x19;
inline constexpr UINT8 EFI_SECTION_MM_DEPEX = 0x1C;

// Section header: 24-bit Size (header included) and Type; Size 0xFFFFFF means the long form,
// whose 32-bit size follows at offset 4.
struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  UINT8 Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
inline constexpr UINT32 FFS_SECTION_ALIGNMENT = 4;
inline constexpr UINT32 FFS_SECTION_LONG_FORM = 0xFFFFFF;

// Dependency-expression opcodes; a PUSH, BEFORE or AFTER is followed by a 16-byte GUID.
inline constexpr UINT8 EFI_DEP_BEFORE = 0x00;
inline constexpr UINT8 EFI_DEP_AFTER = 0x01;
inline constexpr UINT8 EFI_DEP_PUSH = 0x02;
inline constexpr UINT8 EFI_DEP_AND = 0x03;
inline constexpr UINT8 EFI_DEP_OR = 0x04;
inline constexpr UINT8 EFI_DEP_NOT = 0x05;
inline constexpr UINT8 EFI_DEP_TRUE = 0x06;
inline constexpr UINT8 EFI_DEP_FALSE = 0x07;
inline constexpr UINT8 EFI_DEP_END = 0x08;
inline constexpr UINT8 EFI_DEP_SOR = 0x09;
// A PUSH whose protocol was found: the dispatcher rewrites the opcode so later passes skip the lookup.
inline constexpr UINT8 EFI_DEP_PUSH_FOUND = 0xFF;

inline constexpr UINT32 FFS_READ_SIZE24(const UINT8* size) {
  return static_cast<UINT32>(size[0]) | (static_cast<UINT32>(size[1]) << 8) | (static_cast<UINT32>(size[2]) << 16);
}
