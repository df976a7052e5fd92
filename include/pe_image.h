// PE/COFF and TE image headers (the public PE/COFF and PI TE layouts), shared by the core's image
// loader and the host tools that write images. Every record is read from untrusted bytes with
// unaligned loads; the structs fix offsets and sizes.
#pragma once

#include "efi_types.h"

// Describes the two executable formats that a loader has to tell apart. A PE image may open with a
// DOS header whose field at 0x3C gives the offset of the PE signature; file header, optional
// header and section table follow from there. A TE image starts directly with its own short
// header, and its section table comes next. In both, section headers map file bytes to memory
// addresses, and data directories lead to the relocations and debug records. Addresses in these
// records are relative to the image base, except where a field is named as a file offset or
// pointer to raw data.
inline constexpr UINT16 EFI_IMAGE_DOS_SIGNATURE = 0x5A4D;       // "MZ"
inline constexpr UINT32 EFI_IMAGE_NT_SIGNATURE = 0x00004550;    // "PE\0\0"
inline constexpr UINT16 EFI_TE_IMAGE_HEADER_SIGNATURE = 0x5A56; // "VZ"
inline constexpr UINT32 EFI_IMAGE_DOS_LFANEW_OFFSET = 0x3C;

inline constexpr UINT16 EFI_IMAGE_MACHINE_IA32 = 0x014C;
inline constexpr UINT16 EFI_IMAGE_MACHINE_X64 = 0x8664;
inline constexpr UINT16 EFI_IMAGE_MACHINE_EBC = 0x0EBC;
inline constexpr UINT16 EFI_IMAGE_MACHINE_AARCH64 = 0xAA64;

// Magic is the first field of both optional headers, so it can be read before the layout is known.
// It must then choose the struct: the directories start at 96 in the 32-bit form and at 112 in the
// 64-bit one.
inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;

inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;

// File header Characteristics.
inline constexpr UINT16 EFI_IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
inline constexpr UINT16 EFI_IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
inline constexpr UINT16 EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020;

// Section Characteristics.
inline constexpr UINT32 EFI_IMAGE_SCN_CNT_CODE = 0x00000020;
inline constexpr UINT32 EFI_IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
inline constexpr UINT32 EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_READ = 0x40000000;
inline constexpr UINT32 EFI_IMAGE_SCN_MEM_WRITE = 0x80000000;

// Data directory indices.
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_DEBUG = 6;
// Capacity of the array in the structs. An image states its own count in NumberOfRvaAndSizes, and
// an index is present only if it is below that: a count of 5 leaves out base relocations (5) and
// debug (6).
inline constexpr UINT32 EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES = 16;

// Base relocation types (top 4 bits of an entry).
inline constexpr UINT16 EFI_IMAGE_REL_BASED_ABSOLUTE = 0;
inline constexpr UINT16 EFI_IMAGE_REL_BASED_HIGH = 1;
inline constexpr UINT16 EFI_IMAGE_REL_BASED_LOW = 2;
inline constexpr UINT16 EFI_IMAGE_REL_BASED_HIGHLOW = 3;
inline constexpr UINT16 EFI_IMAGE_REL_BASED_HIGHADJ = 4;
// A relocation entry is 16 bits, with the type on top and a 12-bit offset into the block's page
// below: 0xA123 is type 10 at page + 0x123. This type adds the load delta to a full 64-bit value.
inline constexpr UINT16 EFI_IMAGE_REL_BASED_DIR64 = 10;

inline constexpr UINT32 EFI_IMAGE_DEBUG_TYPE_CODEVIEW = 2;
// The signature opens the CodeView record and must be read first, because the file path that
// follows starts at a different offset in each form.
inline constexpr UINT32 CODEVIEW_SIGNATURE_NB10 = 0x3031424E;  // "NB10"
inline constexpr UINT32 CODEVIEW_SIGNATURE_RSDS = 0x53445352;  // "RSDS"
inline constexpr UINT32 CODEVIEW_SIGNATURE_MTOC = 0x434F544D;  // "MTOC"

struct EFI_IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;
  UINT32 Size;
};
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);

struct EFI_IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // The section table is found through this value, not through sizeof. With the PE signature at
  // 0x80 and a size of 240, it starts at 0x80 + 24 + 240 = 0x188.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20);

struct EFI_IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  // Exists only in the 32-bit form. The 64-bit form gives these 4 bytes to its wider ImageBase, so
  // both agree again from SectionAlignment (32) through DllCharacteristics (70).
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224);

struct EFI_IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  // From here the layouts part again: four sizes of 8 bytes instead of 4 push the fields after
  // them 16 bytes further than in the 32-bit form.
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment) == 32);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240);

// Signature, file header, optional header: offsets from the header offset.
inline constexpr UINT32 EFI_IMAGE_FILE_HEADER_OFFSET = 4;
inline constexpr UINT32 EFI_IMAGE_OPTIONAL_HEADER_OFFSET = 24;
// What the loader reads at the header offset: the largest signature, file and optional header.
inline constexpr UINT32 EFI_IMAGE_HEADER_READ_SIZE = 264;
// 24 + 240 = 264. A 32-bit header needs only 24 + 224 = 248, so for such an image the last 16
// bytes read belong to whatever follows it.
static_assert(EFI_IMAGE_OPTIONAL_HEADER_OFFSET + sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == EFI_IMAGE_HEADER_READ_SIZE);

struct EFI_IMAGE_SECTION_HEADER {
  // A name of exactly 8 characters has no terminating zero, so it must be handled with a length
  // limit.
  UINT8 Name[8];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  // May differ from VirtualSize. When it is smaller, the rest of the section is zero-filled: a
  // VirtualSize of 0x1800 with 0x1000 raw bytes leaves 0x800 zeros.
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, Characteristics) == 36);

// A terse executable replaces the DOS, file and optional headers with this 40-byte header;
// StrippedSize bytes of the original image were removed in front of the section table.
struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature;
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  // File offsets in the section table still count from the original image, so each needs
  // correcting by this size less the 40-byte header. With 0x1B8 stripped, original offset 0x400
  // lies at 0x400 - 0x1B8 + 0x28 = 0x270.
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];  // base relocations, debug
};
static_assert(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
// The TE directory array has its own numbering; the PE indices 5 and 6 would run past its two
// elements.
inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC = 0;
inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG = 1;

struct EFI_IMAGE_BASE_RELOCATION {
  UINT32 VirtualAddress;
  // Counts this 8-byte header as well as the 2-byte entries, so a block of 12 holds (12 - 8) / 2 =
  // 2 entries. It is also the step to the next block, and a walk can't advance on zero.
  UINT32 SizeOfBlock;
};
static_assert(sizeof(EFI_IMAGE_BASE_RELOCATION) == 8);

struct EFI_IMAGE_DEBUG_DIRECTORY_ENTRY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  UINT32 RVA;
  UINT32 FileOffset;
};
static_assert(offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData) == 16);
static_assert(offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset) == 24);
// The debug directory's Size is in bytes, so dividing by 28 gives the number of entries: 56 means
// two.
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28);

struct EFI_IMAGE_RESOURCE_DIRECTORY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  // Named entries come first and id entries follow, right after this 16-byte header. One named and
  // two id entries make the whole directory 16 + 3 * 8 = 40 bytes.
  UINT16 NumberOfNamedEntries;
  UINT16 NumberOfIdEntries;
};
static_assert(sizeof(EFI_IMAGE_RESOURCE_DIRECTORY) == 16);

struct EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY {
  UINT32 Name;          // bit 31: offset of a name string; otherwise an id
  UINT32 OffsetToData;  // bit 31: offset of a subdirectory; otherwise of a data entry
};
static_assert(sizeof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY) == 8);
// Mask for the flag bit; the other 31 bits are an offset from the start of the resource section,
// so 0x80000018 points to a string at 0x18.
inline constexpr UINT32 EFI_IMAGE_RESOURCE_NAME_IS_STRING = 0x80000000;
inline constexpr UINT32 EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY = 0x80000000;
