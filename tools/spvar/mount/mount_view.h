// The partition's variables as the files of Linux's efivarfs: one file per variable, named
// Name-GUID, holding the 4 attribute bytes (little endian) and then the data. Every answer comes
// from the variable MM protocol: a variable's value is fetched once (one GetVariable) and kept
// only until the next write through the mount or the next listing of the directory, so a file
// never shows a value that a write has replaced. Failures are errno values, as the kernel gives
// them for efivarfs. As on efivarfs, a descriptor holds the file it opened (its inode): the file
// may leave the directory (unlink, or a write that deletes the variable) while the descriptor
// still reads, writes, stats and changes the flags of it, until it is closed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi_status.h"
#include "platform/var_client.h"
#include "text_forms.h"

namespace spvar {

// The errno a refused SetVariable becomes on efivarfs.
int ErrnoForSetStatus(EFI_STATUS status);

// The longest file name the directory takes, as efivarfs's lookups and statfs give it.
inline constexpr size_t kLongestFileName = 255;

// The file name of a variable, with the GUID in lowercase.
std::string VariableFileName(const std::u16string& name, const EFI_GUID& guid);
// Name and GUID of a file name: at least one character, '-', then a GUID in 8-4-4-4-12 form
// (any case); nullopt for every other name, which efivarfs refuses to create.
std::optional<NameAndGuid> ParseVariableFileName(const std::string& fileName);

// Variables that efivarfs leaves deletable: the boot manager's (Boot####, BootOrder, ...) and
// the console and language choices, all under the global variable GUID. Every other file carries
// the immutable flag until a tool clears it (chattr -i, or FS_IOC_SETFLAGS as libefivar does).
bool MutableByDefault(const NameAndGuid& variable);

struct VariableFile {
  uint64_t Size = 0;  // 4 + the data; 0 for a file created but not yet written, or whose variable is gone
  bool Immutable = false;
  bool Linked = true;  // in the directory; false for a file that only open descriptors still hold
  mode_t Mode = 0644;
  std::optional<uid_t> Owner;  // set by chown; otherwise the mount's
  std::optional<gid_t> Group;
};

// What a change of a file's attributes asks (chmod, chown, utimes, truncate).
struct AttributeChange {
  std::optional<mode_t> Mode;
  std::optional<uid_t> Owner;
  std::optional<gid_t> Group;
  bool Times = false;
  bool Size = false;
};

class EfivarfsView {
 public:
  // PayloadCeiling: the largest request the partition takes (GetPayloadSize); a write that would
  // not fit is refused before it is sent.
  EfivarfsView(platform::VarClient& client, uint64_t payloadCeiling) : client_(client), ceiling_(payloadCeiling) {}

  // The directory: every file, the variables in enumeration order, then the files created but
  // not written. A listing fetches every value afresh.
  int List(std::vector<std::string>* fileNames);
  // A file by name, as a lookup sees it.
  int Stat(const std::string& fileName, VariableFile* file);
  // A file for a variable that does not exist yet (listed and empty until it is written), open.
  int Create(const std::string& fileName, mode_t mode, uint64_t* handle);
  // Opening for writing or truncating an immutable file fails with EPERM.
  int Open(const std::string& fileName, bool forWriting, uint64_t* handle);
  int Unlink(const std::string& fileName);
  // The deletion of a file that descriptors still hold: the file leaves the directory and its node
  // is reached under HiddenName until the last descriptor is closed (when HiddenName is unlinked).
  int UnlinkOpen(const std::string& fileName, const std::string& hiddenName);
  int ChangeAttributes(const std::string& fileName, const AttributeChange& change);

  // The file a descriptor holds, whether or not it is still in the directory.
  int Stat(uint64_t handle, VariableFile* file);
  // The file's bytes from Offset, at most Count of them; none when the variable does not exist.
  int Read(uint64_t handle, uint64_t offset, size_t count, std::vector<uint8_t>* bytes);
  // One SetVariable of the whole write: attributes first, then the data (with the append bit, the
  // data is appended). Returns the bytes taken (Size) or a negative errno. The offset of the
  // write is ignored, as efivarfs ignores it. A write that leaves no variable takes the file out
  // of the directory.
  long Write(uint64_t handle, const uint8_t* bytes, size_t size);
  int ChangeAttributes(uint64_t handle, const AttributeChange& change);
  int GetFlags(uint64_t handle, uint32_t* flags);
  int SetFlags(uint64_t handle, uint32_t flags);
  void Release(uint64_t handle);

  int StorageInfo(platform::VarQueryInfo* info);

 private:
  // What efivarfs keeps in an inode: the variable, its flags and mode, and whether the directory
  // still holds it. Shared by the directory and by every descriptor opened on it.
  struct Node {
    NameAndGuid Variable;
    std::string FileName;  // the listing's spelling (lowercase GUID)
    bool Immutable = false;
    bool Created = false;  // created, never written
    bool Linked = true;
    mode_t Mode = 0644;
    std::optional<uid_t> Owner;
    std::optional<gid_t> Group;
  };
  struct Value {
    int Failure = 0;  // 0, or ENOENT when there is no such variable
    uint32_t Attributes = 0;
    std::vector<uint8_t> Data;
  };

  // The variable's value, fetched with one GetVariable unless it was fetched since the last
  // change; 0, ENOENT, or EIO for any other failure of GetVariable (not kept).
  int Fetch(const NameAndGuid& variable, const Value** value);
  // Every SetVariable may change any variable (a PK write changes SetupMode): values are
  // fetched again after it.
  void Forget() { values_.clear(); }
  // The node of a file in the directory, made with efivarfs's defaults when none is kept.
  std::shared_ptr<Node> NodeOf(const NameAndGuid& variable);
  // The file leaves the directory; descriptors on it keep its node.
  void Unlinked(const std::shared_ptr<Node>& node);
  // A node that no descriptor holds and that differs in nothing from the defaults is dropped.
  void DropIfPlain(const std::string& fileName);
  static void Describe(const Node& node, uint64_t size, VariableFile* file);
  int Change(const std::shared_ptr<Node>& node, const AttributeChange& change);
  std::shared_ptr<Node> Held(uint64_t handle) const;

  platform::VarClient& client_;
  uint64_t ceiling_;
  std::map<std::string, Value> values_;                 // by the listing's file name
  std::map<std::string, std::shared_ptr<Node>> nodes_;  // the directory's files that differ from the defaults or are open
  std::map<uint64_t, std::shared_ptr<Node>> handles_;   // open descriptors
  // Files deleted while open, under the names the descriptors now reach them by: the hidden name
  // of an unlinked file, and the old name of a file that a write deleted (kept while held).
  std::map<std::string, std::shared_ptr<Node>> hidden_;
  std::map<std::string, std::weak_ptr<Node>> deletedOpen_;
  // The node a name reaches that the directory no longer holds; null for none.
  std::shared_ptr<Node> Orphan(const std::string& fileName);
  uint64_t nextHandle_ = 1;
};

}  // namespace spvar
