/*
 * Writes time-stamped values to the store and, for appends to the key databases, first removes
 * signatures that are already stored. WriteWithTimeStamp looks up the old value and borrows
 * scratch memory; DropStoredSignatures rebuilds the payload there and copies it back only once it
 * is complete. Each step that cannot go ahead leaves the payload as it was, so the merge can
 * shorten a write but not prevent it.
 */
#include "authvar/key_variables.h"
#include "authvar/signature_list.h"
#include "common/guid.h"
#include "common/le.h"
#include "common/mem.h"
#include "efi_signature.h"
#include "mm_variable_protocol.h"

namespace var {
namespace {

// True when Stored holds a list of Type with SignatureSize bytes per signature that contains a
// signature equal to Signature in all of those bytes.
bool StoredHoldsSignature(const UINT8* Stored, UINTN StoredSize, const EFI_GUID& Type, UINT32 SignatureSize,
                          const UINT8* Signature) {
  SIGNATURE_LIST_FIELDS list;
  for (UINTN offset = 0; offset < StoredSize && ReadWholeSignatureList(Stored, StoredSize, offset, &list);
       offset += list.SignatureListSize) {
    UINTN first = 0;
    UINTN count = 0;
    // A zero size would leave the offset where it is and loop forever.
    if (list.SignatureListSize == 0) break;
    if (!common::GuidEquals(list.SignatureType, Type) || list.SignatureSize != SignatureSize ||
        !CountSignatures(list, &first, &count)) {
      continue;
    }
    const UINT8* candidate = Stored + offset + first;
    for (UINTN i = 0; i < count; ++i, candidate += SignatureSize) {
      // The comparison covers the owner GUID too, so the same digest under another owner counts as
      // a new signature.
      if (common::CompareMem(candidate, Signature, SignatureSize) == 0) return true;
    }
  }
  return false;
}

// Appends Length bytes to the output in Scratch; false when the output would leave it.
bool Emit(UINT8* Scratch, UINTN ScratchSize, UINTN* Used, const UINT8* Bytes, UINTN Length) {
  // Used never exceeds ScratchSize, because it grows only after this test, so the subtraction
  // cannot wrap.
  if (Length > ScratchSize - *Used) return false;
  common::CopyMem(Scratch + *Used, Bytes, Length);
  *Used += Length;
  return true;
}

// PK is left out, so an append to it goes to Update unmerged.
bool IsMergedDatabase(KeyVariable Kind) {
  return Kind == KeyVariable::Kek || Kind == KeyVariable::Db || Kind == KeyVariable::Dbx || Kind == KeyVariable::Dbt;
}

}  // namespace

UINTN DropStoredSignatures(const UINT8* Stored, UINTN StoredSize, UINT8* Payload, UINTN PayloadSize, UINT8* Scratch,
                           UINTN ScratchSize) {
  if (Payload == nullptr || Scratch == nullptr || ScratchSize < PayloadSize) return PayloadSize;
  // With nothing stored no signature is dropped, but lists that arrive without signatures still
  // vanish.
  if (Stored == nullptr) StoredSize = 0;
  UINTN used = 0;
  UINTN offset = 0;
  SIGNATURE_LIST_FIELDS list;
  // A zero-size list ends the walk, and everything from it onwards is copied as the tail.
  while (offset < PayloadSize && ReadWholeSignatureList(Payload, PayloadSize, offset, &list) &&
         list.SignatureListSize > 0) {
    const UINT8* listStart = Payload + offset;
    UINTN first = 0;
    UINTN count = 0;
    if (!CountSignatures(list, &first, &count)) {
      if (!Emit(Scratch, ScratchSize, &used, listStart, list.SignatureListSize)) return PayloadSize;
    } else {
      UINTN listOut = used;
      UINTN kept = 0;
      for (UINTN i = 0; i < count; ++i) {
        const UINT8* signature = listStart + first + i * list.SignatureSize;
        // Only the stored value is searched, so a signature repeated within the payload itself is
        // kept each time.
        if (StoredHoldsSignature(Stored, StoredSize, list.SignatureType, list.SignatureSize, signature)) continue;
        // The fixed part and header are emitted with the first kept signature, so a list whose
        // signatures are all stored leaves no trace in the output.
        if (kept == 0 && !Emit(Scratch, ScratchSize, &used, listStart, first)) return PayloadSize;
        if (!Emit(Scratch, ScratchSize, &used, signature, list.SignatureSize)) return PayloadSize;
        ++kept;
      }
      if (kept > 0) {
        // The copied header still holds the old size. If one of two 48-byte signatures is dropped
        // from a 124-byte list without a header, the size becomes 28 + 48 = 76.
        common::WriteLe32(Scratch + listOut + SIGNATURE_LIST_SIZE_OFFSET,
                          static_cast<UINT32>(first + kept * list.SignatureSize));
      }
    }
    offset += list.SignatureListSize;
  }
  // Bytes the walk could not read as a list are not the merge's to judge: they go on unchanged.
  if (offset < PayloadSize && !Emit(Scratch, ScratchSize, &used, Payload + offset, PayloadSize - offset)) {
    return PayloadSize;
  }
  // This is the first write to Payload, so every earlier return leaves it intact. The output is
  // never longer than the input, so it fits.
  common::CopyMem(Payload, Scratch, used);
  return used;
}

EFI_STATUS WriteWithTimeStamp(const AUTH_STORE_SERVICES* Store, CHAR16* VariableName, EFI_GUID* VendorGuid,
                              UINT8* Payload, UINTN PayloadSize, UINT32 Attributes, EFI_TIME* TimeStamp) {
  if (Store == nullptr || Store->Update == nullptr) return EFI_INVALID_PARAMETER;
  if ((Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 && PayloadSize > 0 && Payload != nullptr &&
      IsMergedDatabase(ClassifyKeyVariable(VariableName, VendorGuid))) {
    AUTH_VAR_INFO stored = {};
    if (!EFI_ERROR(Store->Find(VariableName, VendorGuid, &stored))) {
      UINTN scratchSize = PayloadSize;
      void* scratch = nullptr;
      // The size is tested again after the call because GetScratch receives it by pointer and may
      // change it.
      if (!EFI_ERROR(Store->GetScratch(&scratchSize, &scratch)) && scratch != nullptr && scratchSize >= PayloadSize) {
        PayloadSize = DropStoredSignatures(static_cast<const UINT8*>(stored.Data), stored.DataSize, Payload,
                                           PayloadSize, static_cast<UINT8*>(scratch), scratchSize);
      }
    }
  }
  // Update runs even when the merge has dropped everything; DataSize is then 0 and the append
  // attribute is still set.
  AUTH_VAR_INFO info = {};
  info.Name = VariableName;
  info.VendorGuid = VendorGuid;
  info.Attributes = Attributes;
  info.DataSize = PayloadSize;
  info.Data = Payload;
  info.TimeStamp = TimeStamp;
  return Store->Update(&info);
}

}  // namespace var
