/*
 * Reads the headers of a TE or PE/COFF image into an IMAGE_CONTEXT and refuses images whose sizes
 * and offsets do not fit together. GetImageInfo locates the header, picks ReadTeInfo or ReadPeInfo
 * by signature, and then runs the same section check and debug lookup for both formats. The format
 * readers fill the context and return the place and length of the section table, which the later
 * steps read again entry by entry through the context's reader. The context is written along the
 * way, so after an error it may be partly filled and its values must not be used.
 */
#include "common/le.h"
#include "common/mem.h"
#include "common/span.h"
#include "image_format.h"

namespace core {

namespace {

// Tells which machine types are accepted for reading, not whether the image can run on the current
// processor.
bool IsSupportedMachine(UINT16 machine) {
  return machine == EFI_IMAGE_MACHINE_IA32 || machine == EFI_IMAGE_MACHINE_X64 || machine == EFI_IMAGE_MACHINE_EBC ||
         machine == EFI_IMAGE_MACHINE_AARCH64;
}

// The TE header's values (step 3 of reading the image information).
EFI_STATUS ReadTeInfo(IMAGE_CONTEXT* context, const UINT8* hdr, UINT32* sectionTable, UINT32* sectionCount) {
  // Set before the checks, so it stays TRUE even when the image is refused below.
  context->TeImage = TRUE;
  // A TE header replaces the DOS stub; one found behind a stub is not a TE image.
  if (context->HeaderOffset != 0) return EFI_UNSUPPORTED;
  context->Machine = common::ReadLe16(hdr + offsetof(EFI_TE_IMAGE_HEADER, Machine));
  context->ImageType = hdr[offsetof(EFI_TE_IMAGE_HEADER, Subsystem)];
  UINT32 stripped = common::ReadLe16(hdr + offsetof(EFI_TE_IMAGE_HEADER, StrippedSize));
  UINT32 baseOfCode = common::ReadLe32(hdr + offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode));
  // The lower bound keeps adjust above zero, and the upper one makes SizeOfHeaders larger than the
  // TE header itself.
  if (stripped <= sizeof(EFI_TE_IMAGE_HEADER) || stripped >= baseOfCode) return EFI_UNSUPPORTED;
  // The 40-byte TE header stands in for StrippedSize bytes of original headers, but the addresses
  // and offsets in the image still count the original ones. With StrippedSize 0x1B8, adjust is
  // 0x190, and a BaseOfCode of 0x240 gives 0xB0 bytes of headers.
  UINT32 adjust = stripped - sizeof(EFI_TE_IMAGE_HEADER);
  context->SizeOfHeaders = static_cast<UINT64>(baseOfCode) - adjust;
  // Reading the last header byte shows that the image really holds all its headers.
  if (!ImageByteReadable(context, context->HeaderOffset + context->SizeOfHeaders - 1)) return EFI_UNSUPPORTED;
  const UINT8* dirs = hdr + offsetof(EFI_TE_IMAGE_HEADER, DataDirectory);
  // The two entries are base relocations and debug; a size without an address is refused.
  for (UINT32 i = 0; i < 2; ++i) {
    if (common::ReadLe32(dirs + 8 * i + 4) != 0 && common::ReadLe32(dirs + 8 * i) == 0) return EFI_UNSUPPORTED;
  }
  *sectionCount = hdr[offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections)];
  *sectionTable = context->HeaderOffset + sizeof(EFI_TE_IMAGE_HEADER);
  // The section table must lie inside the headers that LoadImage copies and reads it from.
  if (sizeof(EFI_TE_IMAGE_HEADER) + *sectionCount * sizeof(EFI_IMAGE_SECTION_HEADER) > context->SizeOfHeaders) {
    return EFI_UNSUPPORTED;
  }
  // A TE header has no section alignment field, so zero stands for none given.
  context->SectionAlignment = 0;
  // Adding adjust here balances subtracting it from image-relative addresses, so the sum of the
  // two is still the linked address.
  context->ImageAddress = common::ReadLe64(hdr + offsetof(EFI_TE_IMAGE_HEADER, ImageBase)) + adjust;
  // The eight bytes are the address and size of the relocation directory; only when both are zero
  // does the image count as stripped.
  context->RelocationsStripped = common::ReadLe64(dirs) == 0;
  context->ImageSize = 0;
  // A TE header has no image size, so the end of the last section in the table supplies it. A
  // section at 0x2000 with 0x500 bytes and an adjust of 0x190 gives 0x2370. The sum is made in 64
  // bits so that it cannot wrap.
  if (*sectionCount > 0) {
    UINT8 last[sizeof(EFI_IMAGE_SECTION_HEADER)];
    EFI_STATUS status = ReadImageExactly(context, *sectionTable + (*sectionCount - 1) * sizeof(last), sizeof(last), last);
    if (EFI_ERROR(status)) return status;
    UINT64 end = static_cast<UINT64>(common::ReadLe32(last + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress))) +
                 common::ReadLe32(last + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize));
    if (end < adjust) return EFI_UNSUPPORTED;
    context->ImageSize = end - adjust;
  }
  // Also refuses an image without sections, whose size is still zero here.
  if (context->SizeOfHeaders > context->ImageSize) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// The PE header's values and checks (step 4).
EFI_STATUS ReadPeInfo(IMAGE_CONTEXT* context, const UINT8* hdr, UINT32* sectionTable, UINT32* sectionCount,
                      UINT32* directoryCount, UINT16* magic) {
  context->Machine = common::ReadLe16(hdr + kFileHeader + offsetof(EFI_IMAGE_FILE_HEADER, Machine));
  *magic = common::ReadLe16(hdr + kOptionalHeader);
  if (*magic != EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC && *magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) return EFI_UNSUPPORTED;
  const bool pe32 = *magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC;
  const UINT8* opt = hdr + kOptionalHeader;
  // The count sits in the four bytes just before the directories, at a position that depends on
  // the magic.
  UINT32 n = common::ReadLe32(hdr + NumberOfRvaAndSizesOffset(*magic));
  if (n > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES) return EFI_UNSUPPORTED;
  UINT32 optionalSize = common::ReadLe16(hdr + kFileHeader + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  // The size must match exactly, because the section table is located by it: with 16 directories
  // it is 224 bytes for PE32 and 240 for PE32+.
  if (optionalSize != (pe32 ? 96u : 112u) + 8 * n) return EFI_UNSUPPORTED;

  // The 64-bit structure's offsets serve both formats, since these fields lie at the same place in
  // each; of the optional-header fields read through opt, only ImageBase differs.
  UINT32 sizeOfImage = common::ReadLe32(opt + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage));
  UINT32 sizeOfHeaders = common::ReadLe32(opt + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders));
  UINT32 sections = common::ReadLe16(hdr + kFileHeader + offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections));
  UINT64 table = static_cast<UINT64>(context->HeaderOffset) + kOptionalHeader + optionalSize;
  // Dividing the remaining room avoids a product, and the first test keeps the subtraction from
  // wrapping. The image must have room for more section headers than the table has.
  if (table >= sizeOfImage || (sizeOfImage - table) / sizeof(EFI_IMAGE_SECTION_HEADER) <= sections) return EFI_UNSUPPORTED;
  // Here an exact fit is enough: a table at 0x188 with four 40-byte entries needs SizeOfHeaders to
  // be at least 0x228.
  if (sizeOfHeaders <= table || sizeOfHeaders >= sizeOfImage ||
      (sizeOfHeaders - table) / sizeof(EFI_IMAGE_SECTION_HEADER) < sections) {
    return EFI_UNSUPPORTED;
  }
  if (!ImageByteReadable(context, sizeOfHeaders - 1)) return EFI_UNSUPPORTED;
  const UINT8* dirs = hdr + DataDirectoryOffset(*magic);
  // The security directory holds a file offset instead of an image-relative address, so its last
  // byte can be probed directly in the file. The entry is looked at only when the directory count
  // reaches it.
  if (n > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
    const UINT8* security = dirs + 8 * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;
    UINT64 size = common::ReadLe32(security + 4);
    if (size != 0) {
      UINT64 end = common::ReadLe32(security) + size;
      if (end > 0xFFFFFFFFu || !ImageByteReadable(context, end - 1)) return EFI_UNSUPPORTED;
    }
  }
  context->ImageType = common::ReadLe16(opt + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem));
  context->ImageSize = sizeOfImage;
  context->SectionAlignment = common::ReadLe32(opt + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment));
  context->SizeOfHeaders = sizeOfHeaders;
  context->ImageAddress = pe32 ? common::ReadLe32(opt + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase))
                               : common::ReadLe64(opt + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase));
  context->RelocationsStripped =
      (common::ReadLe16(hdr + kFileHeader + offsetof(EFI_IMAGE_FILE_HEADER, Characteristics)) & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0;
  *sectionTable = static_cast<UINT32>(table);
  *sectionCount = sections;
  *directoryCount = n;
  return EFI_SUCCESS;
}

// Step 8: the first CodeView entry of the debug directory, found through the section holding it.
EFI_STATUS FindCodeViewEntry(IMAGE_CONTEXT* context, UINT32 debugAddress, UINT32 debugSize, UINT32 sectionTable,
                             UINT32 sectionCount, UINT32 adjust) {
  // Both debugAddress and the section's VirtualAddress are unadjusted, so they are compared as
  // they stand; adjust matters only for the file offset.
  for (UINT32 i = 0; i < sectionCount; ++i) {
    UINT8 sh[sizeof(EFI_IMAGE_SECTION_HEADER)];
    EFI_STATUS status = ReadImageExactly(context, sectionTable + i * sizeof(sh), sizeof(sh), sh);
    if (EFI_ERROR(status)) return status;
    UINT32 va = common::ReadLe32(sh + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress));
    UINT32 vs = common::ReadLe32(sh + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize));
    UINT32 raw = common::ReadLe32(sh + offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData));
    // Comparing the distance from the section's start avoids a sum of address and size that could
    // wrap in 32 bits.
    if (debugAddress < va || debugAddress - va >= vs) continue;
    if (raw < adjust) return EFI_UNSUPPORTED;
    // A directory at 0x2040 in a section at 0x2000 with raw data at 0x600 and an adjust of 0x190
    // is read from file offset 0x4B0.
    UINT64 fileOffset = static_cast<UINT64>(raw - adjust) + (debugAddress - va);
    // A remainder smaller than one 28-byte entry is ignored, so a debugSize of 60 gives two
    // entries.
    for (UINT32 e = 0; e + sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) <= debugSize; e += sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)) {
      UINT8 entry[sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)];
      status = ReadImageExactly(context, fileOffset + e, sizeof(entry), entry);
      if (EFI_ERROR(status)) return status;
      if (common::ReadLe32(entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type)) != EFI_IMAGE_DEBUG_TYPE_CODEVIEW) continue;
      // Kept as linked, without subtracting adjust, so for a TE image users of this address must
      // apply the adjustment themselves.
      context->DebugEntryAddress = debugAddress + e;
      if (common::ReadLe32(entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA)) == 0 &&
          common::ReadLe32(entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset)) != 0) {
        // The record is in the file only; the loader places it after the last section.
        context->ImageSize += common::ReadLe32(entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData));
      }
      return EFI_SUCCESS;
    }
    // Having no CodeView entry is not an error; DebugEntryAddress keeps the zero that GetImageInfo
    // gave it.
    return EFI_SUCCESS;
  }
  // A debug directory that lies in none of the sections is ignored in the same way.
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS GetImageInfo(IMAGE_CONTEXT* Context) {
  if (Context == nullptr || Context->ReadImageBytes == nullptr) return EFI_INVALID_PARAMETER;
  // 1. A DOS stub names where the PE header starts.
  UINT8 dos[64];
  // The read must be complete, so an image shorter than 64 bytes fails here, even one without a
  // DOS stub.
  EFI_STATUS status = ReadImageExactly(Context, 0, sizeof(dos), dos);
  if (EFI_ERROR(status)) return status;
  // Without the DOS signature the header is expected at offset 0, as in a TE image.
  Context->HeaderOffset = common::ReadLe16(dos) == EFI_IMAGE_DOS_SIGNATURE ? common::ReadLe32(dos + EFI_IMAGE_DOS_LFANEW_OFFSET) : 0;
  Context->TeImage = FALSE;
  Context->DebugEntryAddress = 0;

  // 2-5. The TE or PE header.
  UINT8 hdr[EFI_IMAGE_HEADER_READ_SIZE];
  status = ReadImageExactly(Context, Context->HeaderOffset, sizeof(hdr), hdr);
  if (EFI_ERROR(status)) return status;
  // adjust stays 0 for a PE image, which lets the section check and the debug lookup serve both
  // formats unchanged.
  UINT32 sectionTable = 0, sectionCount = 0, directoryCount = 0, adjust = 0;
  UINT16 magic = 0;
  UINT32 debugAddress = 0, debugSize = 0;
  if (common::ReadLe16(hdr) == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    status = ReadTeInfo(Context, hdr, &sectionTable, &sectionCount);
    if (EFI_ERROR(status)) return status;
    // Cannot wrap, because ReadTeInfo has already refused a StrippedSize that is not larger than
    // the TE header.
    adjust = common::ReadLe16(hdr + offsetof(EFI_TE_IMAGE_HEADER, StrippedSize)) - sizeof(EFI_TE_IMAGE_HEADER);
    const UINT8* debug = hdr + offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) + 8 * EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG;
    debugAddress = common::ReadLe32(debug);
    debugSize = common::ReadLe32(debug + 4);
  } else if (common::ReadLe32(hdr) == EFI_IMAGE_NT_SIGNATURE) {
    status = ReadPeInfo(Context, hdr, &sectionTable, &sectionCount, &directoryCount, &magic);
    if (EFI_ERROR(status)) return status;
    // A PE image may have fewer directories than the debug index; debugSize then stays 0 and step
    // 8 is skipped.
    if (directoryCount > EFI_IMAGE_DIRECTORY_ENTRY_DEBUG) {
      const UINT8* debug = hdr + DataDirectoryOffset(magic) + 8 * EFI_IMAGE_DIRECTORY_ENTRY_DEBUG;
      debugAddress = common::ReadLe32(debug);
      debugSize = common::ReadLe32(debug + 4);
    }
  } else {
    return EFI_UNSUPPORTED;
  }

  // 6.
  if (!IsSupportedMachine(Context->Machine)) return EFI_UNSUPPORTED;

  // 7. Every section with file data must lie behind the headers and inside the file.
  for (UINT32 i = 0; i < sectionCount; ++i) {
    UINT8 sh[sizeof(EFI_IMAGE_SECTION_HEADER)];
    status = ReadImageExactly(Context, sectionTable + i * sizeof(sh), sizeof(sh), sh);
    if (EFI_ERROR(status)) return status;
    UINT32 rawSize = common::ReadLe32(sh + offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData));
    if (rawSize == 0) continue;
    UINT32 va = common::ReadLe32(sh + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress));
    UINT32 raw = common::ReadLe32(sh + offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData));
    // Must come before the subtractions, which would otherwise wrap to large values that pass the
    // header comparison.
    if (va < adjust || raw < adjust) return EFI_UNSUPPORTED;
    va -= adjust;
    raw -= adjust;
    if (va < Context->SizeOfHeaders || raw < Context->SizeOfHeaders) return EFI_UNSUPPORTED;
    // Widened to 64 bits so that a large offset and size cannot wrap to a small end. An adjusted
    // offset of 0x470 with 0x200 bytes ends at 0x670, and the byte at 0x66F is probed.
    UINT64 end = static_cast<UINT64>(raw) + rawSize;
    if (end > 0xFFFFFFFFu || !ImageByteReadable(Context, end - 1)) return EFI_UNSUPPORTED;
  }

  // 8.
  if (debugSize != 0) {
    // May add to ImageSize, so the size is final only after this step.
    status = FindCodeViewEntry(Context, debugAddress, debugSize, sectionTable, sectionCount, adjust);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

}  // namespace core
