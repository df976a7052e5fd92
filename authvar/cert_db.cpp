/*
 * Remembers who signed a time-based authenticated variable, so that a later write can be held to
 * the same signer. The bindings sit in two database variables, one non-volatile and one volatile,
 * each a little-endian total size followed by packed entries of varying length. Lookups parse the
 * stored value in place, while insertion and deletion build a complete new value in the shared
 * CertDbBuffer and write it back whole. StartCertificateDatabases has to run first, because
 * insertion needs an existing database, and it relies on the current state already having its
 * buffer and size limit.
 */
#include "authvar/cert_db.h"

#include "authvar/auth_var_state.h"
#include "authvar/crypto_pool.h"
#include "authvar/crypto_services.h"
#include "common/guid.h"
#include "common/le.h"
#include "common/mem.h"
#include "guids.h"
#include "mm_variable_protocol.h"
#include "variable/var_name.h"

namespace var {
namespace {

// The digest that stands for a signer: the first certificate of the stack (its length in bytes
// 1 to 4, the certificate from byte 5) and the first signer's certificate.
bool SignerDigest(const UINT8* CertStack, UINTN CertStackSize, const UINT8* FirstSignerCert,
                  UINTN FirstSignerCertSize, UINT8* Digest) {
  constexpr UINTN kFirstEntry = SIGNER_CERT_STACK_COUNT_SIZE + SIGNER_CERT_STACK_LENGTH_SIZE;
  if (CertStack == nullptr || CertStackSize < kFirstEntry) return false;
  UINTN topLength = common::ReadLe32(CertStack + SIGNER_CERT_STACK_COUNT_SIZE);
  // The size check above keeps this subtraction from wrapping. A 100-byte stack leaves 95 bytes
  // after the count and length, so a claimed length of 96 is refused before anything is hashed.
  if (topLength > CertStackSize - kFirstEntry) return false;
  return !EFI_ERROR(
      ComputeSignerDigest(FirstSignerCert, FirstSignerCertSize, CertStack + kFirstEntry, topLength, Digest));
}

// Only the non-volatile bit decides, so a binding is found again only if the caller passes that
// bit as it was at insertion.
const CHAR16* DatabaseName(UINT32 Attributes) {
  return (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? CERT_DB_NAME : CERT_DB_VOLATILE_NAME;
}

// Reads the database for Attributes; the value stays valid until the next write.
EFI_STATUS ReadDatabase(const CHAR16* Name, AUTH_VAR_INFO* Info) {
  AUTH_VAR_STATE* state = CurrentAuthVarState();
  if (state == nullptr) return EFI_NOT_READY;
  EFI_GUID guid = CERT_DB_GUID;
  *Info = {};
  return state->Store->Find(const_cast<CHAR16*>(Name), &guid, Info);
}

// Replaces the whole value. The state is used without a null check because callers have already
// come through ReadDatabase, which fails when there is none.
EFI_STATUS WriteDatabase(const CHAR16* Name, UINT32 Attributes, UINT8* Value, UINTN Size) {
  AUTH_VAR_STATE* state = CurrentAuthVarState();
  EFI_GUID guid = CERT_DB_GUID;
  AUTH_VAR_INFO info = {};
  info.Name = const_cast<CHAR16*>(Name);
  info.VendorGuid = &guid;
  info.Attributes = Attributes;
  info.DataSize = Size;
  info.Data = Value;
  return state->Store->Update(&info);
}

// Reads the stored name as little-endian pairs of bytes, since an entry with an odd-sized
// certificate part leaves the next one unaligned. The caller must have matched the lengths first.
bool EntryNameEquals(const UINT8* EntryName, const CHAR16* Name, UINTN Length) {
  for (UINTN i = 0; i < Length; ++i) {
    if (common::ReadLe16(EntryName + 2 * i) != NameCharAt(Name, i)) return false;
  }
  return true;
}

}  // namespace

// Walks the packed entries from the front and stops at the first match, so damage behind that
// entry goes unnoticed. EFI_NOT_FOUND means the walk reached the end cleanly; a malformed value
// gives EFI_INVALID_PARAMETER instead, and insertion depends on that difference. Binding may be
// null when only existence matters, and its offsets count from DbValue.
EFI_STATUS FindSignerBinding(const CHAR16* VariableName, const EFI_GUID* VendorGuid, const UINT8* DbValue,
                             UINTN DbSize, SIGNER_BINDING* Binding) {
  if (VariableName == nullptr || VendorGuid == nullptr || DbValue == nullptr || DbSize < CERT_DB_LIST_SIZE_BYTES) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 listSize = common::ReadLe32(DbValue);
  // The comparison at full width also refuses a DbSize beyond 32 bits whose low half happens to
  // match.
  if (listSize != static_cast<UINT32>(DbSize) || listSize != DbSize) return EFI_INVALID_PARAMETER;
  UINTN nameLength = NameSizeOf(VariableName) / sizeof(CHAR16) - 1;
  UINTN offset = CERT_DB_LIST_SIZE_BYTES;
  while (offset < listSize) {
    // The fixed part must lie inside the value before any of its fields is read.
    if (listSize - offset < CERT_DB_ENTRY_FIXED_SIZE) return EFI_INVALID_PARAMETER;
    const UINT8* entry = DbValue + offset;
    UINT32 entrySize = common::ReadLe32(entry + CERT_DB_ENTRY_SIZE_OFFSET);
    // The lower bound guarantees progress, as a size of zero would loop forever; the upper bound
    // keeps the next offset within the list.
    if (entrySize < CERT_DB_ENTRY_FIXED_SIZE || entrySize > listSize - offset) return EFI_INVALID_PARAMETER;
    if (common::GuidEquals(entry + CERT_DB_ENTRY_GUID_OFFSET, VendorGuid)) {
      UINT64 entryNameLength = common::ReadLe32(entry + CERT_DB_ENTRY_NAME_LENGTH_OFFSET);
      UINT64 certDataSize = common::ReadLe32(entry + CERT_DB_ENTRY_CERT_SIZE_OFFSET);
      // The sum is taken in 64 bits: a name length of 0x80000000 doubled would wrap to 0 in 32
      // bits and could pass for a consistent entry.
      if (entrySize != 2 * entryNameLength + certDataSize + CERT_DB_ENTRY_FIXED_SIZE) return EFI_INVALID_PARAMETER;
      // Equal lengths come first, so a stored "db" does not match "dbx" and the comparison stays
      // inside the entry.
      if (entryNameLength == nameLength &&
          EntryNameEquals(entry + CERT_DB_ENTRY_FIXED_SIZE, VariableName, nameLength)) {
        if (Binding != nullptr) {
          Binding->CertDataOffset = offset + CERT_DB_ENTRY_FIXED_SIZE + 2 * nameLength;
          Binding->CertDataSize = certDataSize;
          Binding->EntryOffset = offset;
          Binding->EntrySize = entrySize;
        }
        return EFI_SUCCESS;
      }
    }
    offset += entrySize;
  }
  return EFI_NOT_FOUND;
}

// False covers every failure alike: no database, a malformed one, no binding, or a different
// signer.
bool CheckSignerBinding(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                        const UINT8* CertStack, UINTN CertStackSize, const UINT8* FirstSignerCert,
                        UINTN FirstSignerCertSize) {
  AUTH_VAR_INFO db;
  if (EFI_ERROR(ReadDatabase(DatabaseName(Attributes), &db)) || db.Data == nullptr || db.DataSize == 0) return false;
  const UINT8* value = static_cast<const UINT8*>(db.Data);
  SIGNER_BINDING binding;
  if (EFI_ERROR(FindSignerBinding(VariableName, VendorGuid, value, db.DataSize, &binding))) return false;
  const UINT8* certData = value + binding.CertDataOffset;
  // The size alone tells the two stored forms apart. Exactly one digest's length is compared as a
  // digest; any other size is taken as a complete certificate stack and must match byte for byte.
  // InsertSignerBinding writes only the digest form.
  if (binding.CertDataSize == SHA256_DIGEST_BYTES) {
    UINT8 digest[SHA256_DIGEST_BYTES];
    if (!SignerDigest(CertStack, CertStackSize, FirstSignerCert, FirstSignerCertSize, digest)) return false;
    return common::CompareMem(digest, certData, SHA256_DIGEST_BYTES) == 0;
  }
  return CertStack != nullptr && binding.CertDataSize == CertStackSize &&
         common::CompareMem(certData, CertStack, CertStackSize) == 0;
}

// Appends one entry to an existing database. Nothing is written unless the value is well formed,
// the variable is still unbound and the result fits.
bool InsertSignerBinding(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                         const UINT8* CertStack, UINTN CertStackSize, const UINT8* FirstSignerCert,
                         UINTN FirstSignerCertSize) {
  if (VariableName == nullptr || VendorGuid == nullptr || FirstSignerCert == nullptr) return false;
  AUTH_VAR_STATE* state = CurrentAuthVarState();
  const CHAR16* dbName = DatabaseName(Attributes);
  AUTH_VAR_INFO db;
  if (EFI_ERROR(ReadDatabase(dbName, &db)) || db.Data == nullptr || db.DataSize == 0) return false;
  const UINT8* value = static_cast<const UINT8*>(db.Data);
  // Only a well-formed database without an entry for the variable takes a new one.
  if (FindSignerBinding(VariableName, VendorGuid, value, db.DataSize, nullptr) != EFI_NOT_FOUND) return false;

  UINTN nameLength = NameSizeOf(VariableName) / sizeof(CHAR16) - 1;
  // The name is stored without its terminator: five characters take 10 bytes, which with the
  // 32-byte digest makes 42 on top of the fixed part.
  UINT64 entrySize = 2 * static_cast<UINT64>(nameLength) + CERT_DB_ENTRY_FIXED_SIZE + SHA256_DIGEST_BYTES;
  UINT64 newSize = db.DataSize + entrySize;
  // Must come before the copy below, because the work buffer is exactly MaxCertDbSize bytes long.
  if (newSize > state->MaxCertDbSize) return false;
  UINT8 digest[SHA256_DIGEST_BYTES];
  if (!SignerDigest(CertStack, CertStackSize, FirstSignerCert, FirstSignerCertSize, digest)) return false;

  UINT8* out = state->CertDbBuffer;
  common::CopyMem(out, value, db.DataSize);
  common::WriteLe32(out, static_cast<UINT32>(newSize));
  // The old total size counts its own field, so it is also the offset where the new entry begins.
  UINT8* entry = out + db.DataSize;
  common::CopyGuid(entry + CERT_DB_ENTRY_GUID_OFFSET, VendorGuid);
  common::WriteLe32(entry + CERT_DB_ENTRY_SIZE_OFFSET, static_cast<UINT32>(entrySize));
  common::WriteLe32(entry + CERT_DB_ENTRY_NAME_LENGTH_OFFSET, static_cast<UINT32>(nameLength));
  common::WriteLe32(entry + CERT_DB_ENTRY_CERT_SIZE_OFFSET, SHA256_DIGEST_BYTES);
  for (UINTN i = 0; i < nameLength; ++i) {
    common::WriteLe16(entry + CERT_DB_ENTRY_FIXED_SIZE + 2 * i, NameCharAt(VariableName, i));
  }
  common::CopyMem(entry + CERT_DB_ENTRY_FIXED_SIZE + 2 * nameLength, digest, SHA256_DIGEST_BYTES);
  UINT32 attributes = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? CERT_DB_ATTRIBUTES : CERT_DB_VOLATILE_ATTRIBUTES;
  return !EFI_ERROR(WriteDatabase(dbName, attributes, out, static_cast<UINTN>(newSize)));
}

// Builds the value without the entry by joining what lies before and after it. An error leaves the
// caller to decide whether a leftover binding matters.
EFI_STATUS DeleteSignerBinding(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes) {
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  AUTH_VAR_STATE* state = CurrentAuthVarState();
  const CHAR16* dbName = DatabaseName(Attributes);
  AUTH_VAR_INFO db;
  EFI_STATUS status = ReadDatabase(dbName, &db);
  if (EFI_ERROR(status)) return status;
  if (db.Data == nullptr || db.DataSize == 0) return EFI_NOT_FOUND;
  // A bare size field means there are no entries, which counts as success; a filled database
  // lacking this variable gives EFI_NOT_FOUND.
  if (db.DataSize == CERT_DB_LIST_SIZE_BYTES) return EFI_SUCCESS;
  const UINT8* value = static_cast<const UINT8*>(db.Data);
  SIGNER_BINDING binding;
  status = FindSignerBinding(VariableName, VendorGuid, value, db.DataSize, &binding);
  if (EFI_ERROR(status)) return status;
  // FindSignerBinding only answers entries inside the value, and the value is no larger than the
  // work buffer (it was built there); a stored value that is larger was not written by this layer.
  if (db.DataSize > state->MaxCertDbSize) return EFI_NOT_FOUND;
  UINTN after = binding.EntryOffset + binding.EntrySize;
  UINT8* out = state->CertDbBuffer;
  common::CopyMem(out, value, binding.EntryOffset);
  // With entries of 100 bytes at offset 4 and 80 bytes at 104, deleting the first moves the 80
  // bytes down to offset 4 and leaves a total of 84. For the last entry this copies nothing.
  common::CopyMem(out + binding.EntryOffset, value + after, db.DataSize - after);
  UINTN newSize = db.DataSize - binding.EntrySize;
  common::WriteLe32(out, static_cast<UINT32>(newSize));
  // Of the variable's own attributes only the non-volatile bit is passed on, keeping the write on
  // the database that was read.
  return WriteDatabase(dbName, (Attributes & EFI_VARIABLE_NON_VOLATILE) | CERT_DB_VOLATILE_ATTRIBUTES, out, newSize);
}

namespace {

// Done also covers a walk that stopped at a malformed entry, so the caller does not start another.
enum class CLEANUP_STEP { Done, Deleted };

// One walk over certdb from StartEntry: deletes the first orphan entry it meets and reports
// Deleted, or reaches the end and reports Done. An orphan whose deletion fails is stepped over, so
// no entry is tried twice in one walk; each restart follows a deletion that shrank the database,
// which bounds the clean-up by the number of entries.
EFI_STATUS CleanUpWalk(CLEANUP_STEP* Step) {
  AUTH_VAR_STATE* state = CurrentAuthVarState();
  *Step = CLEANUP_STEP::Done;
  // Kept across passes: an entry that stays in place is passed by its size, although the value is
  // read again.
  UINTN offset = CERT_DB_LIST_SIZE_BYTES;
  for (;;) {
    // Every pass reads afresh: a failed deletion may still have written through the store.
    AUTH_VAR_INFO db;
    EFI_STATUS status = ReadDatabase(CERT_DB_NAME, &db);
    if (EFI_ERROR(status)) return status;
    if (db.Data == nullptr || db.DataSize == 0) return EFI_NOT_FOUND;
    const UINT8* value = static_cast<const UINT8*>(db.Data);
    // A database that does not describe itself is left as it is: every lookup refuses it.
    if (db.DataSize < CERT_DB_LIST_SIZE_BYTES || common::ReadLe32(value) != db.DataSize) return EFI_SUCCESS;
    if (offset >= db.DataSize) return EFI_SUCCESS;
    if (db.DataSize - offset < CERT_DB_ENTRY_FIXED_SIZE) return EFI_SUCCESS;
    const UINT8* entry = value + offset;
    UINT32 entrySize = common::ReadLe32(entry + CERT_DB_ENTRY_SIZE_OFFSET);
    UINT64 nameLength = common::ReadLe32(entry + CERT_DB_ENTRY_NAME_LENGTH_OFFSET);
    // The name must fit inside its entry before it is copied out; the doubling is done in 64 bits
    // and cannot wrap.
    if (entrySize < CERT_DB_ENTRY_FIXED_SIZE || entrySize > db.DataSize - offset ||
        2 * nameLength > entrySize - CERT_DB_ENTRY_FIXED_SIZE) {
      return EFI_SUCCESS;
    }

    // The stored name has no terminator and may be unaligned, and the value it lies in may not
    // outlast the deletion's write, so the lookup and the deletion work from a copy.
    CHAR16* name = nullptr;
    UINTN nameBytes = static_cast<UINTN>(2 * nameLength + sizeof(CHAR16));
    if (EFI_ERROR(state->Mmst->MmAllocatePool(EfiRuntimeServicesData, nameBytes, reinterpret_cast<VOID**>(&name))) ||
        name == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    common::CopyMem(name, entry + CERT_DB_ENTRY_FIXED_SIZE, static_cast<UINTN>(2 * nameLength));
    name[nameLength] = 0;
    EFI_GUID guid = common::ReadGuid(entry + CERT_DB_ENTRY_GUID_OFFSET);

    AUTH_VAR_INFO variable = {};
    // Any lookup error counts as an orphan, and so does a variable that exists but is no longer
    // time-based authenticated.
    bool orphan = EFI_ERROR(state->Store->Find(name, &guid, &variable)) ||
                  (variable.Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0;
    bool deleted = false;
    if (orphan) {
      // The non-volatile bit is forced on because a failed lookup may leave the attributes at
      // zero, which would send the deletion to the volatile database instead of the one being
      // walked.
      UINT32 attributes = variable.Attributes | EFI_VARIABLE_NON_VOLATILE;
      deleted = !EFI_ERROR(DeleteSignerBinding(name, &guid, attributes));
    }
    state->Mmst->MmFreePool(name);
    if (deleted) {
      *Step = CLEANUP_STEP::Deleted;
      return EFI_SUCCESS;
    }
    offset += entrySize;
  }
}

// An empty database is just the size field, holding its own length.
EFI_STATUS WriteEmptyDatabase(const CHAR16* Name, UINT32 Attributes) {
  UINT8 empty[CERT_DB_LIST_SIZE_BYTES];
  common::WriteLe32(empty, CERT_DB_LIST_SIZE_BYTES);
  return WriteDatabase(Name, Attributes, empty, sizeof(empty));
}

}  // namespace

// Makes both databases ready for lookups and insertions, and removes orphans from the persistent
// one.
EFI_STATUS StartCertificateDatabases() {
  AUTH_VAR_INFO db;
  EFI_STATUS status = ReadDatabase(CERT_DB_NAME, &db);
  // Only a missing database is created. Other read errors end the start, so an existing database
  // is not replaced by an empty one.
  if (status == EFI_NOT_FOUND) {
    status = WriteEmptyDatabase(CERT_DB_NAME, CERT_DB_ATTRIBUTES);
    if (EFI_ERROR(status)) return status;
  } else if (EFI_ERROR(status)) {
    return status;
  } else {
    // Each walk that deletes removes one entry; a database of MaxCertDbSize bytes holds fewer
    // entries than this, so the bound is never what ends a sound clean-up.
    UINTN walks = CurrentAuthVarState()->MaxCertDbSize / CERT_DB_ENTRY_FIXED_SIZE + 1;
    CLEANUP_STEP step = CLEANUP_STEP::Deleted;
    for (UINTN i = 0; i < walks && step == CLEANUP_STEP::Deleted; ++i) {
      status = CleanUpWalk(&step);
      if (EFI_ERROR(status)) return status;
    }
  }
  // Written empty at each start, whatever it held, since its bindings belong to volatile
  // variables.
  return WriteEmptyDatabase(CERT_DB_VOLATILE_NAME, CERT_DB_VOLATILE_ATTRIBUTES);
}

}  // namespace var
