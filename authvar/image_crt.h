// The C-runtime functions that the cryptographic library needs inside the VarService image, where
// no C library exists: string, character and number helpers, sorting, and explicit failures for
// what a partition cannot have (files, directories, environment, clock). The C symbols are
// defined in image builds only (c_runtime_image.cpp, forwarding here); the host build links the
// real C library, and the tests call these directly.
#pragma once

#include "efi_types.h"

namespace var::crt {

UINTN StrLen(const char* s);
int StrCmp(const char* a, const char* b);
int StrNCmp(const char* a, const char* b, UINTN n);
char* StrChr(const char* s, int c);
char* StrRChr(const char* s, int c);
char* StrStr(const char* haystack, const char* needle);
UINTN StrSpn(const char* s, const char* accept);
UINTN StrCSpn(const char* s, const char* reject);
char* StrPBrk(const char* s, const char* accept);
char* StrCpy(char* d, const char* s);
char* StrNCpy(char* d, const char* s, UINTN n);
void* MemChr(const void* s, int c, UINTN n);

// strtol / strtoul: base 0 (prefix decides), 2..36; *Overflowed is set when the value did not fit
// (the result is then the limit, as the C functions give with ERANGE).
long StrToL(const char* s, char** end, int base, bool* overflowed);
unsigned long StrToUL(const char* s, char** end, int base, bool* overflowed);

// In-place sort of Count elements of Size bytes (heap sort: no recursion, no extra memory).
void QSort(void* base, UINTN count, UINTN size, int (*compare)(const void*, const void*));

// The character-class table in the C library's layout (indexable from -128 to 255) and the
// lower-case table.
const UINT16* const* CtypeTable();
const INT32* const* ToLowerTable();

// Character-class bits of CtypeTable, in the C library's little-endian layout.
inline constexpr UINT16 kCtypeUpper = 0x0100;
inline constexpr UINT16 kCtypeLower = 0x0200;
inline constexpr UINT16 kCtypeAlpha = 0x0400;
inline constexpr UINT16 kCtypeDigit = 0x0800;
inline constexpr UINT16 kCtypeXDigit = 0x1000;
inline constexpr UINT16 kCtypeSpace = 0x2000;
inline constexpr UINT16 kCtypePrint = 0x4000;
inline constexpr UINT16 kCtypeGraph = 0x8000;
inline constexpr UINT16 kCtypeBlank = 0x0001;
inline constexpr UINT16 kCtypeCntrl = 0x0002;
inline constexpr UINT16 kCtypePunct = 0x0004;
inline constexpr UINT16 kCtypeAlnum = 0x0008;

}  // namespace var::crt
