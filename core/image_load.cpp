/*
 * Places a PE or TE image at the address its caller has chosen in the context. LoadImage checks
 * that address, copies the headers there, and from then on reads the section table, entry point
 * and directories from that copy. LoadSections fills the sections and reports where the last one
 * ends, which LoadDebugRecord uses as the spot for a debug record that has no place in memory yet.
 * Section, entry and directory addresses go through ImageRangeToPointer, whose 0 means outside the
 * image. No relocation happens here, so the image still holds its linked addresses on return.
 */
#include "common/le.h"
#include "common/mem.h"
#include "image_format.h"

namespace core {

namespace {

struct SECTION_TABLE {
  const UINT8* First;  // in the loaded headers
  UINT32 Count;
};

// The section table as LoadImage reads it: from the headers already copied to ImageAddress.
SECTION_TABLE LoadedSectionTable(const IMAGE_CONTEXT* context) {
  // Both layouts depend on the header copy made in step 4; called earlier, this would read
  // whatever the memory held before.
  const UINT8* base = reinterpret_cast<const UINT8*>(context->ImageAddress);
  if (context->TeImage) {
    return {base + sizeof(EFI_TE_IMAGE_HEADER), base[offsetof(EFI_TE_IMAGE_HEADER, NumberOfSections)]};
  }
  const UINT8* pe = base + context->HeaderOffset;
  // The table follows the optional header, whose size varies between images: with a size of 240 it
  // starts 240 bytes after kOptionalHeader.
  UINT32 optionalSize = common::ReadLe16(pe + kFileHeader + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  return {pe + kOptionalHeader + optionalSize,
          common::ReadLe16(pe + kFileHeader + offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections))};
}

UINT32 SectionField(const UINT8* section, UINTN offset) { return common::ReadLe32(section + offset); }

// Step 5: copy each section's file data and clear the rest of its memory.
EFI_STATUS LoadSections(const IMAGE_CONTEXT* context, UINT32 adjust, UINT64* lastSectionEnd) {
  SECTION_TABLE table = LoadedSectionTable(context);
  *lastSectionEnd = 0;
  for (UINT32 i = 0; i < table.Count; ++i) {
    const UINT8* sh = table.First + i * sizeof(EFI_IMAGE_SECTION_HEADER);
    UINT32 va = SectionField(sh, offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress));
    UINT32 vs = SectionField(sh, offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize));
    UINT32 rawSize = SectionField(sh, offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData));
    UINT32 raw = SectionField(sh, offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData));
    // VirtualSize limits the copy unless it is 0 or larger than the file data. With vs 0x300 and
    // rawSize 0x400, 0x300 bytes are copied and none cleared; with vs 0x1200 and rawSize 0x400,
    // 0x400 are copied and 0xE00 cleared; with vs 0, all of rawSize is copied.
    UINT32 size = (vs != 0 && vs <= rawSize) ? vs : rawSize;
    // Every byte written (the copied ones and the cleared ones) must lie inside the image.
    UINT64 span = vs > size ? vs : size;
    UINT64 destination = 0;
    if (size != 0) {
      destination = ImageRangeToPointer(context, va, span, adjust);
      if (destination == 0) return EFI_LOAD_ERROR;
    }
    if (rawSize != 0) {
      // File offsets still count the bytes stripped from a TE image, so adjust comes off them too;
      // a smaller offset would wrap around in the unsigned subtraction.
      if (raw < adjust) return EFI_LOAD_ERROR;
      EFI_STATUS status = ReadImageExactly(context, raw - adjust, size, reinterpret_cast<void*>(destination));
      if (EFI_ERROR(status)) return status;
    }
    if (size < vs) {
      // The destination is still 0 here only when rawSize is 0; otherwise span has already covered
      // vs.
      if (destination == 0) destination = ImageRangeToPointer(context, va, vs, adjust);
      if (destination == 0) return EFI_LOAD_ERROR;
      common::ZeroMem(reinterpret_cast<UINT8*>(destination) + size, vs - size);
    }
    *lastSectionEnd = static_cast<UINT64>(va) + (vs > rawSize ? vs : rawSize);
  }
  return EFI_SUCCESS;
}

// Step 7: a CodeView record kept only in the file is placed after the last section; a record
// with a known signature must be as long as that signature's layout.
EFI_STATUS LoadDebugRecord(IMAGE_CONTEXT* context, UINT32 adjust, UINT64 lastSectionEnd) {
  UINT64 entryAddress =
      ImageRangeToPointer(context, context->DebugEntryAddress, sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY), adjust);
  if (entryAddress == 0) return EFI_LOAD_ERROR;
  UINT8* entry = reinterpret_cast<UINT8*>(entryAddress);
  UINT32 dataSize = common::ReadLe32(entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData));
  UINT32 rva = common::ReadLe32(entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA));
  UINT32 fileOffset = common::ReadLe32(entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset));
  // An RVA of 0 with a file offset means the record has no place in memory, so it is read from the
  // file to lastSectionEnd. The image size must leave room for it there, or the load fails.
  if (rva == 0 && fileOffset != 0) {
    UINT64 place = ImageRangeToPointer(context, lastSectionEnd, dataSize, adjust);
    if (place == 0 || lastSectionEnd > 0xFFFFFFFFu || fileOffset < adjust) return EFI_LOAD_ERROR;
    EFI_STATUS status = ReadImageExactly(context, fileOffset - adjust, dataSize, reinterpret_cast<void*>(place));
    if (EFI_ERROR(status)) return status;
    rva = static_cast<UINT32>(lastSectionEnd);
    // The loaded entry gets the new RVA, so that a reader of the directory in memory can find the
    // record.
    common::WriteLe32(entry + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA), rva);
  }
  if (rva == 0 || dataSize < 4) return EFI_SUCCESS;
  UINT64 record = ImageRangeToPointer(context, rva, 4, adjust);
  if (record == 0) return EFI_LOAD_ERROR;
  UINT32 signature = common::ReadLe32(reinterpret_cast<const void*>(record));
  // Unknown signatures get a minimum of 0 and so pass at any length, while an RSDS record of 20
  // bytes falls short of 24 and is refused.
  UINT32 minimum = signature == CODEVIEW_SIGNATURE_NB10 ? 16 : signature == CODEVIEW_SIGNATURE_RSDS ? 24
                 : signature == CODEVIEW_SIGNATURE_MTOC ? 20 : 0;
  return dataSize < minimum ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

// Step 8: the resource tree is walked, bounded by its directory, looking for the root entry
// named "HII" and following it down to its data entry; nothing found is used.
EFI_STATUS CheckResourceDirectory(const IMAGE_CONTEXT* context) {
  const UINT8* pe = reinterpret_cast<const UINT8*>(context->ImageAddress) + context->HeaderOffset;
  UINT16 magic = common::ReadLe16(pe + kOptionalHeader);
  // The directory exists only if the count exceeds its index; a shorter header has no such entry
  // to read.
  if (common::ReadLe32(pe + NumberOfRvaAndSizesOffset(magic)) <= EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE) return EFI_SUCCESS;
  const UINT8* dir = pe + DataDirectoryOffset(magic) + 8 * EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE;
  UINT32 size = common::ReadLe32(dir + 4);
  if (size == 0) return EFI_SUCCESS;
  // The adjustment is 0 because LoadImage calls this for PE images only. A directory outside the
  // image counts as absent, while a malformed tree inside it gives EFI_UNSUPPORTED.
  UINT64 root = ImageRangeToPointer(context, common::ReadLe32(dir), size, 0);
  if (root == 0) return EFI_SUCCESS;
  const UINT8* tree = reinterpret_cast<const UINT8*>(root);

  // Checks that a directory at Offset holds its header and entries inside the tree.
  auto directoryFits = [&](UINT32 offset, UINT32* entries) {
    if (offset > size || size - offset < sizeof(EFI_IMAGE_RESOURCE_DIRECTORY)) return false;
    const UINT8* d = tree + offset;
    *entries = static_cast<UINT32>(common::ReadLe16(d + offsetof(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfNamedEntries))) +
               common::ReadLe16(d + offsetof(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfIdEntries));
    // The 2 stands for the 16-byte directory header in units of 8-byte entries: 3 entries need (3
    // + 2) * 8 = 40 bytes.
    return (static_cast<UINT64>(*entries) + 2) * 8 <= size - offset;
  };
  UINT32 entries = 0;
  if (!directoryFits(0, &entries)) return EFI_UNSUPPORTED;
  UINT32 named = common::ReadLe16(tree + offsetof(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfNamedEntries));
  for (UINT32 i = 0; i < named; ++i) {
    const UINT8* e = tree + sizeof(EFI_IMAGE_RESOURCE_DIRECTORY) + 8 * i;
    UINT32 name = common::ReadLe32(e);
    if ((name & EFI_IMAGE_RESOURCE_NAME_IS_STRING) == 0) continue;
    UINT32 nameOffset = name & ~EFI_IMAGE_RESOURCE_NAME_IS_STRING;
    if (nameOffset > size || size - nameOffset < 2) return EFI_UNSUPPORTED;
    UINT32 length = common::ReadLe16(tree + nameOffset);
    // The length counts 16-bit characters, so the room after the 2-byte length field is halved: 8
    // bytes from nameOffset on can hold 3 characters.
    if ((size - nameOffset - 2) / 2 < length) return EFI_UNSUPPORTED;
    const UINT8* chars = tree + nameOffset + 2;
    if (length != 3 || common::ReadLe16(chars) != 'H' || common::ReadLe16(chars + 2) != 'I' || common::ReadLe16(chars + 4) != 'I') {
      continue;
    }
    // Down the first entry of each level to the data entry; the tree has at most three levels.
    UINT32 next = common::ReadLe32(e + 4);
    for (int level = 0; level < 3 && (next & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY) != 0; ++level) {
      UINT32 offset = next & ~EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY;
      if (!directoryFits(offset, &entries)) return EFI_UNSUPPORTED;
      if (entries == 0) return EFI_SUCCESS;
      next = common::ReadLe32(tree + offset + sizeof(EFI_IMAGE_RESOURCE_DIRECTORY) + 4);
    }
    if ((next & EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY) != 0 || next > size || size - next < 16) return EFI_UNSUPPORTED;
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS LoadImage(IMAGE_CONTEXT* Context) {
  if (Context == nullptr || Context->ReadImageBytes == nullptr) return EFI_INVALID_PARAMETER;
  // 1-3. Where the image may go.
  if (Context->ImageAddress == 0) return EFI_INVALID_PARAMETER;
  if (Context->RelocationsStripped) {
    if (Context->ImageType == EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) return EFI_LOAD_ERROR;
    // GetImageInfo works on a copy, so that the chosen ImageAddress in Context survives to be
    // compared with the linked one. Without relocations the image can run only where it was
    // linked.
    IMAGE_CONTEXT linked = *Context;
    EFI_STATUS status = GetImageInfo(&linked);
    if (EFI_ERROR(status)) return status;
    if (Context->ImageAddress != linked.ImageAddress) return EFI_INVALID_PARAMETER;
  }
  if (!Context->TeImage && (Context->SectionAlignment == 0 || Context->ImageAddress % Context->SectionAlignment != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Context->SizeOfHeaders > Context->ImageSize) return EFI_LOAD_ERROR;
  const UINT32 adjust = TeAdjustment(Context);

  // 4. The headers, from which the section table is then read.
  EFI_STATUS status = ReadImageExactly(Context, 0, Context->SizeOfHeaders, reinterpret_cast<void*>(Context->ImageAddress));
  if (EFI_ERROR(status)) return status;

  // 5.
  UINT64 lastSectionEnd = 0;
  status = LoadSections(Context, adjust, &lastSectionEnd);
  if (EFI_ERROR(status)) return status;

  // 6.
  const UINT8* base = reinterpret_cast<const UINT8*>(Context->ImageAddress);
  // The PE32 and PE32+ optional headers hold AddressOfEntryPoint at the same offset, so the 64-bit
  // layout serves for both.
  UINT32 entry = Context->TeImage ? common::ReadLe32(base + offsetof(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint))
                                  : common::ReadLe32(base + Context->HeaderOffset + kOptionalHeader +
                                                     offsetof(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint));
  // A length of 1 asks only that the first byte of the entry point lie inside the image.
  Context->EntryPoint = ImageRangeToPointer(Context, entry, 1, adjust);
  if (Context->EntryPoint == 0) return EFI_LOAD_ERROR;

  // 7.
  if (Context->DebugEntryAddress != 0) {
    // This must follow LoadSections, because the directory entry is read from loaded memory and
    // lastSectionEnd is not known before.
    status = LoadDebugRecord(Context, adjust, lastSectionEnd);
    if (EFI_ERROR(status)) return status;
  }

  // 8.
  if (!Context->TeImage) return CheckResourceDirectory(Context);
  return EFI_SUCCESS;
}

}  // namespace core
