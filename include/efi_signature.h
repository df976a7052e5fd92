// UEFI layouts of authenticated variables: EFI_SIGNATURE_LIST and EFI_SIGNATURE_DATA (the values of
// the key variables), and EFI_VARIABLE_AUTHENTICATION_2 with its WIN_CERTIFICATE_UEFI_GUID. All of
// them lie unaligned inside requests and stored values, so code reads them through the offsets
// below with the little-endian helpers, never by casting.
#pragma once

#include "efi_types.h"

// EFI_SIGNATURE_LIST: SignatureType (GUID), SignatureListSize, SignatureHeaderSize, SignatureSize,
// then SignatureHeaderSize bytes of header, then signatures of SignatureSize bytes each.
inline constexpr UINTN SIGNATURE_LIST_TYPE_OFFSET = 0;
inline constexpr UINTN SIGNATURE_LIST_SIZE_OFFSET = 16;
inline constexpr UINTN SIGNATURE_LIST_HEADER_SIZE_OFFSET = 20;
inline constexpr UINTN SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET = 24;
inline constexpr UINTN SIGNATURE_LIST_FIXED_SIZE = 28;

// EFI_SIGNATURE_DATA: SignatureOwner (GUID), then SignatureSize - 16 bytes of SignatureData.
inline constexpr UINTN SIGNATURE_DATA_OWNER_SIZE = 16;

// WIN_CERTIFICATE and its UEFI-GUID form.
inline constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
inline constexpr UINT16 WIN_CERT_REVISION = 0x0200;
inline constexpr UINTN WIN_CERTIFICATE_UEFI_GUID_FIXED_SIZE = 24;  // Hdr (8) + CertType (16)

// EFI_VARIABLE_AUTHENTICATION_2: TimeStamp (EFI_TIME), then AuthInfo (WIN_CERTIFICATE_UEFI_GUID of
// dwLength bytes), then the payload.
inline constexpr UINTN AUTH2_TIMESTAMP_OFFSET = 0;
inline constexpr UINTN AUTH2_CERT_LENGTH_OFFSET = 16;     // AuthInfo.Hdr.dwLength
inline constexpr UINTN AUTH2_CERT_REVISION_OFFSET = 20;   // AuthInfo.Hdr.wRevision
inline constexpr UINTN AUTH2_CERT_TYPE_OFFSET = 22;       // AuthInfo.Hdr.wCertificateType
inline constexpr UINTN AUTH2_CERT_TYPE_GUID_OFFSET = 24;  // AuthInfo.CertType
inline constexpr UINTN AUTH2_CERT_DATA_OFFSET = 40;       // AuthInfo.CertData
