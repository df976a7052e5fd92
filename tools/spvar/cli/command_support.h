// What every spvar command shares: the parsed arguments, the one-boot session the variable
// commands run in, and the failures a command ends with (each a one-line message and an exit code).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "efi_status.h"
#include "partition_link.h"
#include "store_file.h"
#include "platform/var_client.h"

namespace spvar {

// Exit codes. An EFI error status N exits with kStatusBase + N (EFI_NOT_FOUND, 14, exits 78), so
// scripts can tell the status from the code alone.
inline constexpr int kExitOk = 0;
inline constexpr int kExitHostFailure = 1;  // a file could not be read or written, a key not used
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoPartition = 3;  // the partition did not start or gave no answer
inline constexpr int kExitPowerCut = 4;     // --power-cut-after ended the run
inline constexpr int kExitDamagedStore = 5;  // dump found something wrong with the store
inline constexpr int kExitNotAStore = 6;     // the store file is no store; refused without --format
inline constexpr int kStatusBase = 64;
int ExitCodeFor(EFI_STATUS status);

// Thrown by a command to end with a message; main prints "spvar: COMMAND: MESSAGE".
struct CommandFailure : std::runtime_error {
  CommandFailure(int exitCode, const std::string& message) : std::runtime_error(message), ExitCode(exitCode) {}
  int ExitCode;
};
// Malformed arguments: the message is followed by the command's usage.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// "EFI_NOT_FOUND: <what>", with the exit code of the status.
[[noreturn]] void FailWithStatus(EFI_STATUS status, const std::string& what);
[[noreturn]] void FailOnHost(const std::string& what);

struct OptionSpec {
  const char* Name;  // "--guid"
  bool TakesValue;
};

struct Args {
  std::vector<std::string> Positional;
  std::map<std::string, std::string> Values;  // options with a value
  std::map<std::string, bool> Flags;

  bool Has(const std::string& name) const { return Values.count(name) || Flags.count(name); }
  std::optional<std::string> Value(const std::string& name) const {
    auto it = Values.find(name);
    return it == Values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};
// Options may come in any order and before, between or after positional words; "--name=value"
// and "--name value" are both taken; "--" ends the options. Throws UsageError.
Args ParseArgs(const std::vector<std::string>& words, const std::vector<OptionSpec>& options);

// Thrown, in a session that only checks commands, where a command would boot or open the store:
// everything the command checks on its own has passed by then.
struct NeedsPartition {};

// How a run treats its store file and which view of the partition its commands get.
struct RunOptions {
  bool Wait = false;      // wait for another run's lock on the store instead of refusing
  bool Format = false;    // a file that is no store is kept in FILE.bak and formatted
  bool BootTime = false;  // the firmware's view: the commands run before end of DXE
};

// The boot a run performs: made on first use, so commands that need no partition never boot.
// Before it boots, the store file is opened and locked for the rest of the run and judged; a
// file that is no store is refused, and a format or repair the boot will make is announced.
// By default the boot then signals end of DXE, ready to boot and exit boot services, so that
// the commands see the partition as the OS does.
class Session {
 public:
  Session(LinkOptions options, RunOptions run, std::ostream& notes)
      : options_(std::move(options)), run_(run), notes_(notes) {}
  // Whether the commands of this run may change the store (refused on a read-only store before
  // the boot). Set before the first boot; a run that only reads leaves it false.
  void SetWritesStore(bool writes) { writesStore_ = writes; }
  // The firmware's view for this run (a batch that signals phases itself). Before the first boot.
  void UseFirmwareView() { run_.BootTime = true; }
  // A session in which commands only check their arguments: the boot and the store are refused
  // with NeedsPartition, so nothing is done (a batch checks every line first this way).
  void CheckOnly() { checkOnly_ = true; }
  bool FirmwareView() const { return run_.BootTime; }

  // Boots if not yet booted; a failed boot ends the command (kExitNoPartition).
  platform::VarClient& Client();
  platform::CommunicateFn Transport();
  // Sends the messages of a boot phase: "end-of-dxe", "ready-to-boot" or "exit-boot-services".
  void SignalPhase(const std::string& phase);
  // The store file, opened and locked for the rest of the run (dump reads it without a boot, and
  // without creating it).
  StoreFile& Store(bool mayCreate = true);
  bool Booted() const { return link_ != nullptr; }
  bool PowerLost() const { return link_ && link_->PowerLost(); }
  std::optional<LinkStats> Stats() const;
  const LinkOptions& Options() const { return options_; }
  // What went wrong with the store file during the run, in words, if anything did: a write that
  // failed (and so was refused to the partition), or writes refused on a read-only store.
  std::optional<std::string> StoreTrouble() const;

 private:
  void EnsureBooted();
  void PrepareStore();
  LinkOptions options_;
  RunOptions run_;
  std::ostream& notes_;
  bool writesStore_ = false;
  bool checkOnly_ = false;
  std::unique_ptr<StoreFile> store_;
  std::unique_ptr<PartitionLink> link_;
  std::unique_ptr<platform::VarClient> client_;
};

// False for the commands that never change the store (list, get, query, secureboot, dump, and
// the host-only esl and sign); every other command counts as one that writes.
bool CommandWritesStore(const std::string& command);

// Reads a whole file; FailOnHost, with the reason, when it cannot: missing, unreadable, a
// directory, or larger than kMaxInputFile. Writes a file whole (a temporary file renamed into
// place) or not at all; FailOnHost, with the reason, when it cannot.
inline constexpr uint64_t kMaxInputFile = 16 * 1024 * 1024;
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// A variable named on the command line: NAME (with --guid or the name's default GUID) or
// NAME-GUID. Throws UsageError on a malformed GUID.
struct VariableRef {
  std::string Name;
  EFI_GUID Guid;
};
VariableRef ResolveVariable(const std::string& word, const Args& args);
uint32_t AttributesOption(const Args& args, uint32_t fallback);

}  // namespace spvar
