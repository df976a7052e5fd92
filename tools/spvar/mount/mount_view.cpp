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
    case EFI_DEVICE_ERROR: return EIO;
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

int EfivarfsView::Fetch(const NameAndGuid& variable, const Value** value) {
  const std::u16string name = platform::ToName(variable.Name);
  const std::string fileName = VariableFileName(name, variable.Guid);
  auto kept = values_.find(fileName);
  if (kept == values_.end()) {
    // A buffer for the largest value a reply can carry, so that one request brings any value.
    const uint64_t nameBytes = (name.size() + 1) * 2;
    const uint64_t room = ceiling_ > kAccessHeader + nameBytes ? ceiling_ - kAccessHeader - nameBytes : 0;
    Value fetched;
    uint64_t size = 0;
    EFI_STATUS status = client_.GetVariable(name, variable.Guid, &fetched.Attributes, &fetched.Data,
                                            std::max<uint64_t>(room, 256), &size);
    if (status == EFI_BUFFER_TOO_SMALL) {
      status = client_.GetVariable(name, variable.Guid, &fetched.Attributes, &fetched.Data, size, &size);
    }
    if (status == EFI_NOT_FOUND) {
      fetched = Value{ENOENT, 0, {}};
    } else if (EFI_ERROR(status)) {
      return EIO;
    }
    kept = values_.emplace(fileName, std::move(fetched)).first;
  }
  *value = &kept->second;
  return kept->second.Failure;
}

std::shared_ptr<EfivarfsView::Node> EfivarfsView::NodeOf(const NameAndGuid& variable) {
  const std::string fileName = Canonical(variable);
  auto it = nodes_.find(fileName);
  if (it != nodes_.end()) return it->second;
  auto node = std::make_shared<Node>();
  node->Variable = variable;
  node->FileName = fileName;
  node->Immutable = !MutableByDefault(variable);
  nodes_.emplace(fileName, node);
  return node;
}

void EfivarfsView::Unlinked(const std::shared_ptr<Node>& node) {
  if (!node->Linked) return;
  node->Linked = false;
  node->Created = false;
  auto it = nodes_.find(node->FileName);
  if (it != nodes_.end() && it->second == node) nodes_.erase(it);
}

void EfivarfsView::DropIfPlain(const std::string& fileName) {
  auto it = nodes_.find(fileName);
  if (it == nodes_.end() || it->second.use_count() > 1) return;
  const Node& n = *it->second;
  if (!n.Created && n.Immutable == !MutableByDefault(n.Variable) && n.Mode == 0644 && !n.Owner && !n.Group) {
    nodes_.erase(it);
  }
}

void EfivarfsView::Describe(const Node& node, uint64_t size, VariableFile* file) {
  *file = {size, node.Immutable, node.Linked, node.Mode, node.Owner, node.Group};
}

std::shared_ptr<EfivarfsView::Node> EfivarfsView::Held(uint64_t handle) const {
  auto it = handles_.find(handle);
  return it != handles_.end() ? it->second : nullptr;
}

int EfivarfsView::List(std::vector<std::string>* fileNames) {
  Forget();
  std::vector<platform::VarName> names;
  if (EFI_ERROR(platform::ListVariables(client_, &names))) return EIO;
  fileNames->clear();
  for (const platform::VarName& v : names) {
    // A name holding '/' has no file name; it stays reachable through spvar itself.
    if (v.Name.find(u'/') != std::u16string::npos) continue;
    fileNames->push_back(VariableFileName(v.Name, v.Guid));
  }
  for (const auto& [fileName, node] : nodes_) {
    if (node->Created && std::find(fileNames->begin(), fileNames->end(), fileName) == fileNames->end()) {
      fileNames->push_back(fileName);
    }
  }
  return 0;
}

std::shared_ptr<EfivarfsView::Node> EfivarfsView::Orphan(const std::string& fileName) {
  if (auto it = hidden_.find(fileName); it != hidden_.end()) return it->second;
  auto it = deletedOpen_.find(fileName);
  if (it == deletedOpen_.end()) return nullptr;
  std::shared_ptr<Node> node = it->second.lock();
  if (!node) deletedOpen_.erase(it);
  return node;
}

int EfivarfsView::Stat(const std::string& fileName, VariableFile* file) {
  if (std::shared_ptr<Node> orphan = Orphan(fileName); orphan && hidden_.count(fileName)) {
    Describe(*orphan, 0, file);
    return 0;
  }
  // efivarfs looks up no name longer than the limit, unless the directory already holds it.
  const int missing = fileName.size() > kLongestFileName ? ENAMETOOLONG : ENOENT;
  auto variable = ParseVariableFileName(fileName);
  if (!variable) return missing;
  const std::string canonical = Canonical(*variable);
  const Value* value = nullptr;
  const int failure = Fetch(*variable, &value);
  auto kept = nodes_.find(canonical);
  if (failure == ENOENT) {
    if (kept != nodes_.end() && kept->second->Created) {
      Describe(*kept->second, 0, file);
      return 0;
    }
    // A file whose variable is gone is no longer in the directory.
    if (kept != nodes_.end()) Unlinked(kept->second);
    // A file that a write deleted stays, out of the directory, while descriptors hold it.
    if (std::shared_ptr<Node> orphan = Orphan(canonical)) {
      Describe(*orphan, 0, file);
      return 0;
    }
    return missing;
  }
  if (failure) return failure;
  const uint64_t size = kAttributeBytes + value->Data.size();
  if (kept == nodes_.end()) {
    *file = VariableFile{};
    file->Size = size;
    file->Immutable = !MutableByDefault(*variable);
    return 0;
  }
  kept->second->Created = false;
  Describe(*kept->second, size, file);
  DropIfPlain(canonical);
  return 0;
}

int EfivarfsView::Create(const std::string& fileName, mode_t mode, uint64_t* handle) {
  if (fileName.size() > kLongestFileName) return ENAMETOOLONG;
  auto variable = ParseVariableFileName(fileName);
  if (!variable) return EINVAL;
  const Value* value = nullptr;
  const int failure = Fetch(*variable, &value);
  if (failure == 0) return EEXIST;
  if (failure != ENOENT) return failure;
  // A new inode: efivarfs's default flag for the name, the mode the creator asked for.
  auto stale = nodes_.find(Canonical(*variable));
  if (stale != nodes_.end() && stale->second->Created) return EEXIST;
  if (stale != nodes_.end()) Unlinked(stale->second);
  std::shared_ptr<Node> node = NodeOf(*variable);
  node->Created = true;
  node->Mode = mode & 07777;
  *handle = nextHandle_++;
  handles_.emplace(*handle, node);
  return 0;
}

int EfivarfsView::Open(const std::string& fileName, bool forWriting, uint64_t* handle) {
  VariableFile file;
  if (const int failure = Stat(fileName, &file)) return failure;
  if (forWriting && file.Immutable) return EPERM;
  std::shared_ptr<Node> node = file.Linked ? NodeOf(*ParseVariableFileName(fileName)) : Orphan(fileName);
  if (!node) {
    auto variable = ParseVariableFileName(fileName);
    if (!variable) return ENOENT;
    node = Orphan(Canonical(*variable));
  }
  if (!node) return ENOENT;
  *handle = nextHandle_++;
  handles_.emplace(*handle, node);
  return 0;
}

int EfivarfsView::Unlink(const std::string& fileName) {
  // The last descriptor on a file unlinked while open is closed.
  if (hidden_.erase(fileName)) return 0;
  return UnlinkOpen(fileName, "");
}

int EfivarfsView::UnlinkOpen(const std::string& fileName, const std::string& hiddenName) {
  VariableFile file;
  if (const int failure = Stat(fileName, &file)) return failure;
  if (!file.Linked) return ENOENT;
  if (file.Immutable) return EPERM;
  std::shared_ptr<Node> node = NodeOf(*ParseVariableFileName(fileName));
  if (!hiddenName.empty()) hidden_[hiddenName] = node;
  if (node->Created) {
    // Nothing to delete in the partition: the variable was never written.
    Unlinked(node);
    return 0;
  }
  // A write of no data with no attributes deletes a variable that needs no signature; efivarfs
  // takes a variable already gone as deleted and answers every other refusal with EINVAL.
  const EFI_STATUS status = client_.SetVariable(platform::ToName(node->Variable.Name), node->Variable.Guid, 0, {});
  Forget();
  if (status == platform::kNoAnswer || (EFI_ERROR(status) && status != EFI_NOT_FOUND)) {
    if (!hiddenName.empty()) hidden_.erase(hiddenName);
    DropIfPlain(node->FileName);
    return status == platform::kNoAnswer ? EIO : EINVAL;
  }
  Unlinked(node);
  return 0;
}

int EfivarfsView::Change(const std::shared_ptr<Node>& node, const AttributeChange& change) {
  // An immutable inode refuses every change of its attributes.
  if (node->Immutable && (change.Mode || change.Owner || change.Group || change.Times || change.Size)) return EPERM;
  if (change.Mode) node->Mode = *change.Mode & 07777;
  if (change.Owner) node->Owner = change.Owner;
  if (change.Group) node->Group = change.Group;
  // Times and sizes are the variable's own: the partition keeps no times for a file, and only a
  // write changes a value.
  return 0;
}

int EfivarfsView::ChangeAttributes(const std::string& fileName, const AttributeChange& change) {
  VariableFile file;
  if (const int failure = Stat(fileName, &file)) return failure;
  if (!file.Linked) {
    std::shared_ptr<Node> orphan = Orphan(fileName);
    auto variable = ParseVariableFileName(fileName);
    if (!orphan && variable) orphan = Orphan(Canonical(*variable));
    return orphan ? Change(orphan, change) : ENOENT;
  }
  const int failure = Change(NodeOf(*ParseVariableFileName(fileName)), change);
  DropIfPlain(Canonical(*ParseVariableFileName(fileName)));
  return failure;
}

int EfivarfsView::Stat(uint64_t handle, VariableFile* file) {
  std::shared_ptr<Node> node = Held(handle);
  if (!node) return EBADF;
  const Value* value = nullptr;
  const int failure = Fetch(node->Variable, &value);
  if (failure && failure != ENOENT) return failure;
  if (failure == 0 && node->Linked) node->Created = false;
  Describe(*node, failure == 0 ? kAttributeBytes + value->Data.size() : 0, file);
  return 0;
}

int EfivarfsView::Read(uint64_t handle, uint64_t offset, size_t count, std::vector<uint8_t>* bytes) {
  bytes->clear();
  std::shared_ptr<Node> node = Held(handle);
  if (!node) return EBADF;
  const Value* value = nullptr;
  const int failure = Fetch(node->Variable, &value);
  // A file not yet written, or whose variable was deleted, reads as empty.
  if (failure == ENOENT) return 0;
  if (failure) return failure;
  std::vector<uint8_t> content(kAttributeBytes + value->Data.size());
  common::WriteLe32(content.data(), value->Attributes);
  std::copy(value->Data.begin(), value->Data.end(), content.begin() + kAttributeBytes);
  if (offset >= content.size()) return 0;
  const size_t take = std::min<uint64_t>(count, content.size() - offset);
  bytes->assign(content.begin() + static_cast<long>(offset), content.begin() + static_cast<long>(offset + take));
  return 0;
}

long EfivarfsView::Write(uint64_t handle, const uint8_t* bytes, size_t size) {
  std::shared_ptr<Node> node = Held(handle);
  if (!node) return -EBADF;
  if (size < kAttributeBytes) return -EINVAL;
  const uint32_t attributes = common::ReadLe32(bytes);
  if (attributes & ~kWritableAttributes) return -EINVAL;
  const std::u16string name = platform::ToName(node->Variable.Name);
  // The normal world's variable driver refuses what its communication buffer cannot carry,
  // before the partition sees it.
  if (kAccessHeader + (name.size() + 1) * 2 + (size - kAttributeBytes) > ceiling_) return -EINVAL;
  const std::vector<uint8_t> data(bytes + kAttributeBytes, bytes + size);
  const EFI_STATUS status = client_.SetVariable(name, node->Variable.Guid, attributes, data);
  Forget();
  // No answer at all: the partition stopped (its storage lost power), as a dead device would.
  if (status == platform::kNoAnswer) return -EIO;
  // A deletion of a variable that does not exist is an I/O error on efivarfs, not ENOENT.
  if (status == EFI_NOT_FOUND) return -EIO;
  if (EFI_ERROR(status)) return -ErrnoForSetStatus(status);
  // As efivarfs does, ask whether the variable is still there: a write of attributes alone, or a
  // signed write of no data, deletes it, and the file leaves the directory.
  const Value* value = nullptr;
  const int after = Fetch(node->Variable, &value);
  if (after == ENOENT) {
    if (node->Linked) deletedOpen_[node->FileName] = node;
    Unlinked(node);
  } else if (after == 0) {
    node->Created = false;
  }
  return static_cast<long>(size);
}

int EfivarfsView::ChangeAttributes(uint64_t handle, const AttributeChange& change) {
  std::shared_ptr<Node> node = Held(handle);
  if (!node) return EBADF;
  return Change(node, change);
}

int EfivarfsView::GetFlags(uint64_t handle, uint32_t* flags) {
  std::shared_ptr<Node> node = Held(handle);
  if (!node) return EBADF;
  *flags = node->Immutable ? FS_IMMUTABLE_FL : 0;
  return 0;
}

int EfivarfsView::SetFlags(uint64_t handle, uint32_t flags) {
  // The immutable flag is the only one efivarfs keeps.
  if (flags & ~static_cast<uint32_t>(FS_IMMUTABLE_FL)) return EOPNOTSUPP;
  std::shared_ptr<Node> node = Held(handle);
  if (!node) return EBADF;
  node->Immutable = (flags & FS_IMMUTABLE_FL) != 0;
  return 0;
}

void EfivarfsView::Release(uint64_t handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return;
  const std::string fileName = it->second->FileName;
  const bool linked = it->second->Linked;
  handles_.erase(it);
  if (linked) DropIfPlain(fileName);
}

int EfivarfsView::StorageInfo(platform::VarQueryInfo* info) {
  constexpr uint32_t kNonVolatile = 0x07;  // NV|BS|RT
  return EFI_ERROR(client_.QueryVariableInfo(kNonVolatile, info)) ? EIO : 0;
}

}  // namespace spvar
