#include "common/mem.h"
#include "guids.h"
#include "language_match.h"
#include "mm_variable_protocol.h"
#include "record_update.h"
#include "set_variable.h"
#include "storage_info.h"
#include "var_store_format.h"

namespace var {

namespace {

constexpr CHAR16 kPlatformLangCodes[] = u"PlatformLangCodes";
constexpr CHAR16 kLangCodes[] = u"LangCodes";
constexpr CHAR16 kPlatformLang[] = u"PlatformLang";
constexpr CHAR16 kLang[] = u"Lang";
constexpr UINT32 kLanguageAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINTN kLangSize = 4;

// Replaces *Copy by a private copy of Size bytes of Data (when Data is given) or by a zeroed
// buffer of Size bytes.
EFI_STATUS ReplaceBuffer(VAR_SERVICE_STATE& State, UINT8** Copy, UINTN* CopySize, const VOID* Data, UINTN Size) {
  VOID* fresh = nullptr;
  EFI_STATUS status = State.Mmst->MmAllocatePool(EfiRuntimeServicesData, Size, &fresh);
  if (EFI_ERROR(status)) return status;
  if (Data != nullptr) {
    common::CopyMem(fresh, Data, Size);
  } else {
    common::ZeroMem(fresh, Size);
  }
  if (*Copy != nullptr) (void)State.Mmst->MmFreePool(*Copy);
  *Copy = static_cast<UINT8*>(fresh);
  *CopySize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS WriteDerived(VAR_SERVICE_STATE& State, const CHAR16* Name, const VOID* Data, UINTN Size) {
  VAR_POSITION position = {};
  EFI_STATUS status = LocateVariable(State, Name, &EFI_GLOBAL_VARIABLE, &position, RuntimeRule::Ignore);
  if (EFI_ERROR(status) && status != EFI_NOT_FOUND) return status;
  return WriteVariable(State, Name, &EFI_GLOBAL_VARIABLE, Data, Size, kLanguageAttributes, 0, 0, &position, nullptr);
}

bool BothSpaceFor(VAR_SERVICE_STATE& State, const CHAR16* First, UINTN FirstSize, const CHAR16* Second,
                  UINTN SecondSize) {
  VAR_SPACE_ENTRY first = {const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE), const_cast<CHAR16*>(First), FirstSize};
  VAR_SPACE_ENTRY second = {const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE), const_cast<CHAR16*>(Second), SecondSize};
  VAR_SPACE_ENTRY* entries[] = {&first, &second, nullptr};
  return HasSpaceFor(State, kLanguageAttributes, entries);
}

// "PlatformLang" was set to Requested: "Lang" follows with the ISO code at the same index.
EFI_STATUS DeriveLang(VAR_SERVICE_STATE& State, AsciiText Requested) {
  AsciiText platformCodes = BoundedAscii(State.PlatformLangCodes, State.PlatformLangCodesSize);
  AsciiText langCodes = BoundedAscii(State.LangCodes, State.LangCodesSize);
  AsciiSlice best;
  if (!BestRfcMatch(platformCodes, Requested, &best)) return EFI_SUCCESS;
  // The best tag goes into the PlatformLang buffer, which has room for every entry and a null.
  common::CopyMem(State.PlatformLang, best.Data, best.Length);
  State.PlatformLang[best.Length] = 0;
  AsciiSlice lang;
  // LangCodes may hold fewer entries than PlatformLangCodes: then there is nothing to derive.
  if (!IsoEntryAt(langCodes, RfcIndexOf(platformCodes, best), &lang)) return EFI_SUCCESS;
  if (!BothSpaceFor(State, kLang, kLangSize, kPlatformLang, best.Length + 1)) return EFI_OUT_OF_RESOURCES;
  common::CopyMem(State.Lang, lang.Data, 3);
  State.Lang[3] = 0;
  return WriteDerived(State, kLang, State.Lang, kLangSize);
}

// "Lang" was set to Requested: "PlatformLang" follows with the tag at the same index.
EFI_STATUS DerivePlatformLang(VAR_SERVICE_STATE& State, AsciiText Requested) {
  AsciiText platformCodes = BoundedAscii(State.PlatformLangCodes, State.PlatformLangCodesSize);
  AsciiText langCodes = BoundedAscii(State.LangCodes, State.LangCodesSize);
  AsciiSlice best;
  if (!BestIsoMatch(langCodes, Requested, &best)) return EFI_SUCCESS;
  common::CopyMem(State.Lang, best.Data, best.Length);
  State.Lang[best.Length] = 0;
  AsciiSlice platform;
  // PlatformLangCodes may hold fewer entries than LangCodes: nothing to derive then.
  if (!RfcEntryAt(platformCodes, IsoIndexOf(langCodes, best), &platform)) return EFI_SUCCESS;
  if (!BothSpaceFor(State, kPlatformLang, platform.Length + 1, kLang, kLangSize)) return EFI_OUT_OF_RESOURCES;
  common::CopyMem(State.PlatformLang, platform.Data, platform.Length);
  State.PlatformLang[platform.Length] = 0;
  return WriteDerived(State, kPlatformLang, State.PlatformLang, platform.Length + 1);
}

}  // namespace

bool IsNamed(const CHAR16* Name, const CHAR16* Expected) {
  for (UINTN i = 0;; ++i) {
    if (Name[i] != Expected[i]) return false;
    if (Name[i] == 0) return true;
  }
}

EFI_STATUS SynchroniseLanguages(VAR_SERVICE_STATE& State, const CHAR16* Name, const VOID* Data, UINTN DataSize) {
  bool codesSet = false;
  if (IsNamed(Name, kPlatformLangCodes)) {
    if (State.AtRuntime) return EFI_WRITE_PROTECTED;
    // One byte more than the codes: the longest entry with its null always fits. The buffer is
    // replaced first, so that codes are never kept with a buffer too short for their entries.
    EFI_STATUS status = ReplaceBuffer(State, &State.PlatformLang, &State.PlatformLangSize, nullptr, DataSize + 1);
    if (!EFI_ERROR(status)) status = ReplaceBuffer(State, &State.PlatformLangCodes, &State.PlatformLangCodesSize, Data, DataSize);
    if (EFI_ERROR(status)) return status;
    codesSet = true;
  } else if (IsNamed(Name, kLangCodes)) {
    if (State.AtRuntime) return EFI_WRITE_PROTECTED;
    EFI_STATUS status = ReplaceBuffer(State, &State.LangCodes, &State.LangCodesSize, Data, DataSize);
    if (EFI_ERROR(status)) return status;
    codesSet = true;
  }
  const bool bothCodes = State.PlatformLangCodes != nullptr && State.LangCodes != nullptr && State.PlatformLang != nullptr;

  const CHAR16* target = Name;
  AsciiText requested = BoundedAscii(Data, DataSize);
  if (codesSet) {
    if (!bothCodes) return EFI_SUCCESS;
    VAR_POSITION position = {};
    if (LocateVariable(State, kPlatformLang, &EFI_GLOBAL_VARIABLE, &position, RuntimeRule::Apply) == EFI_SUCCESS) {
      target = kPlatformLang;
    } else if (LocateVariable(State, kLang, &EFI_GLOBAL_VARIABLE, &position, RuntimeRule::Apply) == EFI_SUCCESS) {
      target = kLang;
    } else {
      return EFI_SUCCESS;
    }
    requested = BoundedAscii(RecordData(position.Record, State.AuthFormat),
                             RecordDataSize(position.Record, State.AuthFormat));
  }

  EFI_STATUS status = EFI_SUCCESS;
  if (bothCodes && IsNamed(target, kPlatformLang)) {
    status = DeriveLang(State, requested);
  } else if (bothCodes && IsNamed(target, kLang)) {
    status = DerivePlatformLang(State, requested);
  }
  return codesSet ? EFI_SUCCESS : status;
}

}  // namespace var
