// What enumeration remembers from one GetNextVariableName call to the next, so that walking all
// variables costs one pass over the stores and not one search per call. Everything here holds
// only for the stores exactly as they were when it was recorded: StoreGeneration (bumped by
// every store write and every reclaim), the runtime rule and the searched stores make up the
// view it belongs to, and in any other view it is ignored.
#pragma once

#include "efi_types.h"

namespace var {

inline constexpr UINTN ENUM_VIEW_STORES = 2;
// Slots of the table with which the name check finds repeated names in one pass; each names
// one record by its store and its offset in 4-byte units. Half of them may be used.
inline constexpr UINTN ENUM_NAME_SLOTS = 1024;
inline constexpr UINT16 ENUM_SLOT_EMPTY = 0xFFFF;

// The stores as one enumeration step saw them.
struct VAR_ENUM_VIEW {
  UINT64 Generation;
  UINT8* Stores[ENUM_VIEW_STORES];  // the store headers searched, in order; null past Count
  UINT8* Ends[ENUM_VIEW_STORES];    // and the bounds of their walks
  UINTN Count;
  BOOLEAN AtRuntime;
};

struct VAR_ENUM_MEMORY {
  // The record the last call answered with and the store it lies in; null: none in this view.
  VAR_ENUM_VIEW AnswerView;
  UINT8* Answer;
  UINTN AnswerStore;
  // Whether no name+GUID has two visible records in NamesView: then every visible record is the
  // one a lookup of its name finds, and enumeration need not search to know it.
  VAR_ENUM_VIEW NamesView;
  BOOLEAN NamesChecked;
  BOOLEAN NamesUnique;
  UINT16 Slots[ENUM_NAME_SLOTS];
  // Lookups that searched the stores in LookupsGeneration: the name table is built for a view
  // only once lookups have searched it twice (a table costs about two searches), so that writes,
  // which change the view each time, do not pay for tables no lookup uses.
  UINT64 LookupsGeneration;
  UINT32 LookupsSearched;
};

}  // namespace var
