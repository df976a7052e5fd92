// The textual forms spvar reads and prints: GUIDs in registry form, attribute lists, the
// Name-GUID form of efivarfs, hex strings and JSON strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "efi_guid.h"

namespace spvar {

// 8-4-4-4-12 hex digits, any case.
std::optional<EFI_GUID> ParseGuid(std::string_view text);
// Lowercase registry form.
std::string FormatGuid(const EFI_GUID& guid);

// Attribute names (NV, BS, RT, HR, AT, AW, and AU for the old count-based authentication)
// joined by '|' or ',', any case; or a number (decimal or 0x hex).
std::optional<uint32_t> ParseAttributes(std::string_view text);
// "NV|BS|RT"; bits without a name are printed as a hex remainder ("NV|0x100"); 0 prints "0".
std::string FormatAttributes(uint32_t attributes);

// A GUID as 8-4-4-4-12 hex digits, optionally in braces, or one of the symbolic vendor names of
// VendorNames() ("global", "security", ...).
std::optional<EFI_GUID> ParseVendor(std::string_view text);
struct VendorName {
  const char* Name;
  const EFI_GUID* Guid;
  const char* Description;
};
const std::vector<VendorName>& VendorNames();

// "Name-8be4df61-93ca-11d2-aa0d-00e098032b8c" (efivarfs), "Name-{GUID}", and efivar's order
// "8be4df61-93ca-11d2-aa0d-00e098032b8c-Name" → name and GUID; nullopt when the text carries no
// GUID at either end.
struct NameAndGuid {
  std::string Name;
  EFI_GUID Guid;
};
std::optional<NameAndGuid> SplitNameGuid(std::string_view text);
// The offset of a trailing "-..." (or leading "...-") that looks like a GUID but is none (a digit
// short, a wrong group), so that a mistyped GUID is never taken as part of a name.
std::optional<size_t> GuidLookalike(std::string_view text);

// The byte offset of the first byte that does not belong to a well-formed UTF-8 character
// (overlong forms, surrogates and values past U+10FFFF included); nullopt for valid text.
std::optional<size_t> FirstInvalidUtf8(std::string_view text);
// Text for messages: printable ASCII as it is, every other byte of invalid UTF-8 as \xNN.
std::string Printable(std::string_view text);

// The vendor GUID a well-known variable name lives under (db, dbx, dbt, certdb, ...); the global
// variable GUID for every other name.
EFI_GUID DefaultGuidFor(std::string_view name);

std::string ToHex(const std::vector<uint8_t>& bytes);
// Hex digits, any case, optionally separated by spaces or colons; nullopt on an odd count or a
// non-hex character.
std::optional<std::vector<uint8_t>> FromHex(std::string_view text);

// A JSON string literal (with the quotes) for UTF-8 text; bytes that are no valid UTF-8 become
// U+FFFD, so the output is always valid UTF-8.
std::string JsonString(std::string_view utf8);

}  // namespace spvar
