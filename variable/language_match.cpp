/*
 * Finds language entries by content and by position in the two code-list formats. The usual path
 * is to bound the raw data with BoundedAscii, pick an entry with a Best...Match function, turn it
 * into a number with the matching ...IndexOf, and use that number with ...EntryAt on a list.
 * Returned slices point into the Codes string and own nothing, so that string must outlive them.
 */
#include "language_match.h"

namespace var {

namespace {

constexpr UINTN kIsoCodeLength = 3;

// Reads past the end give a null, which lets BestIsoMatch compare against an incomplete last
// entry.
char CharAt(AsciiText text, UINTN i) { return i < text.Length ? text.Data[i] : '\0'; }

bool SliceEquals(AsciiSlice a, const char* b, UINTN length) {
  if (a.Length != length) return false;
  for (UINTN i = 0; i < length; ++i) {
    if (a.Data[i] != b[i]) return false;
  }
  return true;
}

// Calls Visit(entry) for each ';'-separated entry of Codes (runs of ';' skipped) until it
// returns true; returns whether it did.
template <typename Visitor>
bool ForEachRfcEntry(AsciiText Codes, Visitor Visit) {
  UINTN i = 0;
  while (i < Codes.Length) {
    while (i < Codes.Length && Codes.Data[i] == ';') ++i;
    if (i >= Codes.Length) break;
    UINTN start = i;
    while (i < Codes.Length && Codes.Data[i] != ';') ++i;
    if (Visit(AsciiSlice{Codes.Data + start, i - start})) return true;
  }
  return false;
}

}  // namespace

// Null data gives length 0, whatever size says.
AsciiText BoundedAscii(const void* data, UINTN size) {
  const char* text = static_cast<const char*>(data);
  UINTN length = 0;
  while (text != nullptr && length < size && text[length] != '\0') ++length;
  return AsciiText{text, length};
}

// With "engfra" and "fra", offset 0 fails on 'e' and offset 3 matches. An empty request compares
// no characters and takes the first entry; empty Codes never match.
bool BestIsoMatch(AsciiText Codes, AsciiText Requested, AsciiSlice* Best) {
  UINTN compare = Requested.Length < kIsoCodeLength ? Requested.Length : kIsoCodeLength;
  for (UINTN offset = 0; offset < Codes.Length; offset += kIsoCodeLength) {
    bool equal = true;
    for (UINTN k = 0; k < compare; ++k) {
      char c = CharAt(Codes, offset + k);
      char r = Requested.Data[k];
      if (c != r) {
        equal = false;
        break;
      }
      if (c == '\0') break;
    }
    if (equal) {
      // The last piece may be short: "fr" against "engfr" matches at offset 3 with a slice of 2
      // characters.
      UINTN available = Codes.Length - offset;
      *Best = AsciiSlice{Codes.Data + offset, available < kIsoCodeLength ? available : kIsoCodeLength};
      return true;
    }
  }
  return false;
}

// Each length is tried on the whole list before it is cut. For "fr-CA" in "en-US;fr-FR", 5
// characters match nothing, then the cut leaves "fr", which is a prefix of "fr-FR".
bool BestRfcMatch(AsciiText Codes, AsciiText Requested, AsciiSlice* Best) {
  UINTN length = 0;
  while (length < Requested.Length && Requested.Data[length] != ';') ++length;
  // An empty tag ("" or one starting with ';') is a prefix of every entry, so it takes the
  // first one, the platform's default language.
  for (;;) {
    bool found = ForEachRfcEntry(Codes, [&](AsciiSlice entry) {
      if (entry.Length < length) return false;
      for (UINTN k = 0; k < length; ++k) {
        if (entry.Data[k] != Requested.Data[k]) return false;
      }
      *Best = entry;
      return true;
    });
    if (found) return true;
    // An empty prefix fits any entry, so a miss here means Codes has none.
    if (length == 0) return false;
    // Cut back to the last '-' before the current length: en-US-x, then en-US, then en.
    UINTN cut = length;
    while (cut > 0 && Requested.Data[cut - 1] != '-') --cut;
    if (cut == 0) return false;
    // Drops the '-' as well, so the length shrinks on each round and the loop ends.
    length = cut - 1;
  }
}

// "fra" in "engfra" is found at offset 3, giving 1. An incomplete last piece is not counted, and a
// result of 0 can mean either the first entry or no match.
UINTN IsoIndexOf(AsciiText Codes, AsciiSlice Best) {
  for (UINTN offset = 0; offset + kIsoCodeLength <= Codes.Length; offset += kIsoCodeLength) {
    if (SliceEquals(Best, Codes.Data + offset, kIsoCodeLength)) return offset / kIsoCodeLength;
  }
  return 0;
}

UINTN RfcIndexOf(AsciiText Codes, AsciiSlice Best) {
  UINTN index = 0;
  UINTN found = 0;
  bool hit = ForEachRfcEntry(Codes, [&](AsciiSlice entry) {
    if (SliceEquals(Best, entry.Data, entry.Length)) {
      found = index;
      return true;
    }
    // Counts only non-empty entries, the same numbering RfcEntryAt uses: in "en;;fr", "fr" is 1.
    ++index;
    return false;
  });
  return hit ? found : 0;
}

bool IsoEntryAt(AsciiText Codes, UINTN Index, AsciiSlice* Entry) {
  // Bounds Index before the multiplication below, which could otherwise overflow.
  if (Index > Codes.Length / kIsoCodeLength) return false;
  UINTN offset = Index * kIsoCodeLength;
  // Rejects the one index past the end that the first test lets through: with 6 characters, Index
  // 2 gives offset 6, and 9 exceeds 6.
  if (offset + kIsoCodeLength > Codes.Length) return false;
  *Entry = AsciiSlice{Codes.Data + offset, kIsoCodeLength};
  return true;
}

bool RfcEntryAt(AsciiText Codes, UINTN Index, AsciiSlice* Entry) {
  UINTN index = 0;
  return ForEachRfcEntry(Codes, [&](AsciiSlice entry) {
    if (index++ != Index) return false;
    *Entry = entry;
    return true;
  });
}

}  // namespace var
