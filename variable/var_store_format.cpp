/*
 * Interprets the raw bytes of a variable store and its records, and writes fresh store headers.
 * Both record size readers share one trust check, so an uncommitted or partly erased header counts
 * as having no name and no data. A walk calls IsRecordHeader first and RecordLiesWithin second,
 * before it uses the name or data.
 */
#include "var_store_format.h"

#include "common/guid.h"
#include "guids.h"

namespace var {

namespace {

constexpr UINT32 kUnwritten32 = 0xFFFFFFFF;

// The zero rule: a header that is not committed yet, or one that still shows an erased size or
// attribute word, has no trustworthy sizes.
bool SizesAreTrusted(const UINT8* Record, bool AuthFormat) {
  if (RecordState(Record) == STATE_ERASED) return false;
  return RecordAttributes(Record) != kUnwritten32 &&
         common::ReadLe32(Record + RecordNameSizeOffset(AuthFormat)) != kUnwritten32 &&
         common::ReadLe32(Record + RecordDataSizeOffset(AuthFormat)) != kUnwritten32;
}

bool AllBytesAre(const UINT8* Bytes, UINTN Length, UINT8 Value) {
  for (UINTN i = 0; i < Length; ++i) {
    if (Bytes[i] != Value) return false;
  }
  return true;
}

}  // namespace

bool IsRecordHeader(const UINT8* Record, const UINT8* End) {
  if (Record == nullptr || AddressOf(Record) >= AddressOf(End)) return false;
  if (AddressOf(End) - AddressOf(Record) < sizeof(UINT16)) return false;
  return common::ReadLe16(Record) == VAR_RECORD_MAGIC;
}

UINT32 RecordNameSize(const UINT8* Record, bool AuthFormat) {
  return SizesAreTrusted(Record, AuthFormat) ? common::ReadLe32(Record + RecordNameSizeOffset(AuthFormat)) : 0;
}

UINT32 RecordDataSize(const UINT8* Record, bool AuthFormat) {
  return SizesAreTrusted(Record, AuthFormat) ? common::ReadLe32(Record + RecordDataSizeOffset(AuthFormat)) : 0;
}

bool RecordLiesWithin(const UINT8* Record, const UINT8* End, bool AuthFormat) {
  UINTN room = AddressOf(End) - AddressOf(Record);
  UINTN header = RecordHeaderSize(AuthFormat);
  // The difference above wraps when Record lies past End, so order is tested before room counts;
  // the header must also fit before its sizes are read.
  if (AddressOf(Record) > AddressOf(End) || room < header) return false;
  // Both sizes are 32-bit, so their 64-bit sum cannot wrap.
  UINT64 body = static_cast<UINT64>(RecordNameSize(Record, AuthFormat)) + RecordDataSize(Record, AuthFormat);
  // With 100 bytes of room and a 60-byte header, name and data may total 40 but not 41. Alignment
  // padding after the record is not counted.
  return body <= room - header;
}

// Judges signature, format and state, but a valid answer says nothing about the size;
// StoreLiesWithin checks that. Blank needs all four fields still erased, so a half-written header
// is corrupt.
STORE_STATUS GetStoreStatus(const UINT8* Header) {
  const UINT8* signature = Header + offsetof(VAR_STORE_HEADER, Signature);
  UINT8 format = Header[offsetof(VAR_STORE_HEADER, Format)];
  UINT8 state = Header[offsetof(VAR_STORE_HEADER, State)];
  bool knownFormat =
      common::GuidEquals(signature, &AUTH_VAR_STORE_FORMAT_GUID) || common::GuidEquals(signature, &VAR_STORE_FORMAT_GUID);
  if (knownFormat && format == VAR_STORE_FORMATTED && state == VAR_STORE_HEALTHY) return STORE_VALID;
  if (AllBytesAre(signature, sizeof(EFI_GUID), 0xFF) && StoreSize(Header) == kUnwritten32 && format == 0xFF &&
      state == 0xFF) {
    return STORE_BLANK;
  }
  return STORE_CORRUPT;
}

bool StoreLiesWithin(const UINT8* Store, const UINT8* Limit) {
  if (AddressOf(Store) > AddressOf(Limit) || AddressOf(Limit) - AddressOf(Store) < STORE_HEADER_SIZE) return false;
  UINT32 size = StoreSize(Store);
  // The size comes from the header itself, so it must cover at least that header and end no later
  // than Limit.
  return size >= STORE_HEADER_SIZE && size <= AddressOf(Limit) - AddressOf(Store);
}

void WriteStoreHeader(UINT8* Store, UINT32 Size, bool AuthFormat) {
  common::CopyGuid(Store + offsetof(VAR_STORE_HEADER, Signature),
                   AuthFormat ? &AUTH_VAR_STORE_FORMAT_GUID : &VAR_STORE_FORMAT_GUID);
  common::WriteLe32(Store + offsetof(VAR_STORE_HEADER, Size), Size);
  Store[offsetof(VAR_STORE_HEADER, Format)] = VAR_STORE_FORMATTED;
  Store[offsetof(VAR_STORE_HEADER, State)] = VAR_STORE_HEALTHY;
  common::WriteLe16(Store + offsetof(VAR_STORE_HEADER, Reserved), 0);
  common::WriteLe32(Store + offsetof(VAR_STORE_HEADER, Reserved1), 0);
}

// The first differing field decides: 31 May against 1 June of one year is settled by the month,
// giving true. Equal times also give true, and nothing finer than seconds is compared.
bool TimeIsNotLater(const void* A, const void* B) {
  EFI_TIME a = common::ReadUnaligned<EFI_TIME>(A);
  EFI_TIME b = common::ReadUnaligned<EFI_TIME>(B);
  if (a.Year != b.Year) return a.Year < b.Year;
  if (a.Month != b.Month) return a.Month < b.Month;
  if (a.Day != b.Day) return a.Day < b.Day;
  if (a.Hour != b.Hour) return a.Hour < b.Hour;
  if (a.Minute != b.Minute) return a.Minute < b.Minute;
  return a.Second <= b.Second;
}

}  // namespace var
