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
  // The inode a name leads to (counted as one more reference the kernel holds, until Forget).
  int Lookup(const std::string& fileName, uint64_t* inode, VariableFile* file);
  void Forget(uint64_t inode, uint64_t references);
  // A file for a variable that does not exist yet (listed and empty until it is written), open.
  int Create(const std::string& fileName, mode_t mode, uint64_t* inode, VariableFile* file);
  int Unlink(const std::string& fileName);

  // Opening for writing or truncating an immutable file fails with EPERM. Every descriptor holds
  // its inode until Release, whether or not the file is still in the directory.
  int Open(uint64_t inode, bool forWriting);
  void Release(uint64_t inode);
  int Stat(uint64_t inode, VariableFile* file);
  // The file's bytes from Offset, at most Count of them; none when the variable does not exist.
  int Read(uint64_t inode, uint64_t offset, size_t count, std::vector<uint8_t>* bytes);
  // One SetVariable of the whole write: attributes first, then the data (with the append bit, the
  // data is appended). Returns the bytes taken (Size) or a negative errno. The offset of the
  // write is ignored, as efivarfs ignores it. A write that leaves no variable takes the file out
  // of the directory.
  long Write(uint64_t inode, const uint8_t* bytes, size_t size);
  int ChangeAttributes(uint64_t inode, const AttributeChange& change);
  int GetFlags(uint64_t inode, uint32_t* flags);
  int SetFlags(uint64_t inode, uint32_t flags);

  int StorageInfo(platform::VarQueryInfo* info);

 private:
  // What efivarfs keeps in an inode: the variable, its flags and mode, and whether the directory
  // still holds it. It lives while the directory holds it with anything but the defaults, or
  // while the kernel or a descriptor refers to it.
  struct Node {
    uint64_t Inode = 0;
    NameAndGuid Variable;
    std::string FileName;  // the listing's spelling (lowercase GUID)
    bool Immutable = false;
    bool Created = false;  // created, never written
    bool Linked = true;
    mode_t Mode = 0644;
    std::optional<uid_t> Owner;
    std::optional<gid_t> Group;
    uint64_t References = 0;  // lookups the kernel has not forgotten
    uint64_t Opens = 0;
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
  Node& NodeOf(const NameAndGuid& variable);
  Node* Find(uint64_t inode);
  // The file leaves the directory; the kernel's references and descriptors keep its node.
  void Unlinked(Node& node);
  // Drops a node that nothing refers to and that the directory does not need to remember.
  void Settle(uint64_t inode);
  static void Describe(const Node& node, uint64_t size, VariableFile* file);
  // The value and the node of a name, for a lookup or a deletion.
  int Resolve(const std::string& fileName, Node** node, uint64_t* size);

  platform::VarClient& client_;
  uint64_t ceiling_;
  std::map<std::string, Value> values_;          // by the listing's file name
  std::map<uint64_t, std::unique_ptr<Node>> nodes_;  // every live inode
  std::map<std::string, uint64_t> directory_;    // the directory's files that have a node
  uint64_t nextInode_ = 2;                       // 1 is the directory
};

}  // namespace spvar
