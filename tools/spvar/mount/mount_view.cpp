#include "mount_view.h"

#include <linux/fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/guid.h"
#include "common/le.h"
#include "guids.h"

namespace spvar {

namespace {

constexpr size_t kAttributeBytes = 4;
// The attribute bits a write may carry: NV, BS, RT, HR, the count-based and the time-based
// authentication, append.
constexpr uint32_t kWritableAttributes = 0x7F;
constexpr uint64_t kAccessHeader = 36;  // GUID, DataSize, NameSize, Attributes

bool IsHex4(const std::string& text, size_t from) {
  if (text.size() != from + 4) return false;
  return std::all_of(text.begin() + static_cast<long>(from), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Names are taken only when they come back unchanged from UTF-16, so a byte sequence that is not
// UTF-8 never becomes some other variable's name.
bool IsExactName(const std::string& name) { return platform::FromName(platform::ToName(name)) == name; }

// The name the listing gives the file (the GUID in lowercase), under which its state is kept.
std::string Canonical(const NameAndGuid& variable) {
  return VariableFileName(platform::ToName(variable.Name), variable.Guid);
}

}  // namespace

int ErrnoForSetStatus(EFI_STATUS status) {
  switch (status) {
    case EFI_INVALID_PARAMETER: return EINVAL;
    case EFI_OUT_OF_RESOURCES: return ENOSPC;
    case EFI_DEVICE_ERROR:
    case EFI_NOT_READY: return EIO;
    case EFI_WRITE_PROTECTED: return EROFS;
    case EFI_SECURITY_VIOLATION: return EACCES;
    case EFI_NOT_FOUND: return ENOENT;
    case EFI_ABORTED: return EINTR;
    default: return EINVAL;
  }
}

std::string VariableFileName(const std::u16string& name, const EFI_GUID& guid) {
  return platform::FromName(name) + "-" + FormatGuid(guid);
}

std::optional<NameAndGuid> ParseVariableFileName(const std::string& fileName) {
  // Only efivarfs's own form: the other spellings spvar takes on its command line (GUID-Name,
  // Name-{GUID}) would make several files of one variable.
  constexpr size_t kGuidText = 36;
  if (fileName.size() < kGuidText + 2 || fileName[fileName.size() - kGuidText - 1] != '-') return std::nullopt;
  auto guid = ParseGuid(std::string_view(fileName).substr(fileName.size() - kGuidText));
  if (!guid) return std::nullopt;
  NameAndGuid variable{fileName.substr(0, fileName.size() - kGuidText - 1), *guid};
  if (!IsExactName(variable.Name)) return std::nullopt;
  return variable;
}

bool MutableByDefault(const NameAndGuid& variable) {
  if (!common::GuidEquals(variable.Guid, EFI_GLOBAL_VARIABLE)) return false;
  const std::string& n = variable.Name;
  for (const char* numbered : {"Boot", "Driver", "SysPrep", "Key", "PlatformRecovery"}) {
    const size_t prefix = std::strlen(numbered);
    if (n.compare(0, prefix, numbered) == 0 && IsHex4(n, prefix)) return true;
  }
  for (const char* fixed : {"BootOrder", "BootNext", "DriverOrder", "SysPrepOrder", "ConIn", "ConOut", "ErrOut",
                            "Lang", "PlatformLang", "Timeout"}) {
    if (n == fixed) return true;
  }
  return false;
}

int EfivarfsView::Fetch(const NameAndGuid& variable, uint32_t* attributes, std::vector<uint8_t>* data) {
  const EFI_STATUS status = client_.GetVariable(platform::ToName(variable.Name), variable.Guid, attributes, data);
  if (status == EFI_NOT_FOUND) return ENOENT;
  return EFI_ERROR(status) ? EIO : 0;
}

bool EfivarfsView::Immutable(const std::string& fileName, const NameAndGuid& variable) const {
  auto it = flags_.find(fileName);
  return it != flags_.end() ? it->second : !MutableByDefault(variable);
}

int EfivarfsView::List(std::vector<std::string>* fileNames) {
  std::vector<platform::VarName> names;
  if (EFI_ERROR(platform::ListVariables(client_, &names))) return EIO;
  fileNames->clear();
  for (const platform::VarName& v : names) {
    // A name holding '/' has no file name; it stays reachable through spvar itself.
    if (v.Name.find(u'/') != std::u16string::npos) continue;
    fileNames->push_back(VariableFileName(v.Name, v.Guid));
  }
  for (const std::string& pending : created_) {
    if (std::find(fileNames->begin(), fileNames->end(), pending) == fileNames->end()) fileNames->push_back(pending);
  }
  return 0;
}

int EfivarfsView::Stat(const std::string& fileName, VariableFile* file) {
  auto variable = ParseVariableFileName(fileName);
  if (!variable) return ENOENT;
  const std::string canonical = Canonical(*variable);
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  const int failure = Fetch(*variable, &attributes, &data);
  if (failure == ENOENT && created_.count(canonical)) {
    *file = {0, Immutable(canonical, *variable)};
    return 0;
  }
  if (failure) return failure;
  // A variable that exists now is no longer only a created file (another client may have
  // written it).
  created_.erase(canonical);
  *file = {kAttributeBytes + data.size(), Immutable(canonical, *variable)};
  return 0;
}

int EfivarfsView::Read(const std::string& fileName, uint64_t offset, size_t count, std::vector<uint8_t>* bytes) {
  auto variable = ParseVariableFileName(fileName);
  if (!variable) return ENOENT;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  bytes->clear();
  const int failure = Fetch(*variable, &attributes, &data);
  // A file not yet written, or whose variable was deleted meanwhile, reads as empty.
  if (failure == ENOENT) return 0;
  if (failure) return failure;
  std::vector<uint8_t> content(kAttributeBytes + data.size());
  common::WriteLe32(content.data(), attributes);
  std::copy(data.begin(), data.end(), content.begin() + kAttributeBytes);
  if (offset >= content.size()) return 0;
  const size_t take = std::min<uint64_t>(count, content.size() - offset);
  bytes->assign(content.begin() + static_cast<long>(offset), content.begin() + static_cast<long>(offset + take));
  return 0;
}

long EfivarfsView::Write(const std::string& fileName, const uint8_t* bytes, size_t size) {
  auto variable = ParseVariableFileName(fileName);
  if (!variable) return -ENOENT;
  if (size < kAttributeBytes) return -EINVAL;
  const uint32_t attributes = common::ReadLe32(bytes);
  if (attributes & ~kWritableAttributes) return -EINVAL;
  const std::u16string name = platform::ToName(variable->Name);
  // The normal world's variable driver refuses what its communication buffer cannot carry,
  // before the partition sees it.
  if (kAccessHeader + (name.size() + 1) * 2 + (size - kAttributeBytes) > ceiling_) return -EINVAL;
  const std::vector<uint8_t> data(bytes + kAttributeBytes, bytes + size);
  const EFI_STATUS status = client_.SetVariable(name, variable->Guid, attributes, data);
  // No answer at all: the partition stopped (its storage lost power), as a dead device would.
  if (status == platform::kNoAnswer) return -EIO;
  if (EFI_ERROR(status)) return -ErrnoForSetStatus(status);
  const std::string canonical = VariableFileName(name, variable->Guid);
  created_.erase(canonical);
  return static_cast<long>(size);
}

int EfivarfsView::Create(const std::string& fileName) {
  auto variable = ParseVariableFileName(fileName);
  if (!variable) return EINVAL;
  const std::string canonical = Canonical(*variable);
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  const int failure = Fetch(*variable, &attributes, &data);
  if (failure == 0) return EEXIST;
  if (failure != ENOENT) return failure;
  created_.insert(canonical);
  flags_.erase(canonical);
  return 0;
}

int EfivarfsView::Unlink(const std::string& fileName) {
  auto variable = ParseVariableFileName(fileName);
  if (!variable) return ENOENT;
  const std::string canonical = Canonical(*variable);
  if (Immutable(canonical, *variable)) return EPERM;
  if (created_.erase(canonical)) {
    flags_.erase(canonical);
    return 0;
  }
  // A write of no data with no attributes deletes a variable that needs no signature; efivarfs
  // answers every refusal of the deletion with EINVAL.
  const EFI_STATUS status = client_.SetVariable(platform::ToName(variable->Name), variable->Guid, 0, {});
  if (status == EFI_NOT_FOUND) return ENOENT;
  if (status == platform::kNoAnswer) return EIO;
  if (EFI_ERROR(status)) return EINVAL;
  flags_.erase(canonical);
  return 0;
}

int EfivarfsView::CheckMutable(const std::string& fileName) {
  auto variable = ParseVariableFileName(fileName);
  if (!variable) return ENOENT;
  return Immutable(Canonical(*variable), *variable) ? EPERM : 0;
}

int EfivarfsView::GetFlags(const std::string& fileName, uint32_t* flags) {
  VariableFile file;
  if (const int failure = Stat(fileName, &file)) return failure;
  *flags = file.Immutable ? FS_IMMUTABLE_FL : 0;
  return 0;
}

int EfivarfsView::SetFlags(const std::string& fileName, uint32_t flags) {
  // The immutable flag is the only one efivarfs keeps.
  if (flags & ~static_cast<uint32_t>(FS_IMMUTABLE_FL)) return EOPNOTSUPP;
  VariableFile file;
  if (const int failure = Stat(fileName, &file)) return failure;
  auto variable = ParseVariableFileName(fileName);
  flags_[Canonical(*variable)] = (flags & FS_IMMUTABLE_FL) != 0;
  return 0;
}

int EfivarfsView::StorageInfo(platform::VarQueryInfo* info) {
  constexpr uint32_t kNonVolatile = 0x07;  // NV|BS|RT
  return EFI_ERROR(client_.QueryVariableInfo(kNonVolatile, info)) ? EIO : 0;
}

}  // namespace spvar
