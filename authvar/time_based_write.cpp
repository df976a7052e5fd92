/*
 * Checks a signed variable write and carries it out once its signature is accepted.
 * ReadAuth2Descriptor splits the request into time stamp, signature and payload.
 * VerifyTimeBasedWrite then tests the form and age of the request, has AssembleSignedBytes rebuild
 * the message the signature covers, and lets Signer choose which certificate must anchor it. Only
 * after that are the payload's signature lists checked and the variable written. The rebuilt
 * message lies in the store's scratch area, so it must stay untouched until the signature has been
 * verified.
 */
#include "authvar/auth_var_state.h"
#include "authvar/auth_write.h"
#include "authvar/cert_db.h"
#include "authvar/crypto_pool.h"
#include "authvar/crypto_services.h"
#include "authvar/request_signature.h"
#include "authvar/signature_list.h"
#include "common/guid.h"
#include "common/le.h"
#include "common/mem.h"
#include "efi_signature.h"
#include "guids.h"
#include "mm_variable_protocol.h"
#include "variable/var_name.h"

namespace var {
namespace {

// The DER body of the SHA-256 object identifier 2.16.840.1.101.3.4.2.1, where bare SignedData
// with a two-byte length names its first digest algorithm.
constexpr UINT8 kSha256Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
// The outer SEQUENCE takes 4 bytes, the version 3, and the headers of the algorithm SET, its
// SEQUENCE and the OID 2 each: 4 + 3 + 2 + 2 + 2 = 13. With the 9 bytes of the OID body, the check
// needs 22 bytes.
constexpr UINTN kDigestOidOffset = 13;
constexpr UINTN kDigestCheckMinimum = kDigestOidOffset + sizeof(kSha256Oid);

// IsLaterTime ignores these fields, so a request that sets one is refused rather than compared as
// if the field were absent.
bool TimeStampHasOnlyDateAndTime(const EFI_TIME& Time) {
  return Time.Pad1 == 0 && Time.Nanosecond == 0 && Time.TimeZone == 0 && Time.Daylight == 0 && Time.Pad2 == 0;
}

bool NamesSha256(const UINT8* SigData, UINTN SigDataSize) {
  if (SigDataSize < kDigestCheckMinimum) return true;  // too short to tell; the parse decides
  // In DER a second byte of 0x82 announces a two-byte length, the only form for which the fixed
  // offset holds. A length byte of 0x81 masks to 0x80 and fails.
  return (SigData[1] & 0x82) == 0x82 &&
         common::CompareMem(SigData + kDigestOidOffset, kSha256Oid, sizeof(kSha256Oid)) == 0;
}

// The SignatureData of the first signature of the value's first list, when the value holds that
// list's fixed part, its header and the whole signature.
bool FirstCertificateOf(const UINT8* Value, UINTN ValueSize, const UINT8** Cert, UINTN* CertSize) {
  if (Value == nullptr || ValueSize < SIGNATURE_LIST_FIXED_SIZE) return false;
  // Both sizes are 32-bit values from the data, widened to 64 bits so that the sum in the bounds
  // check below cannot wrap.
  UINT64 headerSize = common::ReadLe32(Value + SIGNATURE_LIST_HEADER_SIZE_OFFSET);
  UINT64 signatureSize = common::ReadLe32(Value + SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET);
  // A signature no longer than its owner GUID holds no certificate, and the subtraction for
  // CertSize would reach zero or wrap.
  if (signatureSize <= SIGNATURE_DATA_OWNER_SIZE) return false;
  // With the UEFI sizes of 28 for the fixed part and 16 for the owner, no header and a signature
  // of 816 bytes, the value must hold 844 bytes. The certificate then starts at offset 44 and is
  // 800 bytes long.
  if (SIGNATURE_LIST_FIXED_SIZE + headerSize + signatureSize > ValueSize) return false;
  *Cert = Value + SIGNATURE_LIST_FIXED_SIZE + headerSize + SIGNATURE_DATA_OWNER_SIZE;
  *CertSize = static_cast<UINTN>(signatureSize - SIGNATURE_DATA_OWNER_SIZE);
  return true;
}

EFI_STATUS FindVariable(const CHAR16* Name, const EFI_GUID& Guid, AUTH_VAR_INFO* Info) {
  // Find takes pointers to non-const, so the GUID is copied and the name cast. Info is cleared
  // first, so it carries nothing over from an earlier lookup.
  EFI_GUID guid = Guid;
  *Info = {};
  return CurrentAuthVarState()->Store->Find(const_cast<CHAR16*>(Name), &guid, Info);
}

// Everything a signature check needs apart from the certificate, so that several certificates can
// be tried against one request. It only points at the descriptor and the scratch area, and both
// must outlive it.
struct SIGNED_WRITE {
  const AUTH2_DESCRIPTOR* Descriptor;
  const UINT8* SignedBytes;
  UINTN SignedBytesSize;
};

bool VerifyWith(const SIGNED_WRITE& Write, const UINT8* Cert, UINTN CertSize) {
  return VerifyRequestSignature(Write.Descriptor->SigData, Write.Descriptor->SigDataSize, Cert, CertSize,
                                Write.SignedBytes, Write.SignedBytesSize);
}

// PK's first list must start with exactly the first signer's certificate, which then anchors the
// signature.
bool VerifiedByPk(const SIGNED_WRITE& Write, const UINT8* FirstSignerCert, UINTN FirstSignerCertSize) {
  AUTH_VAR_INFO pk;
  if (EFI_ERROR(FindVariable(u"PK", EFI_GLOBAL_VARIABLE, &pk))) return false;
  const UINT8* cert = nullptr;
  UINTN certSize = 0;
  if (!FirstCertificateOf(static_cast<const UINT8*>(pk.Data), pk.DataSize, &cert, &certSize)) return false;
  // The size is compared first, so CompareMem stays within both buffers. A certificate that merely
  // shares a prefix with PK's does not match.
  if (certSize != FirstSignerCertSize || common::CompareMem(cert, FirstSignerCert, certSize) != 0) return false;
  return VerifyWith(Write, cert, certSize);
}

// Any X.509 certificate in KEK may anchor the signature. EFI_SUCCESS with *Verified set as the
// walk found; the status of Find when KEK is missing.
EFI_STATUS VerifiedByKek(const SIGNED_WRITE& Write, bool* Verified) {
  AUTH_VAR_INFO kek;
  EFI_STATUS status = FindVariable(u"KEK", EFI_GLOBAL_VARIABLE, &kek);
  if (EFI_ERROR(status)) return status;
  const UINT8* value = static_cast<const UINT8*>(kek.Data);
  SIGNATURE_LIST_FIELDS list;
  // A list that cannot be read whole ends the walk, though certificates in the lists before it
  // have already been tried. The test for a size above zero guarantees that offset advances and
  // the loop ends.
  for (UINTN offset = 0; offset < kek.DataSize && ReadWholeSignatureList(value, kek.DataSize, offset, &list) &&
                         list.SignatureListSize > 0;
       offset += list.SignatureListSize) {
    UINTN first = 0;
    UINTN count = 0;
    // Lists of another type, such as hashes, are passed over, and continue still runs the step to
    // the next list. The size test also keeps the subtraction of the owner size below from
    // wrapping.
    if (!common::GuidEquals(list.SignatureType, EFI_CERT_X509_GUID) || list.SignatureSize <= SIGNATURE_DATA_OWNER_SIZE ||
        !CountSignatures(list, &first, &count)) {
      continue;
    }
    for (UINTN i = 0; i < count; ++i) {
      // Signatures are equally long within a list, so the i-th one lies i * SignatureSize after
      // the first. The owner GUID before the certificate is skipped.
      const UINT8* cert = value + offset + first + i * list.SignatureSize + SIGNATURE_DATA_OWNER_SIZE;
      if (VerifyWith(Write, cert, list.SignatureSize - SIGNATURE_DATA_OWNER_SIZE)) {
        *Verified = true;
        return EFI_SUCCESS;
      }
    }
  }
  // No match is not an error here: *Verified keeps the false that the caller set, and the caller
  // turns it into a refusal.
  return EFI_SUCCESS;
}

// Assembles VariableName (no terminator) || VendorGuid || Attributes || TimeStamp || payload in
// the scratch area.
EFI_STATUS AssembleSignedBytes(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                               const AUTH2_DESCRIPTOR& Descriptor, UINT8** Bytes, UINTN* Size) {
  // The signature covers the name without its terminator. For "PK" that is 4 bytes, which puts the
  // GUID at 4, the attributes at 20, the time stamp at 24 and the payload at 40.
  UINTN nameSize = NameSizeOf(VariableName) - sizeof(CHAR16);
  UINTN total = nameSize + sizeof(EFI_GUID) + sizeof(UINT32) + sizeof(EFI_TIME);
  // Checked before the addition, because a wrapped total would ask for too small a buffer and the
  // copies below would run past it.
  if (Descriptor.PayloadSize > ~static_cast<UINTN>(0) - total) return EFI_OUT_OF_RESOURCES;
  total += Descriptor.PayloadSize;
  UINTN asked = total;
  void* scratch = nullptr;
  // GetScratch may change asked, so total keeps the size needed and a smaller area counts as a
  // failure.
  if (EFI_ERROR(CurrentAuthVarState()->Store->GetScratch(&asked, &scratch)) || scratch == nullptr || asked < total) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8* out = static_cast<UINT8*>(scratch);
  common::CopyMem(out, VariableName, nameSize);
  common::CopyGuid(out + nameSize, VendorGuid);
  common::WriteLe32(out + nameSize + sizeof(EFI_GUID), Attributes);
  common::CopyMem(out + nameSize + sizeof(EFI_GUID) + sizeof(UINT32), &Descriptor.TimeStamp, sizeof(EFI_TIME));
  common::CopyMem(out + nameSize + sizeof(EFI_GUID) + sizeof(UINT32) + sizeof(EFI_TIME), Descriptor.Payload,
                  Descriptor.PayloadSize);
  *Bytes = out;
  *Size = total;
  return EFI_SUCCESS;
}

}  // namespace

// Fills Descriptor from the raw request, and returns false before touching it when the sizes do
// not fit. SigData and Payload point into Data rather than at copies, so Data must outlive the
// descriptor.
bool ReadAuth2Descriptor(VOID* Data, UINTN DataSize, AUTH2_DESCRIPTOR* Descriptor) {
  if (Data == nullptr || DataSize < AUTH2_CERT_DATA_OFFSET) return false;
  auto* bytes = static_cast<UINT8*>(Data);
  UINTN certLength = common::ReadLe32(bytes + AUTH2_CERT_LENGTH_OFFSET);
  // certLength counts from its own field and includes the fixed certificate part. The lower bound
  // keeps SigDataSize from wrapping and the upper one PayloadSize.
  if (certLength < WIN_CERTIFICATE_UEFI_GUID_FIXED_SIZE || certLength > DataSize - AUTH2_CERT_LENGTH_OFFSET) {
    return false;
  }
  common::CopyMem(&Descriptor->TimeStamp, bytes + AUTH2_TIMESTAMP_OFFSET, sizeof(EFI_TIME));
  Descriptor->CertificateType = common::ReadLe16(bytes + AUTH2_CERT_TYPE_OFFSET);
  Descriptor->CertType = common::ReadGuid(bytes + AUTH2_CERT_TYPE_GUID_OFFSET);
  Descriptor->SigData = bytes + AUTH2_CERT_DATA_OFFSET;
  Descriptor->SigDataSize = certLength - WIN_CERTIFICATE_UEFI_GUID_FIXED_SIZE;
  // With the UEFI layout of a 16-byte time and a 24-byte fixed part, a request of 1000 bytes with
  // certLength 624 has 600 signature bytes, and its payload starts at 640 and is 360 long. A
  // payload of size zero is valid and can mean deletion.
  Descriptor->Payload = bytes + AUTH2_CERT_LENGTH_OFFSET + certLength;
  Descriptor->PayloadSize = DataSize - AUTH2_CERT_LENGTH_OFFSET - certLength;
  return true;
}

// Compares from the year down, and the first field that differs decides. Equal times give false,
// so repeating a request with the same time stamp does not count as newer.
bool IsLaterTime(const EFI_TIME& Stored, const EFI_TIME& New) {
  if (New.Year != Stored.Year) return New.Year > Stored.Year;
  if (New.Month != Stored.Month) return New.Month > Stored.Month;
  if (New.Day != Stored.Day) return New.Day > Stored.Day;
  if (New.Hour != Stored.Hour) return New.Hour > Stored.Hour;
  if (New.Minute != Stored.Minute) return New.Minute > Stored.Minute;
  return New.Second > Stored.Second;
}

EFI_STATUS VerifyTimeBasedWrite(CHAR16* VariableName, EFI_GUID* VendorGuid, VOID* Data, UINTN DataSize,
                                UINT32 Attributes, SIGNER_KIND Signer, bool* Deleted) {
  if (Deleted != nullptr) *Deleted = false;
  AUTH2_DESCRIPTOR descriptor;
  if (!ReadAuth2Descriptor(Data, DataSize, &descriptor)) return EFI_SECURITY_VIOLATION;

  AUTH_VAR_INFO stored = {};
  bool exists = !EFI_ERROR(CurrentAuthVarState()->Store->Find(VariableName, VendorGuid, &stored));
  // Stays all zero when the stored variable has no time stamp, so a request with a nonzero year is
  // then later.
  EFI_TIME storedTime = {};
  if (exists && stored.TimeStamp != nullptr) common::CopyMem(&storedTime, stored.TimeStamp, sizeof(EFI_TIME));

  if (!TimeStampHasOnlyDateAndTime(descriptor.TimeStamp)) return EFI_SECURITY_VIOLATION;
  // Without append, a write must be newer than what it replaces: an old signed request cannot be
  // played again.
  if (exists && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && !IsLaterTime(storedTime, descriptor.TimeStamp)) {
    return EFI_SECURITY_VIOLATION;
  }
  if (descriptor.CertificateType != WIN_CERT_TYPE_EFI_GUID ||
      !common::GuidEquals(descriptor.CertType, EFI_CERT_TYPE_PKCS7_GUID)) {
    return EFI_SECURITY_VIOLATION;
  }
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0 &&
      !NamesSha256(descriptor.SigData, descriptor.SigDataSize)) {
    return EFI_SECURITY_VIOLATION;
  }

  SIGNED_WRITE write = {&descriptor, nullptr, 0};
  UINT8* signedBytes = nullptr;
  EFI_STATUS status =
      AssembleSignedBytes(VariableName, VendorGuid, Attributes, descriptor, &signedBytes, &write.SignedBytesSize);
  if (EFI_ERROR(status)) return status;
  write.SignedBytes = signedBytes;

  bool verified = false;
  UINT8* certStack = nullptr;
  UINTN certStackSize = 0;
  UINT8* firstSigner = nullptr;
  UINTN firstSignerSize = 0;
  switch (Signer) {
    case SIGNER_KIND::Pk:
      // The signers are extracted first because PK's certificate must equal the first signer's,
      // not just verify the signature.
      if (descriptor.SigDataSize <= MAX_CRYPTO_LENGTH &&
          GetRequestSigners(descriptor.SigData, descriptor.SigDataSize, &certStack, &certStackSize, &firstSigner,
                            &firstSignerSize)) {
        verified = VerifiedByPk(write, firstSigner, firstSignerSize);
      }
      break;
    case SIGNER_KIND::Kek:
      status = VerifiedByKek(write, &verified);
      // Nothing has been allocated on this path, so returning before the CryptoFree calls leaks
      // nothing.
      if (EFI_ERROR(status)) return status;
      break;
    // The certificate that the payload itself brings must verify the request, which shows that the
    // sender holds its key. An empty payload has no certificate and is refused.
    case SIGNER_KIND::Payload: {
      const UINT8* cert = nullptr;
      UINTN certSize = 0;
      if (FirstCertificateOf(descriptor.Payload, descriptor.PayloadSize, &cert, &certSize)) {
        verified = VerifyWith(write, cert, certSize);
      }
      break;
    }
    case SIGNER_KIND::Private:
      if (descriptor.SigDataSize <= MAX_CRYPTO_LENGTH &&
          GetRequestSigners(descriptor.SigData, descriptor.SigDataSize, &certStack, &certStackSize, &firstSigner,
                            &firstSignerSize)) {
        // The signer's own certificate anchors the signature: anyone may create a private
        // variable, and the binding made at creation decides who may change it afterwards.
        bool bound = !exists || CheckSignerBinding(VariableName, VendorGuid, Attributes, certStack, certStackSize,
                                                   firstSigner, firstSignerSize);
        verified = bound && VerifyWith(write, firstSigner, firstSignerSize);
        // An empty payload creates no variable, so a binding made for it would belong to nothing.
        // If the binding cannot be stored, the write is refused as well.
        if (verified && !exists && descriptor.PayloadSize > 0) {
          verified = InsertSignerBinding(VariableName, VendorGuid, Attributes, certStack, certStackSize, firstSigner,
                                         firstSignerSize);
        }
      }
      break;
  }
  CryptoFree(certStack);
  CryptoFree(firstSigner);
  if (!verified) return EFI_SECURITY_VIOLATION;

  if (descriptor.PayloadSize > 0) {
    status = CheckSignatureLists(VariableName, VendorGuid, descriptor.Payload, descriptor.PayloadSize);
    if (EFI_ERROR(status)) return status;
  }
  // An empty append changes nothing and is not a deletion. The test relies on exists as it was
  // before the write below.
  bool isDeletion = exists && descriptor.PayloadSize == 0 && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0;
  status = WriteWithTimeStamp(CurrentAuthVarState()->Store, VariableName, VendorGuid, descriptor.Payload,
                              descriptor.PayloadSize, Attributes, &descriptor.TimeStamp);
  if (Signer == SIGNER_KIND::Private && isDeletion) {
    if (EFI_ERROR(status)) return status;
    // The variable is gone once its deletion is written. Should the store refuse the update of
    // the certificate database, the binding is an orphan that the next start removes (as after a
    // power loss here); the caller is told of the deletion that happened, not of a failure.
    (void)DeleteSignerBinding(VariableName, VendorGuid, Attributes);
  }
  if (Deleted != nullptr) *Deleted = isDeletion && !EFI_ERROR(status);
  return status;
}

}  // namespace var
