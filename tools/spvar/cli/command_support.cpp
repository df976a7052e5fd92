#include "command_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ostream>

#include "guids.h"
#include "partition_link.h"
#include "store_geometry_of.h"
#include "store_verdict.h"
#include "text_forms.h"

namespace spvar {

int ExitCodeFor(EFI_STATUS status) {
  if (!EFI_ERROR(status)) return kExitOk;
  const uint64_t code = status & 0xFF;
  return code < 60 ? kStatusBase + static_cast<int>(code) : kStatusBase;
}

void FailWithStatus(EFI_STATUS status, const std::string& what) {
  if (status == platform::kNoAnswer) {
    throw CommandFailure(kExitNoPartition, "the partition gave no answer: " + what);
  }
  throw CommandFailure(ExitCodeFor(status), std::string(common::StatusName(status)) + ": " + what);
}

void FailOnHost(const std::string& what) { throw CommandFailure(kExitHostFailure, what); }

Args ParseArgs(const std::vector<std::string>& words, const std::vector<OptionSpec>& options) {
  Args args;
  bool optionsEnded = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (optionsEnded || word.size() < 2 || word.compare(0, 2, "--") != 0) {
      args.Positional.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    const size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    const OptionSpec* known = nullptr;
    for (const OptionSpec& o : options) {
      if (name == o.Name) known = &o;
    }
    if (known == nullptr) throw UsageError("unknown option " + name);
    if (args.Has(name)) throw UsageError(name + " given twice");
    if (!known->TakesValue) {
      if (equals != std::string::npos) throw UsageError(name + " takes no value");
      args.Flags[name] = true;
    } else if (equals != std::string::npos) {
      args.Values[name] = word.substr(equals + 1);
    } else if (i + 1 < words.size()) {
      args.Values[name] = words[++i];
    } else {
      throw UsageError(name + " needs a value");
    }
  }
  return args;
}

bool CommandWritesStore(const std::string& command) {
  static const char* const kReadOnly[] = {"list", "get", "query", "secureboot", "dump", "esl", "sign", "guids"};
  for (const char* name : kReadOnly) {
    if (command == name) return false;
  }
  return true;
}

StoreFile& Session::Store(bool mayCreate) {
  if (checkOnly_) throw NeedsPartition{};
  if (!store_) {
    StoreOpenOptions open;
    open.Wait = run_.Wait;
    open.MayCreate = mayCreate;
    open.BlankSize = StoreVolumeSize(LinkGeometry(options_));
    store_ = StoreFile::Open(options_.StorePath, open, notes_);
  }
  return *store_;
}

// Judges the store before anything boots over it: a file that is no store is refused (or kept
// and formatted with --format), a read-only store is not asked to change, and whatever the boot
// will do to the store beyond using it is said first.
void Session::PrepareStore() {
  StoreFile& store = Store();
  const std::string& path = store.Path();
  // A store of another geometry is never formatted, not even with --format: it is someone's store.
  const STORE_GEOMETRY geometry = LinkGeometry(options_);
  const std::string mismatch =
      platform::StoreGeometryMismatch(geometry, store.Size(), platform::StoreImageGeometry(store.Contents()));
  if (!mismatch.empty()) throw CommandFailure(kExitNotAStore, path + ": " + mismatch);
  StoreVerdict verdict = JudgeStore(store.Contents(), store.Size(), geometry);
  if (verdict.Kind == StoreKind::NotAStore) {
    if (!run_.Format) {
      throw CommandFailure(kExitNotAStore, path + " is not a store: " + verdict.Why + ". The partition " +
                                               verdict.NextStart + ", so nothing was done; give --format to keep "
                                               "the file in " + path + ".bak and start a new store in its place");
    }
    store.CheckCanFormat(path + ".bak");
    notes_ << "spvar: " << path << " is not a store (" << verdict.Why << "); keeping it in " << path
           << ".bak and formatting " << path << "\n";
    store.ReplaceWithBlankStore(path + ".bak");
    verdict = JudgeStore(store.Contents(), store.Size(), geometry);
  }
  if (!store.Writable()) {
    const std::string readOnly = "the store " + path + " is read-only (mode " + store.ModeText() + ")";
    if (verdict.Kind != StoreKind::Valid) {
      FailOnHost(readOnly + ", and this boot would have to write it: the partition " + verdict.NextStart);
    }
    if (writesStore_) FailOnHost(readOnly + ": this command would change it");
  }
  switch (verdict.Kind) {
    case StoreKind::Blank:
      if (!store.CreatedNow()) notes_ << "spvar: " << path << ": the partition " << verdict.NextStart << " at this boot\n";
      break;
    case StoreKind::HeaderRepair:
      notes_ << "spvar: " << path << ": " << verdict.Why << "; the partition " << verdict.NextStart
             << " at this boot\n";
      break;
    case StoreKind::Restore:
      notes_ << "spvar: " << path << ": the partition " << verdict.NextStart << " at this boot\n";
      break;
    case StoreKind::Valid:
    case StoreKind::NotAStore:
      break;
  }
  options_.StoreContents = store.Contents();
  StoreFile* file = &store;
  options_.StoreBacking = [file](uint64_t offset, const uint8_t* bytes, size_t length) {
    return file->Write(offset, bytes, length);
  };
}

void Session::EnsureBooted() {
  if (checkOnly_) throw NeedsPartition{};
  if (link_) return;
  PrepareStore();
  try {
    link_ = MakeLink(options_);
  } catch (const std::exception& e) {
    FailOnHost(e.what());
  }
  if (auto failure = link_->Boot()) {
    if (link_->PowerLost()) return;  // the caller reports the cut
    std::string what = "the partition did not start: " + *failure;
    if (options_.VolumePath) {
      what += " (is " + *options_.VolumePath + " a partition volume built for x86_64? spvar boots no other)";
    }
    throw CommandFailure(kExitNoPartition, what);
  }
  client_ = std::make_unique<platform::VarClient>(link_->Transport());
  if (!run_.BootTime) {
    // What the platform firmware has done by the time the OS runs.
    SignalPhase("end-of-dxe");
    SignalPhase("ready-to-boot");
    SignalPhase("exit-boot-services");
  }
}

void Session::SignalPhase(const std::string& phase) {
  platform::CommunicateFn send = Transport();
  platform::VarClient& client = Client();
  auto signal = [&](const EFI_GUID& guid, const char* what) {
    // The phase messages carry no body that anyone reads; one byte keeps the message non-empty.
    std::vector<uint8_t> body(1, 0);
    if (!send(guid, body)) {
      if (PowerLost()) throw CommandFailure(kExitPowerCut, "the power was cut");
      throw CommandFailure(kExitNoPartition, std::string("the partition did not complete the ") + what + " message");
    }
  };
  EFI_STATUS status = EFI_SUCCESS;
  if (phase == "end-of-dxe") {
    // What the platform firmware does at the end of DXE: the event group, then ready-to-lock.
    signal(EFI_END_OF_DXE_EVENT_GROUP_GUID, "end-of-DXE");
    signal(EFI_DXE_MM_READY_TO_LOCK_PROTOCOL_GUID, "ready-to-lock");
  } else if (phase == "ready-to-boot") {
    signal(EFI_EVENT_GROUP_READY_TO_BOOT, "ready-to-boot");
    status = client.ReadyToBoot();
  } else {
    signal(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, "exit-boot-services");
    status = client.ExitBootServices();
  }
  if (EFI_ERROR(status)) FailWithStatus(status, "the variable service refused the " + phase + " step");
}

platform::VarClient& Session::Client() {
  EnsureBooted();
  if (!client_) throw CommandFailure(kExitPowerCut, "the power was cut during the boot");
  return *client_;
}

platform::CommunicateFn Session::Transport() {
  EnsureBooted();
  if (!client_) throw CommandFailure(kExitPowerCut, "the power was cut during the boot");
  return link_->Transport();
}

std::optional<LinkStats> Session::Stats() const {
  if (!link_) return std::nullopt;
  return link_->Stats();
}

std::optional<std::string> Session::StoreTrouble() const {
  if (!store_) return std::nullopt;
  if (auto failure = store_->WriteFailure()) {
    return "the store file " + store_->Path() + " could not be written: " + *failure +
           "; the partition was told that write failed";
  }
  if (store_->RefusedWrites() != 0) {
    return "the partition asked to write the read-only store " + store_->Path() + " " +
           std::to_string(store_->RefusedWrites()) + " time(s); nothing was written";
  }
  return std::nullopt;
}

namespace {

// Opens Path for reading and checks it is something a whole-file read can end on.
int OpenForReading(const std::string& path, struct stat* info) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) FailOnHost("cannot open " + path + ": " + DescribeFileError(errno));
  if (fstat(fd, info) != 0) {
    const int error = errno;
    close(fd);
    FailOnHost("cannot read " + path + ": " + DescribeFileError(error));
  }
  if (S_ISDIR(info->st_mode)) {
    close(fd);
    FailOnHost(path + " is a directory, not a file");
  }
  return fd;
}

}  // namespace

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  struct stat info = {};
  const int fd = OpenForReading(path, &info);
  if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > kMaxInputFile) {
    close(fd);
    FailOnHost(path + " holds " + std::to_string(info.st_size) + " bytes; spvar reads at most " +
               std::to_string(kMaxInputFile) + " from a file");
  }
  std::vector<uint8_t> bytes;
  uint8_t piece[65536];
  while (true) {
    const ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      FailOnHost("cannot read " + path + ": " + DescribeFileError(error));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), piece, piece + n);
    if (bytes.size() > kMaxInputFile) {
      close(fd);
      FailOnHost(path + " holds more than " + std::to_string(kMaxInputFile) + " bytes, the most spvar reads");
    }
  }
  close(fd);
  return bytes;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  struct stat info = {};
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) FailOnHost(path + " is a directory, not a file");
  auto writeAll = [&](int fd) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  // Something that is not a regular file (a terminal, a pipe, /dev/null) is written as it is.
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) FailOnHost("cannot open " + path + ": " + DescribeFileError(errno));
    const bool ok = writeAll(fd);
    const int error = errno;
    close(fd);
    if (!ok) FailOnHost("cannot write " + path + ": " + DescribeFileError(error));
    return;
  }
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) FailOnHost("cannot create " + path + ": " + DescribeFileError(errno));
  const mode_t mask = umask(0);
  umask(mask);
  const bool ok = fchmod(fd, 0666 & ~mask) == 0 && writeAll(fd) && fsync(fd) == 0;
  int error = errno;
  close(fd);
  if (ok && rename(temporary.c_str(), path.c_str()) == 0) return;
  if (ok) error = errno;
  unlink(temporary.c_str());
  FailOnHost("cannot write " + path + ": " + DescribeFileError(error) + "; nothing was written");
}

VariableRef ResolveVariable(const std::string& word, const Args& args) {
  if (word.empty()) throw UsageError("the variable name is empty");
  if (auto bad = FirstInvalidUtf8(word)) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(word[*bad]));
    throw UsageError("the name \"" + Printable(word) + "\" is not valid UTF-8: byte " + std::to_string(*bad) + " (" +
                     byte + ") starts no character there; names are stored as UTF-16 and are never altered");
  }
  if (auto guidText = args.Value("--guid")) {
    auto guid = ParseVendor(*guidText);
    if (!guid) {
      throw UsageError("--guid " + Printable(*guidText) +
                       " is neither a GUID in 8-4-4-4-12 form nor a vendor name (see `spvar guids`)");
    }
    if (auto at = GuidLookalike(word)) {
      throw UsageError("the name \"" + Printable(word) + "\" carries something like a GUID (\"" +
                       Printable(word.substr(*at)) + "\"); give the name alone with --guid");
    }
    return {word, *guid};
  }
  if (auto split = SplitNameGuid(word)) {
    if (split->Name.empty()) throw UsageError("the variable name beside the GUID is empty");
    return {split->Name, split->Guid};
  }
  if (GuidLookalike(word)) {
    throw UsageError("\"" + Printable(word) + "\" ends or starts in something like a GUID that is none (a GUID is "
                     "8-4-4-4-12 hex digits); write NAME-GUID, GUID-NAME, or NAME with --guid");
  }
  return {word, DefaultGuidFor(word)};
}

uint32_t AttributesOption(const Args& args, uint32_t fallback) {
  auto text = args.Value("--attrs");
  if (!text) return fallback;
  auto value = ParseAttributes(*text);
  if (!value) throw UsageError("--attrs " + *text + " is not a list of NV, BS, RT, HR, AU, AT, AW or a number");
  return *value;
}

}  // namespace spvar
