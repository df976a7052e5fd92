// An AUTH_STORE_SERVICES over a map, for testing the authenticated-variable layer on its own: Find
// answers from the map, Update records each call (and applies it), GetScratch lends a 10240-byte
// area that can be withdrawn.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "auth_store_services.h"
#include "common/guid.h"
#include "mm_variable_protocol.h"
#include "support/bytes.h"

namespace authtest {

// The table's functions take no context argument, so the static callbacks reach the object through
// live_, which the constructor sets and the destructor clears. The last store constructed is the
// one served, and destroying one leaves the callbacks without a target, so two stores must not
// overlap in time.
class FakeAuthStore {
 public:
  struct Variable {
    UINT32 attributes = 0;
    Bytes data;
    EFI_TIME timeStamp{};
  };
  struct UpdateCall {
    std::u16string name;
    EFI_GUID guid;
    UINT32 attributes;
    Bytes data;
    // Kept as the pointer the caller passed, unlike the name, GUID and data, which are copied; it
    // may be read only while the caller's EFI_TIME is still alive.
    const EFI_TIME* timeStamp;
  };

  FakeAuthStore() {
    services_.Version = AUTH_STORE_SERVICES_VERSION;
    services_.Size = sizeof(AUTH_STORE_SERVICES);
    services_.MaxAuthDataSize = 10180;
    services_.Find = &FakeAuthStore::Find;
    services_.Update = &FakeAuthStore::Update;
    services_.GetScratch = &FakeAuthStore::GetScratch;
    live_ = this;
  }
  ~FakeAuthStore() { live_ = nullptr; }

  const AUTH_STORE_SERVICES* Services() const { return &services_; }
  // Writes the map directly: the call is not recorded, no injected failure applies and the stamp
  // is all zero. Empty data stays as an existing variable here, whereas an Update with empty data
  // erases it.
  void Put(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, Bytes data) {
    variables_[Key(name, guid)] = Variable{attributes, std::move(data), {}};
  }
  // The result points into the map, so it follows later writes to that variable and dangles once
  // the variable is erased.
  const Variable* Get(const std::u16string& name, const EFI_GUID& guid) const {
    auto found = variables_.find(Key(name, guid));
    return found == variables_.end() ? nullptr : &found->second;
  }
  const std::vector<UpdateCall>& Updates() const { return updates_; }
  void WithdrawScratch() { scratchAvailable_ = false; }
  void FailUpdatesWith(EFI_STATUS status) { updateStatus_ = status; }
  // Only Updates of Name fail, with Status.
  void FailUpdatesOf(const std::u16string& name, EFI_STATUS status) {
    // An empty name matches nothing in Update, so FailUpdatesOf(u"", EFI_SUCCESS) switches the
    // failure off again.
    failingName_ = name;
    failingNameStatus_ = status;
  }
  // Gives the table an IsRuntime slot answering Runtime.
  void SetRuntime(bool runtime) {
    runtime_ = runtime;
    // Until this call the slot stays null, because services_ is zero-initialised.
    services_.IsRuntime = &FakeAuthStore::IsRuntime;
  }
  std::size_t UpdatesOf(const std::u16string& name) const {
    std::size_t count = 0;
    // Failed calls count too, since Update records a call before it looks at the injected
    // statuses. The GUID is not compared.
    for (const UpdateCall& call : updates_) count += call.name == name ? 1 : 0;
    return count;
  }

 private:
  using MapKey = std::pair<std::u16string, std::string>;
  static MapKey Key(const std::u16string& name, const EFI_GUID& guid) {
    // The explicit length keeps zero bytes inside the GUID, and a string gives the map an ordering
    // that EFI_GUID lacks.
    return {name, std::string(reinterpret_cast<const char*>(&guid), sizeof(guid))};
  }

  static EFI_STATUS EFIAPI Find(CHAR16* name, EFI_GUID* guid, AUTH_VAR_INFO* info) {
    auto found = live_->variables_.find(Key(name, *guid));
    if (found == live_->variables_.end()) {
      info->Attributes = 0;
      info->DataSize = 0;
      info->Data = nullptr;
      info->TimeStamp = nullptr;
      return EFI_NOT_FOUND;
    }
    info->Attributes = found->second.attributes;
    info->DataSize = found->second.data.size();
    // Lends the map's own storage, not a copy: a caller that writes through Data changes the
    // stored value without any Update being recorded.
    info->Data = found->second.data.data();
    info->TimeStamp = &found->second.timeStamp;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Update(AUTH_VAR_INFO* info) {
    FakeAuthStore* self = live_;
    const auto* bytes = static_cast<const std::uint8_t*>(info->Data);
    // Copied before anything changes, because Data may point into the scratch area, which is
    // overwritten below, or into the variable being written.
    Bytes data = bytes != nullptr ? Bytes(bytes, bytes + info->DataSize) : Bytes{};
    self->updates_.push_back({info->Name, *info->VendorGuid, info->Attributes, data, info->TimeStamp});
    // The area lent by GetScratch is overwritten by every write.
    self->scratch_.assign(self->scratch_.size(), 0xFF);
    if (EFI_ERROR(self->updateStatus_)) return self->updateStatus_;
    if (!self->failingName_.empty() && self->failingName_ == info->Name) return self->failingNameStatus_;
    MapKey key = Key(info->Name, *info->VendorGuid);
    // An append creates a missing variable, and one with no data erases nothing. The append bit
    // itself is not stored.
    if ((info->Attributes & EFI_VARIABLE_APPEND_WRITE) != 0) {
      Variable& v = self->variables_[key];
      v.attributes = info->Attributes & ~EFI_VARIABLE_APPEND_WRITE;
      v.data.insert(v.data.end(), data.begin(), data.end());
    } else if (data.empty()) {
      self->variables_.erase(key);
    } else {
      self->variables_[key] = Variable{info->Attributes, data, info->TimeStamp ? *info->TimeStamp : EFI_TIME{}};
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetScratch(UINTN* size, VOID** buffer) {
    FakeAuthStore* self = live_;
    if (!self->scratchAvailable_) return EFI_OUT_OF_RESOURCES;
    // A request that is too large learns the available size through the same parameter; a
    // withdrawn area leaves it untouched.
    if (*size > self->scratch_.size()) {
      *size = self->scratch_.size();
      return EFI_UNSUPPORTED;
    }
    *buffer = self->scratch_.data();
    return EFI_SUCCESS;
  }

  static BOOLEAN EFIAPI IsRuntime() { return live_->runtime_ ? TRUE : FALSE; }

  static inline FakeAuthStore* live_ = nullptr;
  std::u16string failingName_;
  EFI_STATUS failingNameStatus_ = EFI_SUCCESS;
  bool runtime_ = false;
  AUTH_STORE_SERVICES services_{};
  std::map<MapKey, Variable> variables_;
  std::vector<UpdateCall> updates_;
  Bytes scratch_ = Bytes(10240, 0xFF);
  bool scratchAvailable_ = true;
  EFI_STATUS updateStatus_ = EFI_SUCCESS;
};

}  // namespace authtest
