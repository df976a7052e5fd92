// Stores built byte by byte for the variable tests: a builder that appends records in either
// layout with a chosen state, and a service state over a volatile store and an NV copy with a
// 0x48-byte volume header, as the service sets them up at start.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/le.h"
#include "guids.h"
#include "variable/var_service_state.h"
#include "variable/var_store_format.h"

namespace vartest {

inline constexpr EFI_GUID kVendorA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr EFI_GUID kVendorB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
inline constexpr UINTN kFvHeaderLength = 0x48;

// UTF-16 name bytes, terminator included.
inline std::vector<UINT8> NameBytes(const std::u16string& name) {
  std::vector<UINT8> bytes;
  for (char16_t c : name) {
    bytes.push_back(static_cast<UINT8>(c));
    bytes.push_back(static_cast<UINT8>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

inline std::vector<UINT8> Bytes(const std::string& text) { return std::vector<UINT8>(text.begin(), text.end()); }

// The header fields of one record as it goes on the store; sizes are taken from the name and
// data unless overridden (a damaged header).
struct RecordSpec {
  std::u16string Name = {};
  EFI_GUID Guid = kVendorA;
  UINT32 Attributes = 0x7;
  std::vector<UINT8> Data = {};
  UINT8 State = STATE_LIVE;
  std::vector<UINT8> RawName = {};  // used instead of Name when not empty
  bool OverrideSizes = false;
  UINT32 NameSize = 0;
  UINT32 DataSize = 0;
};

// Writes records into a store that lies in memory the caller owns.
class StoreWriter {
 public:
  // Generation, when given, is bumped by every record written, as the service's own writes bump
  // its StoreGeneration: what enumeration remembered of the store no longer holds.
  StoreWriter(UINT8* store, bool auth, UINT64* generation = nullptr)
      : auth_(auth), next_(var::StoreFirstRecord(store)), generation_(generation) {}

  static void Format(UINT8* store, UINT32 size, bool auth) {
    EFI_GUID signature = auth ? AUTH_VAR_STORE_FORMAT_GUID : VAR_STORE_FORMAT_GUID;
    std::memcpy(store, &signature, sizeof(signature));
    common::WriteLe32(store + 16, size);
    store[20] = VAR_STORE_FORMATTED;
    store[21] = VAR_STORE_HEALTHY;
    std::memset(store + 22, 0, 6);
  }

  // Appends one record at the end of the used part; returns its address.
  UINT8* Append(const RecordSpec& fields) {
    std::vector<UINT8> name = fields.RawName.empty() ? NameBytes(fields.Name) : fields.RawName;
    UINT32 nameSize = fields.OverrideSizes ? fields.NameSize : static_cast<UINT32>(name.size());
    UINT32 dataSize = fields.OverrideSizes ? fields.DataSize : static_cast<UINT32>(fields.Data.size());
    if (generation_ != nullptr) ++*generation_;
    UINT8* record = next_;
    UINTN header = var::RecordHeaderSize(auth_);
    std::memset(record, 0, header);
    common::WriteLe16(record, VAR_RECORD_MAGIC);
    record[2] = fields.State;
    common::WriteLe32(record + 4, fields.Attributes);
    common::WriteLe32(record + (auth_ ? 36 : 8), nameSize);
    common::WriteLe32(record + (auth_ ? 40 : 12), dataSize);
    std::memcpy(record + (auth_ ? 44 : 16), &fields.Guid, sizeof(EFI_GUID));
    std::memcpy(record + header, name.data(), name.size());
    if (!fields.Data.empty()) std::memcpy(record + header + name.size(), fields.Data.data(), fields.Data.size());
    // The next record follows the sizes the header claims, the way the walk reads them.
    next_ = var::NextRecord(record, auth_);
    return record;
  }

  UINT8* Next() const { return next_; }

 private:
  bool auth_;
  UINT8* next_;
  UINT64* generation_;
};

// A service state over a fresh volatile store and a fresh NV copy, both erased behind their
// headers, with the figures the service starts with.
class StoreFixture {
 public:
  explicit StoreFixture(bool auth = true)
      : nvCopy_(NV_STORE_REGION_SIZE, 0xFF),
        volatileBlock_(VOLATILE_STORE_SIZE + VAR_SCRATCH_SIZE, 0xFF),
        nv_(nvCopy_.data() + kFvHeaderLength, auth, &state_.StoreGeneration),
        volatile_(volatileBlock_.data(), auth, &state_.StoreGeneration) {
    state_ = {};
    state_.AuthFormat = auth;
    state_.NvCopy = nvCopy_.data();
    state_.NvCopyStore = nvCopy_.data() + kFvHeaderLength;
    state_.NvBase = state_.NvCopyStore;
    state_.VolatileStore = volatileBlock_.data();
    StoreWriter::Format(state_.NvCopyStore, NV_STORE_REGION_SIZE - kFvHeaderLength, auth);
    StoreWriter::Format(state_.VolatileStore, VOLATILE_STORE_SIZE, auth);
    state_.CommonSpace = NV_STORE_REGION_SIZE - kFvHeaderLength - var::STORE_HEADER_SIZE;
    state_.MaxVariableSize = MAX_VARIABLE_SIZE;
    state_.MaxAuthVariableSize = MAX_AUTH_VARIABLE_SIZE;
    state_.MaxVolatileVariableSize = MAX_VOLATILE_VARIABLE_SIZE;
    state_.ScratchSize = VAR_SCRATCH_SIZE;
  }

  var::VAR_SERVICE_STATE& State() { return state_; }
  StoreWriter& Nv() { return nv_; }
  StoreWriter& Volatile() { return volatile_; }

 private:
  std::vector<UINT8> nvCopy_;
  std::vector<UINT8> volatileBlock_;
  StoreWriter nv_;
  StoreWriter volatile_;
  var::VAR_SERVICE_STATE state_;
};

}  // namespace vartest
