// The partition's variables as the files of Linux's efivarfs: one file per variable, named
// Name-GUID, holding the 4 attribute bytes (little endian) and then the data. Each operation is
// answered with the variable MM protocol at the moment it is asked, so the files always show
// what the partition holds; failures are errno values, as the kernel gives them for efivarfs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "efi_status.h"
#include "platform/var_client.h"
#include "text_forms.h"

namespace spvar {

// The errno a refused SetVariable becomes on efivarfs.
int ErrnoForSetStatus(EFI_STATUS status);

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
  uint64_t Size = 0;  // 4 + the data; 0 for a file created but not yet written
  bool Immutable = false;
};

class EfivarfsView {
 public:
  // PayloadCeiling: the largest request the partition takes (GetPayloadSize); a write that would
  // not fit is refused before it is sent.
  EfivarfsView(platform::VarClient& client, uint64_t payloadCeiling) : client_(client), ceiling_(payloadCeiling) {}

  // Every file: the variables in enumeration order, then the files created but not written.
  int List(std::vector<std::string>* fileNames);
  int Stat(const std::string& fileName, VariableFile* file);
  // The file's bytes from Offset, at most Count of them.
  int Read(const std::string& fileName, uint64_t offset, size_t count, std::vector<uint8_t>* bytes);
  // One SetVariable of the whole write: attributes first, then the data (with the append bit, the
  // data is appended). Returns the bytes taken (Size) or a negative errno. The offset of the
  // write is ignored, as efivarfs ignores it.
  long Write(const std::string& fileName, const uint8_t* bytes, size_t size);
  // A file for a variable that does not exist yet; it exists in the partition once written.
  int Create(const std::string& fileName);
  int Unlink(const std::string& fileName);
  // Opening for writing, truncating and deleting an immutable file fail with EPERM.
  int CheckMutable(const std::string& fileName);
  int GetFlags(const std::string& fileName, uint32_t* flags);
  int SetFlags(const std::string& fileName, uint32_t flags);
  int StorageInfo(platform::VarQueryInfo* info);

 private:
  // The variable's value; 0, ENOENT, or EIO for any other failure of GetVariable.
  int Fetch(const NameAndGuid& variable, uint32_t* attributes, std::vector<uint8_t>* data);
  bool Immutable(const std::string& fileName, const NameAndGuid& variable) const;

  platform::VarClient& client_;
  uint64_t ceiling_;
  std::set<std::string> created_;  // created, never written
  // Immutable flags changed with FS_IOC_SETFLAGS, kept while the file exists.
  std::map<std::string, bool> flags_;
};

}  // namespace spvar
