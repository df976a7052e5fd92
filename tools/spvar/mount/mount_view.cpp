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

EfivarfsView::Node& EfivarfsView::NodeOf(const NameAndGuid& variable) {
  const std::string fileName = Canonical(variable);
  auto it = directory_.find(fileName);
  if (it != directory_.end()) return *nodes_.at(it->second);
  auto node = std::make_unique<Node>();
  node->Inode = nextInode_++;
  node->Variable = variable;
  node->FileName = fileName;
  node->Immutable = !MutableByDefault(variable);
  Node& made = *node;
  directory_.emplace(fileName, made.Inode);
  nodes_.emplace(made.Inode, std::move(node));
  return made;
}

EfivarfsView::Node* EfivarfsView::Find(uint64_t inode) {
  auto it = nodes_.find(inode);
  return it != nodes_.end() ? it->second.get() : nullptr;
}

void EfivarfsView::Unlinked(Node& node) {
  if (!node.Linked) return;
  node.Linked = false;
  node.Created = false;
  auto it = directory_.find(node.FileName);
  if (it != directory_.end() && it->second == node.Inode) directory_.erase(it);
  Settle(node.Inode);
}

void EfivarfsView::Settle(uint64_t inode) {
  Node* node = Find(inode);
  if (node == nullptr || node->References != 0 || node->Opens != 0) return;
  const bool plain = !node->Created && node->Immutable == !MutableByDefault(node->Variable) && node->Mode == 0644 &&
                     !node->Owner && !node->Group;
  if (node->Linked && !plain) return;
  if (node->Linked) directory_.erase(node->FileName);
  nodes_.erase(inode);
}

void EfivarfsView::Describe(const Node& node, uint64_t size, VariableFile* file) {
  *file = {size, node.Immutable, node.Linked, node.Mode, node.Owner, node.Group};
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
  for (const auto& [fileName, inode] : directory_) {
    if (nodes_.at(inode)->Created && std::find(fileNames->begin(), fileNames->end(), fileName) == fileNames->end()) {
      fileNames->push_back(fileName);
    }
  }
  return 0;
}

int EfivarfsView::Resolve(const std::string& fileName, Node** node, uint64_t* size) {
  // efivarfs looks up no name longer than the limit, unless the directory already holds it.
  const int missing = fileName.size() > kLongestFileName ? ENAMETOOLONG : ENOENT;
  auto variable = ParseVariableFileName(fileName);
  if (!variable) return missing;
  const Value* value = nullptr;
  const int failure = Fetch(*variable, &value);
  auto kept = directory_.find(Canonical(*variable));
  Node* known = kept != directory_.end() ? nodes_.at(kept->second).get() : nullptr;
  if (failure == ENOENT) {
    if (known != nullptr && known->Created) {
      *node = known;
      *size = 0;
      return 0;
    }
    // A file whose variable is gone is no longer in the directory.
    if (known != nullptr) Unlinked(*known);
    return missing;
  }
  if (failure) return failure;
  *node = &NodeOf(*variable);
  (*node)->Created = false;
  *size = kAttributeBytes + value->Data.size();
  return 0;
}

int EfivarfsView::Lookup(const std::string& fileName, uint64_t* inode, VariableFile* file) {
  Node* node = nullptr;
  uint64_t size = 0;
  if (const int failure = Resolve(fileName, &node, &size)) return failure;
  ++node->References;
  *inode = node->Inode;
  Describe(*node, size, file);
  return 0;
}

void EfivarfsView::Forget(uint64_t inode, uint64_t references) {
  Node* node = Find(inode);
  if (node == nullptr) return;
  node->References -= std::min(references, node->References);
  Settle(inode);
}

int EfivarfsView::Create(const std::string& fileName, mode_t mode, uint64_t* inode, VariableFile* file) {
  if (fileName.size() > kLongestFileName) return ENAMETOOLONG;
  auto variable = ParseVariableFileName(fileName);
  if (!variable) return EINVAL;
  const Value* value = nullptr;
  const int failure = Fetch(*variable, &value);
  if (failure == 0) return EEXIST;
  if (failure != ENOENT) return failure;
  if (auto stale = directory_.find(Canonical(*variable)); stale != directory_.end()) {
    Node& old = *nodes_.at(stale->second);
    if (old.Created) return EEXIST;
    Unlinked(old);
  }
  // A new inode: efivarfs's default flag for the name, the mode the creator asked for.
  Node& node = NodeOf(*variable);
  node.Created = true;
  node.Mode = mode & 07777;
  ++node.References;
  ++node.Opens;
  *inode = node.Inode;
  Describe(node, 0, file);
  return 0;
}

int EfivarfsView::Unlink(const std::string& fileName) {
  Node* node = nullptr;
  uint64_t size = 0;
  if (const int failure = Resolve(fileName, &node, &size)) return failure;
  if (node->Immutable) {
    Settle(node->Inode);
    return EPERM;
  }
  if (node->Created) {
    // Nothing to delete in the partition: the variable was never written.
    Unlinked(*node);
    return 0;
  }
  // A write of no data with no attributes deletes a variable that needs no signature; efivarfs
  // takes a variable already gone as deleted and answers every other refusal with EINVAL.
  const EFI_STATUS status = client_.SetVariable(platform::ToName(node->Variable.Name), node->Variable.Guid, 0, {});
  Forget();
  if (status == platform::kNoAnswer || (EFI_ERROR(status) && status != EFI_NOT_FOUND)) {
    Settle(node->Inode);
    return status == platform::kNoAnswer ? EIO : EINVAL;
  }
  Unlinked(*node);
  return 0;
}

int EfivarfsView::Open(uint64_t inode, bool forWriting) {
  Node* node = Find(inode);
  if (node == nullptr) return ESTALE;
  if (forWriting && node->Immutable) return EPERM;
  ++node->Opens;
  return 0;
}

void EfivarfsView::Release(uint64_t inode) {
  Node* node = Find(inode);
  if (node == nullptr || node->Opens == 0) return;
  --node->Opens;
  Settle(inode);
}

int EfivarfsView::Stat(uint64_t inode, VariableFile* file) {
  Node* node = Find(inode);
  if (node == nullptr) return ESTALE;
  const Value* value = nullptr;
  const int failure = Fetch(node->Variable, &value);
  if (failure && failure != ENOENT) return failure;
  if (failure == 0 && node->Linked) node->Created = false;
  Describe(*node, failure == 0 ? kAttributeBytes + value->Data.size() : 0, file);
  return 0;
}

int EfivarfsView::Read(uint64_t inode, uint64_t offset, size_t count, std::vector<uint8_t>* bytes) {
  bytes->clear();
  Node* node = Find(inode);
  if (node == nullptr) return ESTALE;
  const Value* value = nullptr;
  const int failure = Fetch(node->Variable, &value);
  // A file not yet written, or whose variable was deleted, reads as empty.
  if (failure == ENOENT) return 0;
  if (failure) return failure;
  std::vector<uint8_t> content(kAttributeBytes);
  common::WriteLe32(content.data(), value->Attributes);
  content.insert(content.end(), value->Data.begin(), value->Data.end());
  if (offset >= content.size()) return 0;
  const size_t take = std::min<uint64_t>(count, content.size() - offset);
  bytes->assign(content.begin() + static_cast<long>(offset), content.begin() + static_cast<long>(offset + take));
  return 0;
}

long EfivarfsView::Write(uint64_t inode, const uint8_t* bytes, size_t size) {
  Node* node = Find(inode);
  if (node == nullptr) return -ESTALE;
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
    Unlinked(*node);
  } else if (after == 0) {
    node->Created = false;
  }
  return static_cast<long>(size);
}

int EfivarfsView::ChangeAttributes(uint64_t inode, const AttributeChange& change) {
  Node* node = Find(inode);
  if (node == nullptr) return ESTALE;
  // An immutable inode refuses every change of its attributes.
  if (node->Immutable && (change.Mode || change.Owner || change.Group || change.Times || change.Size)) return EPERM;
  if (change.Mode) node->Mode = *change.Mode & 07777;
  if (change.Owner) node->Owner = change.Owner;
  if (change.Group) node->Group = change.Group;
  // Times and sizes are the variable's own: the partition keeps no times for a file, and only a
  // write changes a value.
  return 0;
}

int EfivarfsView::GetFlags(uint64_t inode, uint32_t* flags) {
  Node* node = Find(inode);
  if (node == nullptr) return ESTALE;
  *flags = node->Immutable ? FS_IMMUTABLE_FL : 0;
  return 0;
}

int EfivarfsView::SetFlags(uint64_t inode, uint32_t flags) {
  // The immutable flag is the only one efivarfs keeps.
  if (flags & ~static_cast<uint32_t>(FS_IMMUTABLE_FL)) return EOPNOTSUPP;
  Node* node = Find(inode);
  if (node == nullptr) return ESTALE;
  node->Immutable = (flags & FS_IMMUTABLE_FL) != 0;
  return 0;
}

int EfivarfsView::StorageInfo(platform::VarQueryInfo* info) {
  constexpr uint32_t kNonVolatile = 0x07;  // NV|BS|RT
  return EFI_ERROR(client_.QueryVariableInfo(kNonVolatile, info)) ? EIO : 0;
}

}  // namespace spvar
