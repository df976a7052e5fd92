// FTW_CONTEXT: the one in-memory record of SafeWrite, shared by the write engine, start-up and the
// MMI handler, and the module state that reaches it.
#pragma once

#include "fvb_protocol.h"
#include "mm_ftw_protocol.h"
#include "mm_system_table.h"

namespace ftw {

inline constexpr UINT64 FTW_CONTEXT_SIGNATURE = 0x44575446;  // "FTWD"
inline constexpr UINT64 NOT_FOUND_LBA = ~0ULL;

struct FTW_CONTEXT {
  UINT64 Signature;
  EFI_HANDLE Handle;
  MM_FTW_PROTOCOL Protocol;
  UINT64 WorkAreaAddress;
  UINT64 SpareAddress;
  UINT64 WorkAreaLength;
  UINT64 WorkAreaBlocks;
  UINT64 WorkBlockBytes;
  UINT64 SpareLength;
  UINT64 SpareBlocks;
  UINT64 SpareBlockBytes;
  UINT8* HeaderView;
  // Both point into Image after every successful refresh; null before the first one.
  UINT8* CurrentHeader;
  UINT8* CurrentRecord;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* WorkVolume;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* SpareVolume;
  UINT64 SpareLba;
  UINT64 RangeLba;
  UINT64 RangeBlocks;
  UINT64 WorkAreaLba;
  UINT64 WorkAreaOffset;
  UINT64 WorkAreaSize;
  UINT64 SpareCopyLba;
  UINT64 SpareCopyOffset;
  UINT8* Image;
  // The WorkAreaLength bytes of the image follow the record.
};
static_assert(offsetof(FTW_CONTEXT, Protocol) == 16);
static_assert(offsetof(FTW_CONTEXT, WorkAreaAddress) == 64);
static_assert(offsetof(FTW_CONTEXT, HeaderView) == 128);
static_assert(offsetof(FTW_CONTEXT, WorkVolume) == 152);
static_assert(offsetof(FTW_CONTEXT, SpareLba) == 168);
static_assert(offsetof(FTW_CONTEXT, Image) == 232);
static_assert(sizeof(FTW_CONTEXT) == 240);

inline constexpr UINT64 FTW_REGION_LENGTH = VOLUME_REGION_SIZE;

inline FTW_CONTEXT* ContextFromProtocol(MM_FTW_PROTOCOL* protocol) {
  return reinterpret_cast<FTW_CONTEXT*>(reinterpret_cast<UINT8*>(protocol) - offsetof(FTW_CONTEXT, Protocol));
}

// Everything SafeWrite keeps between calls. Reset by the entry point, so a second entry in the
// same process starts clean.
struct FTW_MODULE {
  EFI_MM_SYSTEM_TABLE* Mmst;
  FTW_CONTEXT* Context;
  UINT8 EndOfDxeSeen;
  // Built on the first set-up; its signature bytes tell whether it has been built.
  UINT8 CanonicalHeader[32];
};
extern constinit FTW_MODULE gModule;

inline EFI_MM_SYSTEM_TABLE* Mmst() { return gModule.Mmst; }

}  // namespace ftw
