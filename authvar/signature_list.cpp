/*
 * Validates key variable values by walking them list by list. ReadWholeSignatureList finds each
 * list and proves that it lies inside the value; the type table, the size rules and the RSA key
 * test then judge it, and CountSignatures turns its sizes into a signature count. The walk must
 * end exactly at the end of the payload. The reading and counting steps do not depend on the
 * variable, so the append merge uses them too.
 */
#include "authvar/signature_list.h"

#include "authvar/crypto_services.h"
#include "authvar/key_variables.h"
#include "common/guid.h"
#include "common/le.h"
#include "efi_signature.h"
#include "guids.h"

namespace var {
namespace {

// Marks a type whose data length varies. HasSupportedSizes tests for it before adding the owner
// size, so it never enters the sum.
constexpr UINT32 kAnyDataSize = 0xFFFFFFFF;

struct SUPPORTED_SIGNATURE_TYPE {
  const EFI_GUID* Type;
  UINT32 HeaderSize;
  UINT32 DataSize;  // SignatureSize - 16, or kAnyDataSize
};

// Searched in this order. The three X.509 digest types hold the digest and a 16-byte revocation time.
constexpr SUPPORTED_SIGNATURE_TYPE kSupportedTypes[] = {
    {&EFI_CERT_SHA256_GUID, 0, 32},          {&EFI_CERT_RSA2048_GUID, 0, 256},
    {&EFI_CERT_RSA2048_SHA256_GUID, 0, 256}, {&EFI_CERT_SHA1_GUID, 0, 20},
    {&EFI_CERT_RSA2048_SHA1_GUID, 0, 256},   {&EFI_CERT_X509_GUID, 0, kAnyDataSize},
    {&EFI_CERT_SHA224_GUID, 0, 28},          {&EFI_CERT_SHA384_GUID, 0, 48},
    {&EFI_CERT_SHA512_GUID, 0, 64},          {&EFI_CERT_X509_SHA256_GUID, 0, 48},
    {&EFI_CERT_X509_SHA384_GUID, 0, 64},     {&EFI_CERT_X509_SHA512_GUID, 0, 80},
};

const SUPPORTED_SIGNATURE_TYPE* FindSupportedType(const EFI_GUID& Type) {
  for (const SUPPORTED_SIGNATURE_TYPE& entry : kSupportedTypes) {
    if (common::GuidEquals(Type, *entry.Type)) return &entry;
  }
  return nullptr;
}

// The sizes a list of a supported type must have. A certificate list needs room for the owner
// GUID and at least one byte of certificate in each signature.
bool HasSupportedSizes(const SIGNATURE_LIST_FIELDS& List, const SUPPORTED_SIGNATURE_TYPE& Type) {
  // For a fixed type the signature is the data plus the 16-byte owner GUID: a SHA-256 entry has 32
  // bytes of data, so SignatureSize must be 48.
  if (List.SignatureHeaderSize != Type.HeaderSize) return false;
  if (Type.DataSize == kAnyDataSize) return List.SignatureSize > SIGNATURE_DATA_OWNER_SIZE;
  return List.SignatureSize == Type.DataSize + SIGNATURE_DATA_OWNER_SIZE;
}

// A certificate list must hold a certificate, and its first one must carry an RSA key; further
// certificates of the list are not examined.
bool FirstCertificateHasRsaKey(const UINT8* ListStart, const SIGNATURE_LIST_FIELDS& List) {
  // The caller has already checked that the list covers its fixed part and header, and that
  // SignatureSize exceeds the owner GUID, so neither this subtraction nor the one in the return
  // wraps.
  UINTN body = List.SignatureListSize - SIGNATURE_LIST_FIXED_SIZE - List.SignatureHeaderSize;
  if (body < List.SignatureSize) return false;
  const UINT8* cert = ListStart + SIGNATURE_LIST_FIXED_SIZE + List.SignatureHeaderSize + SIGNATURE_DATA_OWNER_SIZE;
  return HasRsaPublicKey(cert, List.SignatureSize - SIGNATURE_DATA_OWNER_SIZE);
}

}  // namespace

bool ReadWholeSignatureList(const UINT8* Value, UINTN ValueSize, UINTN Offset, SIGNATURE_LIST_FIELDS* List) {
  // Offset is checked before the subtraction, which would otherwise wrap to a huge remainder.
  if (Value == nullptr || Offset > ValueSize) return false;
  UINTN remainder = ValueSize - Offset;
  if (remainder < SIGNATURE_LIST_FIXED_SIZE) return false;
  const UINT8* list = Value + Offset;
  List->SignatureType = common::ReadGuid(list + SIGNATURE_LIST_TYPE_OFFSET);
  List->SignatureListSize = common::ReadLe32(list + SIGNATURE_LIST_SIZE_OFFSET);
  List->SignatureHeaderSize = common::ReadLe32(list + SIGNATURE_LIST_HEADER_SIZE_OFFSET);
  List->SignatureSize = common::ReadLe32(list + SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET);
  // Only the upper bound is tested here: a SignatureListSize of zero, or one below the fixed part,
  // still returns true. Callers must handle that before they advance by it, or a zero size would
  // repeat the same offset forever.
  return remainder >= List->SignatureListSize;
}

bool CountSignatures(const SIGNATURE_LIST_FIELDS& List, UINTN* FirstOffset, UINTN* Count) {
  UINTN first = SIGNATURE_LIST_FIXED_SIZE + static_cast<UINTN>(List.SignatureHeaderSize);
  if (List.SignatureSize == 0 || first > List.SignatureListSize) return false;
  // For example, a 124-byte list with no header and 48-byte signatures gives first = 28, body = 96
  // and a count of 2. A 28-byte list is valid and counts 0.
  UINTN body = List.SignatureListSize - first;
  if (body % List.SignatureSize != 0) return false;
  *FirstOffset = first;
  *Count = body / List.SignatureSize;
  return true;
}

EFI_STATUS CheckSignatureLists(const CHAR16* VariableName, const EFI_GUID* VendorGuid, const UINT8* Payload,
                               UINTN PayloadSize) {
  KeyVariable kind = ClassifyKeyVariable(VariableName, VendorGuid);
  if (kind == KeyVariable::None) return EFI_SUCCESS;
  if (PayloadSize > 0 && Payload == nullptr) return EFI_INVALID_PARAMETER;

  UINTN offset = 0;
  UINTN signatures = 0;
  SIGNATURE_LIST_FIELDS list;
  // An empty payload skips the loop and passes. A truncated list ends the loop early and is caught
  // by the offset test after it.
  while (offset < PayloadSize && ReadWholeSignatureList(Payload, PayloadSize, offset, &list)) {
    const SUPPORTED_SIGNATURE_TYPE* type = FindSupportedType(list.SignatureType);
    if (type == nullptr || !HasSupportedSizes(list, *type)) return EFI_INVALID_PARAMETER;
    // This must precede the certificate check, which subtracts these sizes. It also makes each
    // accepted list advance the offset by at least the fixed part.
    if (list.SignatureListSize < SIGNATURE_LIST_FIXED_SIZE + static_cast<UINTN>(list.SignatureHeaderSize)) {
      return EFI_INVALID_PARAMETER;
    }
    if (common::GuidEquals(list.SignatureType, EFI_CERT_X509_GUID) &&
        !FirstCertificateHasRsaKey(Payload + offset, list)) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN first = 0;
    UINTN count = 0;
    if (!CountSignatures(list, &first, &count)) return EFI_INVALID_PARAMETER;
    signatures += count;
    offset += list.SignatureListSize;
  }
  if (offset != PayloadSize) return EFI_INVALID_PARAMETER;
  // The count runs over all lists, so two PK lists of one signature each are refused as well.
  if (kind == KeyVariable::Pk && signatures > 1) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

}  // namespace var
