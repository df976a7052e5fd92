/*
 * Builds the reference work-space header and checks a work space by comparing bytes with the
 * module's stored copy, without recomputing the CRC.
 */
#include "canonical_header.h"

#include "common/guid.h"
#include "common/le.h"
#include "common/mem.h"
#include "crc32.h"
#include "ftw_context.h"
#include "ftw_format.h"
#include "guids.h"

namespace ftw {

void BuildCanonicalHeader(UINT8* out, UINT64 journalCapacity) {
  common::SetMem(out, WORK_SPACE_HEADER_SIZE, 0xFF);
  common::CopyGuid(out + offsetof(FTW_WORK_SPACE_HEADER, Signature), &FTW_WORK_SPACE_SIGNATURE_GUID);
  common::WriteLe64(out + offsetof(FTW_WORK_SPACE_HEADER, JournalCapacity), journalCapacity);
  common::WriteLe32(out + offsetof(FTW_WORK_SPACE_HEADER, Crc), Crc32(out, WORK_SPACE_HEADER_SIZE));
  // Marked only after sealing: an earlier change would alter the CRC and existing work spaces
  // would stop matching.
  out[offsetof(FTW_WORK_SPACE_HEADER, State)] = static_cast<UINT8>(0xFF & ~WS_VALID);
}

bool IsWorkSpaceValid(const UINT8* workSpace) {
  // The state byte counts too: 0xFF (unconfirmed) and 0xFC (given up) both differ from 0xFE.
  return common::CompareMem(workSpace, gModule.CanonicalHeader, WORK_SPACE_HEADER_SIZE) == 0;
}

}  // namespace ftw
