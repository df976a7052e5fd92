#include "torture.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <random>

#include "booted_partition.h"
#include "communicate.h"
#include "guids.h"
#include "power_cut.h"
#include "store_decoder.h"
#include "workload.h"

namespace crash {

namespace {

// The reply of the refused write in the recovery from a cut: the three kinds in turn.
int64_t RecoveryReply(uint64_t Then) {
  constexpr int64_t kReplies[] = {-3, -1, -5};
  return kReplies[Then % 3];
}

// The header bytes a DamagedCut point damages: the volume header's checksum, a byte of the store
// header's GUID and its formatted mark.
struct HeaderDamage {
  const char* What;
  size_t Offset;
  uint8_t Mask;
};
constexpr HeaderDamage kDamagedHeaders[] = {
    {"the volume header's checksum", 0x32, 0x04},
    {"the store header's GUID", 0x4B, 0x80},
    {"the store header's format byte", 0x5C, 0x01},
};
constexpr int64_t kDamagedHeaderCount = static_cast<int64_t>(std::size(kDamagedHeaders));

}  // namespace

std::string DescribePoint(const FaultPoint& Point) {
  std::string text;
  switch (Point.How) {
    case FaultPoint::Lost: text = "power cut at write " + std::to_string(Point.Nth) + ", the write lost"; break;
    case FaultPoint::Torn:
      text = "power cut at write " + std::to_string(Point.Nth) + ", torn after " + std::to_string(Point.Value) + " bytes";
      break;
    case FaultPoint::Refused:
      text = Point.Run == 1 ? "request " + std::to_string(Point.Nth)
                            : "requests " + std::to_string(Point.Nth) + " to " + std::to_string(Point.Nth + Point.Run - 1);
      text += " refused with " + std::to_string(Point.Value);
      break;
    case FaultPoint::BootCut:
      text = "power cut at write " + std::to_string(Point.Nth) + " of the start after the operation";
      break;
    case FaultPoint::Landed:
      text = "write " + std::to_string(Point.Nth) + " lands and is answered " + std::to_string(Point.Value);
      break;
    case FaultPoint::StartReads:
      text = "the first " + std::to_string(Point.Run) + " reads of the start after the operation refused with " +
             std::to_string(Point.Value);
      break;
    case FaultPoint::DamagedCut:
      text = "power cut at write " + std::to_string(Point.Nth) + ", then " +
             (Point.Value >= 0 && Point.Value < kDamagedHeaderCount ? kDamagedHeaders[Point.Value].What : "a header") +
             " damaged and the first " + std::to_string(Point.Run) + " writes of the next start refused";
      break;
  }
  if (Point.Then != 0) {
    text += Point.How == FaultPoint::Refused
                ? ", then a power cut at write " + std::to_string(Point.Then) + " of the next start"
                : ", then write " + std::to_string(Point.Then) + " of the recovery refused with " +
                      std::to_string(RecoveryReply(Point.Then));
  }
  return text;
}

std::string PointText(uint64_t Operation, const FaultPoint& Point) {
  std::string text = std::to_string(Operation) + ":";
  switch (Point.How) {
    case FaultPoint::Lost: text += "lost:" + std::to_string(Point.Nth); break;
    case FaultPoint::Torn: text += "torn:" + std::to_string(Point.Nth) + ":" + std::to_string(Point.Value); break;
    case FaultPoint::Refused:
      text += "refused:" + std::to_string(Point.Nth) + ":" + std::to_string(Point.Value);
      if (Point.Run != 1) text += ":" + std::to_string(Point.Run);
      break;
    case FaultPoint::BootCut: text += "boot:" + std::to_string(Point.Nth); break;
    case FaultPoint::Landed: text += "landed:" + std::to_string(Point.Nth) + ":" + std::to_string(Point.Value); break;
    case FaultPoint::StartReads: text += "startreads:" + std::to_string(Point.Run) + ":" + std::to_string(Point.Value); break;
    case FaultPoint::DamagedCut:
      text += "damaged:" + std::to_string(Point.Nth) + ":" + std::to_string(Point.Value) + ":" + std::to_string(Point.Run);
      break;
  }
  if (Point.Then != 0) text += (Point.How == FaultPoint::Refused ? "+cut:" : "+refused:") + std::to_string(Point.Then);
  return text;
}

bool ParsePoint(const std::string& Text, uint64_t* Operation, FaultPoint* Point) {
  auto split = [](const std::string& text, char at) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t found; (found = text.find(at, start)) != std::string::npos; start = found + 1) {
      fields.push_back(text.substr(start, found - start));
    }
    fields.push_back(text.substr(start));
    return fields;
  };
  auto number = [](const std::string& s, int64_t* value) {
    if (s.empty() || s.size() > 18) return false;
    size_t used = 0;
    try {
      *value = std::stoll(s, &used);
    } catch (...) {
      return false;
    }
    return used == s.size();
  };
  const std::vector<std::string> parts = split(Text, '+');
  if (parts.size() > 2) return false;
  const std::vector<std::string> fields = split(parts[0], ':');
  int64_t op = 0, nth = 0, value = 0, run = 1, then = 0;
  if (fields.size() < 3 || !number(fields[0], &op) || op < 0 || !number(fields[2], &nth) || nth < 1) return false;
  FaultPoint point;
  if (fields[1] == "lost" && fields.size() == 3) {
    point.How = FaultPoint::Lost;
  } else if (fields[1] == "torn" && fields.size() == 4 && number(fields[3], &value) && value > 0) {
    point.How = FaultPoint::Torn;
  } else if (fields[1] == "refused" && (fields.size() == 4 || fields.size() == 5) && number(fields[3], &value) &&
             (fields.size() == 4 || (number(fields[4], &run) && run >= 1))) {
    point.How = FaultPoint::Refused;
  } else if (fields[1] == "boot" && fields.size() == 3) {
    point.How = FaultPoint::BootCut;
  } else if (fields[1] == "landed" && fields.size() == 4 && number(fields[3], &value)) {
    point.How = FaultPoint::Landed;
  } else if (fields[1] == "startreads" && fields.size() == 4 && number(fields[3], &value)) {
    point.How = FaultPoint::StartReads;
    run = nth;
    nth = 1;
  } else if (fields[1] == "damaged" && fields.size() == 5 && number(fields[3], &value) && value >= 0 &&
             value < kDamagedHeaderCount && number(fields[4], &run) && run >= 1) {
    point.How = FaultPoint::DamagedCut;
  } else {
    return false;
  }
  point.Nth = static_cast<uint64_t>(nth);
  if (parts.size() == 2) {
    const std::vector<std::string> second = split(parts[1], ':');
    const char* kind = point.How == FaultPoint::Refused ? "cut" : "refused";
    if (point.How >= FaultPoint::BootCut || second.size() != 2 || second[0] != kind || !number(second[1], &then) ||
        then < 1) {
      return false;
    }
  }
  point.Value = value;
  point.Run = static_cast<uint64_t>(run);
  point.Then = static_cast<uint64_t>(then);
  *Operation = static_cast<uint64_t>(op);
  *Point = point;
  return true;
}

namespace {

using platform::VarClient;

constexpr uint32_t kProbeAttributes = kNv | kBs | kRt;

// Every variable the normal world can see, keyed by name and GUID.
using View = std::map<std::string, VarValue>;

std::string Utf8(const std::u16string& name) {
  std::string text;
  for (char16_t c : name) {
    if (c != 0) text += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return text;
}

std::string KeyOf(const std::u16string& name, const EFI_GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X", guid.Data1, guid.Data2, guid.Data3);
  return Utf8(name) + "/" + text;
}

std::string Show(const std::optional<VarValue>& value) {
  if (!value) return "absent";
  return "attributes " + std::to_string(value->Attributes) + ", " + std::to_string(value->Data.size()) + " bytes";
}

std::optional<VarValue> Lookup(const View& view, const std::string& key) {
  const auto found = view.find(key);
  if (found == view.end()) return std::nullopt;
  return found->second;
}

void SaveImage(const char* Path, const std::vector<uint8_t>& Bytes) {
  if (std::FILE* f = std::fopen(Path, "wb")) {
    std::fwrite(Bytes.data(), 1, Bytes.size(), f);
    std::fclose(f);
  }
}

class Harness {
 public:
  Harness(const std::vector<uint8_t>& Volume, const TortureOptions& Options)
      : partition_(Volume), options_(Options), workload_(Options.Seed) {}

  TortureReport Run();

 private:
  // What one operation's sweep starts from and must end in.
  struct Step {
    uint64_t Index;
    Operation Op;
    Model Before;
    Model After;
    std::vector<uint8_t> StoreBefore;  // as the unfaulted run found it, before its prelude
    std::vector<uint8_t> Prepared;     // after the prelude
    std::vector<uint8_t> StoreAfter;   // after the unfaulted run and the start that follows it
    View OldView, NewView;             // what a fresh boot shows before and after the operation
    EFI_STATUS Status = EFI_SUCCESS;   // the unfaulted run's outcome
    std::vector<uint8_t> StoreAfterOp;  // right after the unfaulted run, before the next start
    uint64_t BootWrites = 0;           // writes of that start (what the journal asked for)
  };

  bool Boot() { return partition_.Boot() == std::optional<int64_t>(0); }
  VarClient& Vars() { return partition_.variables(); }
  EFI_STATUS Execute(const Operation& Op);
  std::string Prelude(const Model& Now);
  std::string Prepare(const Step& S);
  std::string ReadView(View* Out);
  std::string CompareLive(const Model& Expected);
  std::string CheckStore(const std::vector<uint8_t>& Store);
  std::string CheckRecovered(const Step& S, View* Recovered);
  std::string RebootWritesOnlyWhatIsAsked(const std::vector<uint8_t>& Before);
  std::string ProbeWrite(uint8_t Value);
  std::string CheckViewAgainst(const View& Seen, const View& Expected, bool WithProbe);
  std::string OldOrNew(const Step& S, const View& Seen, bool WithProbe);

  std::string TryCut(const Step& S, const FaultPoint& Point);
  std::string TryCutDuringRecovery(const Step& S, const FaultPoint& Point, const std::vector<uint8_t>& Cut);
  std::string CheckFaultedRecovery(const Step& S);
  std::string TryRefusal(const Step& S, const FaultPoint& Point);
  std::string CheckRefusalReboot(const Step& S, const FaultPoint& Point, bool Succeeded, bool BindingLeft,
                                 const View& Faulted, bool ProbeTaken);
  std::string TryBootCut(const Step& S, const FaultPoint& Point);
  std::string TryStartReads(const Step& S, const FaultPoint& Point);
  std::string TryDamagedCut(const Step& S, const FaultPoint& Point);
  void Try(const Step& S, const FaultPoint& Point);

  std::string RunUnfaulted(Step* S, std::vector<platform::RpmbService::LoggedWrite>* Writes, uint64_t* Requests);
  void Fail(const Step& S, std::optional<FaultPoint> Point, std::string What) {
    report_.Failures.push_back({S.Index, Describe(S.Op), Point, std::move(What)});
  }

  platform::BootedPartition partition_;
  TortureOptions options_;
  Workload workload_;
  TortureReport report_;
  // Writes of the start that followed the last point tried, for the second faults inside it,
  // and the store that start began from. Many points leave the same store behind (the reply
  // kinds, runs that end alike); the start from one store is faulted once per operation.
  uint64_t followingWrites_ = 0;
  std::vector<uint8_t> followingStore_;
  std::set<std::vector<uint8_t>> startsFaulted_;
};

// The journal asks a start for work: a write in progress, a damaged or full journal, bytes after
// its last entry that are not erased, or too little room left for another entry.
bool JournalAsksForWork(const std::vector<uint8_t>& Store) {
  const spvar::StoreDump dump = spvar::DecodeStore(Store);
  const spvar::WorkSpaceDump& w = dump.WorkSpace;
  if (std::string(w.Status) != "valid") return true;
  if (std::string(w.Journal) != "idle") return true;
  constexpr uint64_t kMinJournalTail = 79;
  // The work space is the second region of the volume, of the geometry the store has.
  return w.FreeNotErased != 0 || 2 * dump.RegionSize - w.FreeOffset <= kMinJournalTail;
}

EFI_STATUS Harness::Execute(const Operation& Op) {
  switch (Op.Kind) {
    case OpKind::Set:
    case OpKind::Append:
    case OpKind::Delete:
    case OpKind::ForgedWrite: return Vars().SetVariable(Op.Name + u'\0', kVendor, Op.Attributes, Op.Data);
    case OpKind::DbAppend:
      return Vars().SetVariable(Op.Name + u'\0', EFI_IMAGE_SECURITY_DATABASE_GUID, Op.Attributes, Op.Data);
    case OpKind::EndOfDxe: {
      const platform::CommunicateReply reply =
          platform::Communicate(platform::ChannelOf(partition_.emulator()), EFI_END_OF_DXE_EVENT_GROUP_GUID, {0});
      return reply.Response == std::optional<int64_t>(0) ? EFI_SUCCESS : platform::kNoAnswer;
    }
    case OpKind::ReadyToBoot: return Vars().ReadyToBoot();
    case OpKind::ExitBootServices: return Vars().ExitBootServices();
    case OpKind::Reboot:
      // The store's power is on already: a cut armed for the boot stays armed.
      return partition_.emulator().Boot() == std::optional<int64_t>(0) ? EFI_SUCCESS : platform::kNoAnswer;
  }
  return platform::kNoAnswer;
}

// Brings a freshly booted partition to the in-memory state the model describes: its volatile
// variables, then the phases it has passed.
std::string Harness::Prelude(const Model& Now) {
  for (const auto& [name, value] : Now.Variables) {
    if ((value.Attributes & kNv) != 0) continue;
    if (EFI_STATUS s = Vars().SetVariable(name + u'\0', kVendor, value.Attributes, value.Data); s != EFI_SUCCESS) {
      return "the prelude could not set " + Utf8(name) + ": status " + std::to_string(s);
    }
  }
  if (Now.Now >= Phase::EndOfDxe && Execute(PhaseOp(OpKind::EndOfDxe)) != EFI_SUCCESS) return "the prelude's end of DXE failed";
  if (Now.Now >= Phase::ReadyToBoot && Vars().ReadyToBoot() != EFI_SUCCESS) return "the prelude's ready to boot failed";
  if (Now.Now == Phase::Runtime && Vars().ExitBootServices() != EFI_SUCCESS) return "the prelude's exit boot services failed";
  return "";
}

std::string Harness::Prepare(const Step& S) {
  partition_.store().SetContents(0, S.StoreBefore);
  if (!Boot()) return "the partition does not boot over the store before the operation";
  if (std::string why = Prelude(S.Before); !why.empty()) return why;
  if (partition_.store().Contents() != S.Prepared) return "the prelude wrote differently from the unfaulted run";
  return "";
}

std::string Harness::ReadView(View* Out) {
  Out->clear();
  std::vector<platform::VarName> names;
  if (EFI_STATUS s = platform::ListVariables(Vars(), &names); s != EFI_SUCCESS) {
    return "enumeration failed with status " + std::to_string(s);
  }
  for (const platform::VarName& n : names) {
    uint32_t attributes = 0;
    Bytes data;
    if (EFI_STATUS s = Vars().GetVariable(n.Name, n.Guid, &attributes, &data); s != EFI_SUCCESS) {
      return "enumerated " + KeyOf(n.Name, n.Guid) + " cannot be read: status " + std::to_string(s);
    }
    if (!Out->emplace(KeyOf(n.Name, n.Guid), VarValue{attributes, data}).second) {
      return "enumeration gives " + KeyOf(n.Name, n.Guid) + " twice";
    }
  }
  return "";
}

// The live partition shows exactly the model's visible variables under the harness's GUID.
std::string Harness::CompareLive(const Model& Expected) {
  View seen;
  if (std::string why = ReadView(&seen); !why.empty()) return why;
  View expected;
  for (const auto& [name, value] : Expected.Variables) {
    if (Expected.Visible(value.Attributes)) expected[KeyOf(name + u'\0', kVendor)] = value;
  }
  const std::string suffix = KeyOf(u"", kVendor);
  std::erase_if(seen, [&](const auto& entry) { return !entry.first.ends_with(suffix) || entry.first == suffix; });
  for (const auto& [key, value] : expected) {
    if (Lookup(seen, key) != value) return key + " is " + Show(Lookup(seen, key)) + ", the model says " + Show(value);
  }
  for (const auto& [key, value] : seen) {
    if (!expected.contains(key)) return key + " is there (" + Show(value) + "), the model has no such variable";
  }
  // Each one also through a direct read, as GetVariable finds it without enumeration.
  for (const auto& [name, value] : Expected.Variables) {
    uint32_t attributes = 0;
    Bytes data;
    const EFI_STATUS s = Vars().GetVariable(name + u'\0', kVendor, &attributes, &data);
    const EFI_STATUS want = Expected.Visible(value.Attributes) ? EFI_SUCCESS : EFI_NOT_FOUND;
    if (s != want) return "reading " + Utf8(name) + " gives status " + std::to_string(s);
  }
  return "";
}

// The store and the journal decode as a healthy image: nothing that recovery should have removed.
std::string Harness::CheckStore(const std::vector<uint8_t>& Store) {
  const spvar::StoreDump dump = spvar::DecodeStore(Store);
  if (!dump.Problems.empty()) {
    const spvar::Problem& p = dump.Problems.front();
    return "the store decodes with " + std::to_string(dump.Problems.size()) + " problem(s), first at offset " +
           std::to_string(p.Offset) + ": " + p.What;
  }
  if (!dump.Volume.Valid) return "the volume header is not valid";
  if (std::string(dump.Store.Status) != "valid") return std::string("the variable store is ") + dump.Store.Status;
  if (std::string(dump.WorkSpace.Status) != "valid") return std::string("the work space is ") + dump.WorkSpace.Status;
  const std::string journal = dump.WorkSpace.Journal;
  if (journal != "idle" && journal != "full") return "the journal is left " + journal;
  return "";
}

std::string Harness::CheckViewAgainst(const View& Seen, const View& Expected, bool WithProbe) {
  View expected = Expected;
  if (WithProbe) expected.erase(KeyOf(u"Probe", kVendor));
  View seen = Seen;
  if (WithProbe) seen.erase(KeyOf(u"Probe", kVendor));
  for (const auto& [key, value] : expected) {
    if (Lookup(seen, key) != value) return key + " is " + Show(Lookup(seen, key)) + ", expected " + Show(value);
  }
  for (const auto& [key, value] : seen) {
    if (!expected.contains(key)) return key + " appeared (" + Show(value) + ")";
  }
  return "";
}

// Every variable holds its old or its new value.
std::string Harness::OldOrNew(const Step& S, const View& Seen, bool WithProbe) {
  std::map<std::string, int> keys;
  for (const View* v : {&S.OldView, &S.NewView, &Seen}) {
    for (const auto& entry : *v) keys[entry.first] = 0;
  }
  if (WithProbe) keys.erase(KeyOf(u"Probe", kVendor));
  for (const auto& [key, unused] : keys) {
    const std::optional<VarValue> now = Lookup(Seen, key);
    if (now != Lookup(S.OldView, key) && now != Lookup(S.NewView, key)) {
      return key + " is " + Show(now) + ": neither its old value (" + Show(Lookup(S.OldView, key)) +
             ") nor its new one (" + Show(Lookup(S.NewView, key)) + ")";
    }
  }
  return "";
}

std::string Harness::ProbeWrite(uint8_t Value) {
  const Bytes data(3, Value);
  if (EFI_STATUS s = Vars().SetVariable(platform::ToName("Probe"), kVendor, kProbeAttributes, data); s != EFI_SUCCESS) {
    return "a further write fails with status " + std::to_string(s);
  }
  uint32_t attributes = 0;
  Bytes read;
  if (Vars().GetVariable(platform::ToName("Probe"), kVendor, &attributes, &read) != EFI_SUCCESS || read != data) {
    return "a further write does not read back";
  }
  return "";
}

// After the power came back: the store decodes clean, every variable is its old or its new value,
// a second reboot changes nothing, and the store takes a further write.
// Boots again over a store that a start has just left. That start's own work may have asked for
// more (a reclaim that fills the journal makes the next start compact it): a start writes only
// when the journal or the store asks for it, and the one after such a start writes nothing.
std::string Harness::RebootWritesOnlyWhatIsAsked(const std::vector<uint8_t>& Before) {
  std::vector<uint8_t> before = Before;
  for (int boot = 2; boot <= 3; ++boot) {
    if (!Boot()) return "the partition does not boot again";
    const std::vector<uint8_t> now = partition_.store().Contents();
    if (now == before) return "";
    const size_t at = static_cast<size_t>(std::mismatch(before.begin(), before.end(), now.begin()).first - before.begin());
    if (boot == 3 || !JournalAsksForWork(before)) {
      return "reboot " + std::to_string(boot) + " changed the store at offset " + std::to_string(at) +
             " though neither the journal nor the store asked for it";
    }
    if (std::string why = CheckStore(now); !why.empty()) return "after reboot " + std::to_string(boot) + " " + why;
    before = now;
  }
  return "";
}

std::string Harness::CheckRecovered(const Step& S, View* Recovered) {
  if (!Boot()) return "the partition does not boot after the cut";
  const std::vector<uint8_t> first = partition_.store().Contents();
  if (options_.Replay) SaveImage("torture-recovered.bin", first);
  if (std::string why = CheckStore(first); !why.empty()) return "after recovery " + why;
  if (std::string why = ReadView(Recovered); !why.empty()) return "after recovery " + why;
  if (std::string why = OldOrNew(S, *Recovered, false); !why.empty()) return "after recovery " + why;
  if (std::string why = RebootWritesOnlyWhatIsAsked(first); !why.empty()) return why;
  View again;
  if (std::string why = ReadView(&again); !why.empty()) return "after the second reboot " + why;
  if (std::string why = CheckViewAgainst(again, *Recovered, false); !why.empty()) return "the second reboot: " + why;
  return ProbeWrite(static_cast<uint8_t>(S.Index));
}

std::string Harness::TryCut(const Step& S, const FaultPoint& Point) {
  if (std::string why = Prepare(S); !why.empty()) return why;
  platform::ArmCut(partition_.store(), {Point.Nth, Point.How == FaultPoint::Torn ? static_cast<size_t>(Point.Value) : 0});
  const EFI_STATUS status = Execute(S.Op);
  if (options_.Replay) {
    // A replayed point leaves the store images behind for the offline decoder (spvar dump).
    SaveImage("torture-before.bin", S.Prepared);
    SaveImage("torture-cut.bin", partition_.store().Contents());
  }
  if (status == EFI_SUCCESS) return "the operation reports success though the power went";
  if (partition_.Alive()) return "the partition goes on running without power";
  if (options_.TamperAfterCut) {
    std::vector<uint8_t> store = partition_.store().Contents();
    options_.TamperAfterCut(store);
    partition_.store().SetContents(0, store);
  }
  const std::vector<uint8_t> cut = partition_.store().Contents();
  if (Point.Then != 0) {
    // Armed while the power is off: it fires in the start that recovers from the cut.
    partition_.store().RefuseRequest(RecoveryReply(Point.Then), Point.Then, platform::RpmbRequestKind::Write);
    ++report_.RecoveryRefusals;
    return CheckFaultedRecovery(S);
  }
  View recovered;
  if (std::string why = CheckRecovered(S, &recovered); !why.empty()) return why;
  return TryCutDuringRecovery(S, Point, cut);
}

// The start that recovers from a cut had a write refused. What it showed is old or new, and what
// the store holds afterwards: the next starts (which may finish what it could not) show the same.
std::string Harness::CheckFaultedRecovery(const Step& S) {
  if (!Boot()) return "the partition does not boot when a write of its recovery is refused";
  View faulted;
  if (std::string why = ReadView(&faulted); !why.empty()) return "in the faulted recovery " + why;
  if (std::string why = OldOrNew(S, faulted, false); !why.empty()) return "in the faulted recovery " + why;
  View recovered;
  if (std::string why = CheckRecovered(S, &recovered); !why.empty()) return "after the faulted recovery " + why;
  // A start removes the signer bindings that no variable holds any more; when that write is
  // refused the next start removes them: certdb alone may differ.
  const std::string certdb = KeyOf(u"certdb", CERT_DB_GUID);
  faulted.erase(certdb);
  recovered.erase(certdb);
  if (std::string why = CheckViewAgainst(recovered, faulted, true); !why.empty()) {
    return "the faulted recovery read otherwise than the store holds: " + why;
  }
  return "";
}

// The power may go again while the partition recovers. When the recovery from this cut writes to
// the store, the power is cut once more at one of those writes (chosen from the seed, so a replay
// repeats it), and the next boot must recover all the same.
std::string Harness::TryCutDuringRecovery(const Step& S, const FaultPoint& Point, const std::vector<uint8_t>& Cut) {
  platform::RpmbService& store = partition_.store();
  store.SetContents(0, Cut);
  const uint64_t writes = store.WritesDuring([&] { Boot(); });
  followingWrites_ = writes;
  followingStore_ = Cut;
  if (!options_.CutsDuringRecovery || writes == 0) return "";
  std::mt19937_64 choose(options_.Seed * 31 + S.Index * 0x10001 + Point.Nth * 7 + static_cast<uint64_t>(Point.Value));
  const uint64_t nth = 1 + choose() % writes;
  store.SetContents(0, Cut);
  store.Reboot();
  store.CutPowerAfterWrites(nth, platform::CutWrite::Lost);
  partition_.emulator().Boot();
  ++report_.RecoveryCuts;
  View recovered;
  if (std::string why = CheckRecovered(S, &recovered); !why.empty()) {
    return "with the power cut again at write " + std::to_string(nth) + " of the recovery's " +
           std::to_string(writes) + ": " + why;
  }
  return "";
}

// A run of refused requests leaves the partition running: the operation reports an error and
// changes nothing, or it reports success and holds; either way the store stays usable, what the
// faulted boot read is what the store holds, and a reboot shows the same.
std::string Harness::TryRefusal(const Step& S, const FaultPoint& Point) {
  if (std::string why = Prepare(S); !why.empty()) return why;
  if (Point.How == FaultPoint::Landed) {
    partition_.store().AnswerErrorAfterWrite(Point.Value, Point.Nth);
  } else {
    partition_.store().RefuseRequest(Point.Value, Point.Nth, platform::RpmbRequestKind::Any, Point.Run);
  }
  const EFI_STATUS status = Execute(S.Op);
  // What is left of the run is not the operation's: the storage answers again from here.
  partition_.store().DropRefusal();
  const Expectation expected = Expect(S.Before, S.Op);
  bool succeeded = status == EFI_SUCCESS && std::find(expected.Allowed.begin(), expected.Allowed.end(),
                                                      EFI_SUCCESS) != expected.Allowed.end();
  bool bindingLeft = false;
  bool probeTaken = false;
  View faulted;
  if (IsVariableWrite(S.Op)) {
    if (status == platform::kNoAnswer) return "the partition gives no answer after a refused request";
    if (std::string why = CompareLive(succeeded ? S.After : S.Before); !why.empty()) {
      return std::string(succeeded ? "reported success, but " : "reported status " + std::to_string(status) + ", but ") + why;
    }
    // With the storage answering again, the same operation must now do what it does unfaulted
    // (the unfaulted run's status, success or not): a refusal may not leave the store, the
    // journal or the service stuck. One exception is the authenticated layer's: a new private
    // variable whose binding was stored before its own write was refused cannot be created
    // again until the next start removes that binding.
    const bool failedForTheRefusal = status != EFI_SUCCESS && status != S.Status;
    if (failedForTheRefusal) {
      const EFI_STATUS again = Execute(S.Op);
      const bool creation = S.Op.Signed && S.Op.Kind == OpKind::Set && !S.Before.Variables.contains(S.Op.Name);
      if (creation && again == EFI_SECURITY_VIOLATION) {
        bindingLeft = true;
        if (std::string why = CompareLive(S.Before); !why.empty()) return "after the refused retry " + why;
      } else if (again != S.Status) {
        return "the operation gives status " + std::to_string(again) + " once the storage answers, unfaulted " +
               std::to_string(S.Status);
      } else {
        succeeded = again == EFI_SUCCESS;
        if (std::string why = CompareLive(succeeded ? S.After : S.Before); !why.empty()) return "after the retry " + why;
      }
    }
    if (std::string why = ProbeWrite(static_cast<uint8_t>(S.Index)); !why.empty()) return why;
    probeTaken = true;
  } else if (S.Op.Kind != OpKind::Reboot) {
    if (status != EFI_SUCCESS && std::find(expected.Allowed.begin(), expected.Allowed.end(), status) == expected.Allowed.end()) {
      return "the phase change reports status " + std::to_string(status);
    }
    // A phase change cannot report a failed write of its own (the ready-to-boot reclaim): what
    // the partition shows afterwards, and what it acknowledges afterwards, must hold all the same.
    if (std::string why = ReadView(&faulted); !why.empty()) return "after the phase change " + why;
    const Bytes data(3, static_cast<uint8_t>(S.Index));
    const EFI_STATUS probe = Vars().SetVariable(platform::ToName("Probe"), kVendor, kProbeAttributes, data);
    if (probe != EFI_SUCCESS && probe != EFI_OUT_OF_RESOURCES) {
      return "a write after the phase change fails with status " + std::to_string(probe);
    }
    probeTaken = probe == EFI_SUCCESS;
  }
  const std::vector<uint8_t> beforeBoot = partition_.store().Contents();
  if (Point.Then != 0) {
    // The power goes at a write of the start that follows (armed with the power on, so the
    // boot keeps it), and the start after that must recover.
    partition_.store().CutPowerAfterWrites(Point.Then, platform::CutWrite::Lost);
    ++report_.CutsAfterRefusals;
    partition_.emulator().Boot();
    if (!partition_.store().PowerIsCut()) return "the start after the refusal wrote less than before";
  }
  const uint64_t writes = partition_.store().WritesDuring([&] { Boot(); });
  if (!partition_.Alive()) return "the partition does not boot after the refusal";
  if (Point.Then == 0) {
    followingWrites_ = writes;
    followingStore_ = beforeBoot;
    // A start writes only what the store asks for: work in the journal, or traces of a record
    // write that did not finish. A signed write refused after its signer binding was stored
    // leaves that binding for the start to remove.
    if (writes != 0 && !JournalAsksForWork(beforeBoot) && !S.Op.Signed &&
        spvar::DecodeStore(beforeBoot).Store.FreeNotErased == 0) {
      return "the start after the refusal wrote what neither the journal nor the store asked for";
    }
  }
  return CheckRefusalReboot(S, Point, succeeded, bindingLeft, faulted, probeTaken);
}

std::string Harness::CheckRefusalReboot(const Step& S, const FaultPoint& Point, bool Succeeded, bool BindingLeft,
                                        const View& Faulted, bool ProbeTaken) {
  (void)Point;
  const std::vector<uint8_t> first = partition_.store().Contents();
  if (std::string why = CheckStore(first); !why.empty()) return "after a reboot " + why;
  View seen;
  if (std::string why = ReadView(&seen); !why.empty()) return "after a reboot " + why;
  if (std::string why = RebootWritesOnlyWhatIsAsked(first); !why.empty()) return "after the refusal " + why;
  // The further write made after the refusal must survive the reboot too.
  if (S.Op.Kind != OpKind::Reboot) {
    const std::optional<VarValue> probe = Lookup(seen, KeyOf(u"Probe", kVendor));
    if (ProbeTaken && (!probe || probe->Data != Bytes(3, static_cast<uint8_t>(S.Index)))) {
      return "after a reboot the write made after the refusal is " + Show(probe);
    }
  }
  // A variable write is all or nothing as its status says. A phase change has no way to report a
  // failed write of its own (the error flag of end of DXE, the ready-to-boot reclaim): each
  // variable is then old or new, and as the partition showed it after the phase change.
  if (!IsVariableWrite(S.Op)) {
    if (std::string why = OldOrNew(S, seen, true); !why.empty()) return why;
    for (const auto& [key, value] : Faulted) {
      if ((value.Attributes & kNv) == 0 || key == KeyOf(u"Probe", kVendor)) continue;
      if (Lookup(seen, key) != value) {
        return key + " read " + Show(value) + " after the phase change, but the store holds " + Show(Lookup(seen, key));
      }
    }
    return "";
  }
  // A write that failed for want of room is noted in the error flag: that one may change.
  View expectedView = Succeeded ? S.NewView : S.OldView;
  const std::string flag = KeyOf(u"VarErrorFlag", VAR_ERROR_FLAG_GUID);
  expectedView.erase(flag);
  seen.erase(flag);
  if (std::string why = CheckViewAgainst(seen, expectedView, true); !why.empty()) return "after a reboot " + why;
  if (BindingLeft) {
    if (EFI_STATUS s = Execute(S.Op); s != EFI_SUCCESS) {
      return "the start did not remove the binding left by the refused creation: status " + std::to_string(s);
    }
  }
  return "";
}

// A cut of a write that the start after the operation makes because the journal asks for it (a
// compaction, say): the next start completes it, and the store shows what it showed unfaulted.
std::string Harness::TryBootCut(const Step& S, const FaultPoint& Point) {
  platform::RpmbService& store = partition_.store();
  store.SetContents(0, S.StoreAfterOp);
  store.Reboot();
  store.CutPowerAfterWrites(Point.Nth, platform::CutWrite::Lost);
  partition_.emulator().Boot();
  if (!store.PowerIsCut()) return "the start wrote less than unfaulted";
  View recovered;
  if (std::string why = CheckRecovered(S, &recovered); !why.empty()) return why;
  if (std::string why = CheckViewAgainst(recovered, S.NewView, false); !why.empty()) return "after the cut start " + why;
  return "";
}

// The first reads of a start refused with the power on. The start either serves the store as
// the unfaulted start does or fails visibly (an error status, and no variable served); the next
// start has everything.
std::string Harness::TryStartReads(const Step& S, const FaultPoint& Point) {
  platform::RpmbService& store = partition_.store();
  store.SetContents(0, S.StoreAfterOp);
  store.RefuseAtNextBoot(Point.Value, 1, platform::RpmbRequestKind::Read, Point.Run);
  const std::optional<int64_t> started = partition_.Boot();
  store.DropRefusal();
  if (started == std::optional<int64_t>(0)) {
    View seen;
    if (std::string why = ReadView(&seen); !why.empty()) return "the start reported success, but " + why;
    if (std::string why = CheckViewAgainst(seen, S.NewView, false); !why.empty()) return "the start shows " + why;
  } else {
    uint32_t attributes = 0;
    Bytes data;
    for (const auto& [key, value] : S.After.Variables) {
      if (Vars().GetVariable(key + u'\0', kVendor, &attributes, &data) == EFI_SUCCESS) {
        return "the start reported failure but serves " + Utf8(key);
      }
    }
  }
  View recovered;
  if (std::string why = CheckRecovered(S, &recovered); !why.empty()) return "after the refused start " + why;
  if (std::string why = CheckViewAgainst(recovered, S.NewView, false); !why.empty()) return "after the refused start " + why;
  return "";
}

// A cut, then a damaged header, and the writes of the recovering start refused (its header
// repair among them). What that start shows is old or new, what it acknowledges holds, and the
// next start keeps what it showed.
std::string Harness::TryDamagedCut(const Step& S, const FaultPoint& Point) {
  if (std::string why = Prepare(S); !why.empty()) return why;
  platform::RpmbService& store = partition_.store();
  platform::ArmCut(store, {Point.Nth, 0});
  (void)Execute(S.Op);
  if (!store.PowerIsCut()) return "the operation wrote less than unfaulted";
  std::vector<uint8_t> bytes = store.Contents();
  const HeaderDamage& damage = kDamagedHeaders[Point.Value];
  bytes[damage.Offset] ^= damage.Mask;
  store.SetContents(0, bytes);
  // Armed while the power is off: it fires in the start that recovers.
  store.RefuseRequest(-3, 1, platform::RpmbRequestKind::Write, Point.Run);
  const std::optional<int64_t> started = partition_.Boot();
  View faulted;
  bool served = false, acknowledged = false;
  if (started == std::optional<int64_t>(0)) {
    if (std::string why = ReadView(&faulted); !why.empty()) return "the faulted start reported success, but " + why;
    if (std::string why = OldOrNew(S, faulted, false); !why.empty()) return "in the faulted start " + why;
    served = true;
    const Bytes data(3, static_cast<uint8_t>(S.Index));
    acknowledged = Vars().SetVariable(platform::ToName("Probe"), kVendor, kProbeAttributes, data) == EFI_SUCCESS;
  }
  store.DropRefusal();
  if (!Boot()) return "the partition does not boot after the faulted start";
  const std::vector<uint8_t> first = store.Contents();
  if (std::string why = CheckStore(first); !why.empty()) return "after the faulted start " + why;
  View recovered;
  if (std::string why = ReadView(&recovered); !why.empty()) return "after the faulted start " + why;
  if (std::string why = OldOrNew(S, recovered, true); !why.empty()) return "after the faulted start " + why;
  const std::optional<VarValue> probe = Lookup(recovered, KeyOf(u"Probe", kVendor));
  if (acknowledged && (!probe || probe->Data != Bytes(3, static_cast<uint8_t>(S.Index)))) {
    return "the write the faulted start acknowledged is " + Show(probe);
  }
  if (served) {
    const std::string certdb = KeyOf(u"certdb", CERT_DB_GUID);
    faulted.erase(certdb);
    recovered.erase(certdb);
    if (std::string why = CheckViewAgainst(recovered, faulted, true); !why.empty()) {
      return "the next start undid what the faulted one showed: " + why;
    }
  }
  return RebootWritesOnlyWhatIsAsked(first);
}

void Harness::Try(const Step& S, const FaultPoint& Point) {
  followingWrites_ = 0;
  std::string why;
  switch (Point.How) {
    case FaultPoint::Landed:
      ++report_.LandedErrors;
      why = TryRefusal(S, Point);
      break;
    case FaultPoint::StartReads:
      ++report_.StartReadRefusals;
      why = TryStartReads(S, Point);
      break;
    case FaultPoint::DamagedCut:
      ++report_.DamagedCuts;
      why = TryDamagedCut(S, Point);
      break;
    case FaultPoint::Refused:
      if (Point.Then == 0) ++report_.RefusalPoints;
      why = TryRefusal(S, Point);
      break;
    case FaultPoint::BootCut:
      ++report_.BootCuts;
      why = TryBootCut(S, Point);
      break;
    default:
      if (Point.Then == 0) ++report_.CutPoints;
      why = TryCut(S, Point);
  }
  partition_.store().Reboot();  // drops whatever fault did not fire
  partition_.store().DropRefusal();
  if (!why.empty()) Fail(S, Point, std::move(why));
  // The second faults: at each write of the start that followed this point.
  if (Point.Then == 0 && Point.How < FaultPoint::BootCut && options_.FaultsInRecovery && !options_.Replay &&
      followingWrites_ != 0 && startsFaulted_.insert(followingStore_).second) {
    const uint64_t writes = followingWrites_;
    for (uint64_t m = 1; m <= writes; ++m) {
      FaultPoint second = Point;
      second.Then = m;
      Try(S, second);
    }
  }
}

// The operation without faults, from the store as it stands: its outcome against the model, the
// writes and requests it makes, and what a fresh boot shows afterwards.
std::string Harness::RunUnfaulted(Step* S, std::vector<platform::RpmbService::LoggedWrite>* Writes, uint64_t* Requests) {
  platform::RpmbService& store = partition_.store();
  store.SetContents(0, S->StoreBefore);
  if (!Boot()) return "the partition does not boot over the store";
  if (std::string why = Prelude(S->Before); !why.empty()) return why;
  S->Prepared = store.Contents();

  const Expectation expected = Expect(S->Before, S->Op);
  store.ResetCounters();
  store.LogWrites(true);
  const EFI_STATUS status = Execute(S->Op);
  *Writes = store.TakeWriteLog();
  store.LogWrites(false);
  const platform::RpmbCounters counters = store.Counters();
  *Requests = counters.ReadRequests + counters.WriteRequests;
  if (std::find(expected.Allowed.begin(), expected.Allowed.end(), status) == expected.Allowed.end()) {
    std::string allowed;
    for (EFI_STATUS s : expected.Allowed) allowed += " " + std::to_string(s);
    return "status " + std::to_string(status) + " where the model allows" + (allowed.empty() ? " any error" : allowed);
  }
  S->Status = status;
  S->After = status == EFI_SUCCESS ? expected.After : S->Before;
  if (std::string why = CompareLive(S->After); !why.empty()) return "afterwards " + why;
  const std::vector<uint8_t> after = store.Contents();
  if (std::string why = CheckStore(after); !why.empty()) return "afterwards " + why;

  // A boot writes only what the journal asks for (a compaction of a journal that ran full, say),
  // and a second boot writes nothing.
  S->StoreAfterOp = after;
  S->BootWrites = store.WritesDuring([&] { Boot(); });
  if (!partition_.Alive()) return "the partition does not boot after the operation";
  if (S->BootWrites != 0 && !JournalAsksForWork(after)) return "a boot over the healthy store wrote to it";
  const std::vector<uint8_t> booted = store.Contents();
  if (std::string why = CheckStore(booted); !why.empty()) return "after a reboot " + why;
  if (std::string why = RebootWritesOnlyWhatIsAsked(booted); !why.empty()) return "after the operation " + why;
  S->StoreAfter = store.Contents();
  if (std::string why = ReadView(&S->NewView); !why.empty()) return "after a reboot " + why;
  Model nv = S->After;
  nv.Now = Phase::Boot;
  std::erase_if(nv.Variables, [](const auto& entry) { return (entry.second.Attributes & kNv) == 0; });
  if (std::string why = CompareLive(nv); !why.empty()) return "after a reboot " + why;
  if (S->Op.Kind == OpKind::DbAppend && status == EFI_SUCCESS) {
    // The appended hash is the last 32 bytes of the list the request carried.
    const std::optional<VarValue> db = Lookup(S->NewView, KeyOf(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID));
    const Bytes hash(S->Op.Payload.end() - 32, S->Op.Payload.end());
    if (!db || std::search(db->Data.begin(), db->Data.end(), hash.begin(), hash.end()) == db->Data.end()) {
      return "db does not hold the appended hash";
    }
  }
  return "";
}

TortureReport Harness::Run() {
  Step step{};
  partition_.store().SetContents(0, std::vector<uint8_t>(partition_.store().Size(), 0xFF));
  if (!Boot()) {
    Fail(step, std::nullopt, "the partition does not boot over a blank store");
    return report_;
  }
  step.StoreBefore = partition_.store().Contents();
  if (std::string why = ReadView(&step.NewView); !why.empty()) {
    Fail(step, std::nullopt, why);
    return report_;
  }

  for (uint64_t i = 0; i < options_.Operations; ++i) {
    step.Index = i;
    step.Before = step.After;
    step.OldView = step.NewView;
    step.Op = workload_.Next(step.Before);
    startsFaulted_.clear();
    std::vector<platform::RpmbService::LoggedWrite> writes;
    uint64_t requests = 0;
    if (std::string why = RunUnfaulted(&step, &writes, &requests); !why.empty()) {
      Fail(step, std::nullopt, why);
      break;
    }
    ++report_.Operations;
    if (options_.Replay && options_.Replay->first == i) {
      for (size_t n = 0; n < writes.size(); ++n) {
        std::fprintf(stderr, "write %zu: offset 0x%llx, %llu bytes\n", n + 1, static_cast<unsigned long long>(writes[n].Offset),
                     static_cast<unsigned long long>(writes[n].Length));
      }
    }
    const uint64_t workSpace = spvar::DecodeStore(step.StoreAfter).RegionSize;
    const bool reclaimed =
        std::any_of(writes.begin(), writes.end(), [&](const auto& w) { return w.Offset >= workSpace; });
    if (reclaimed) ++(IsVariableWrite(step.Op) ? report_.ReclaimingWrites : report_.ReclaimingPhaseChanges);

    std::vector<FaultPoint> points;
    if (options_.Replay) {
      if (options_.Replay->first == i) points.push_back(options_.Replay->second);
    } else if (i >= options_.SweepFrom) {
      std::mt19937_64 tear(options_.Seed * 0x9E3779B97F4A7C15ULL + i);
      for (uint64_t n = 1; n <= writes.size(); ++n) {
        points.push_back({FaultPoint::Lost, n, 0});
        const uint64_t length = writes[n - 1].Length;
        if (length > 1) points.push_back({FaultPoint::Torn, n, static_cast<int64_t>(1 + tear() % (length - 1))});
      }
      if (options_.Refusals) {
        for (uint64_t run = 1; run <= options_.MaxRun; ++run) {
          for (uint64_t n = 1; n <= requests; ++n) {
            for (int64_t reply : {-1, -3, -5}) points.push_back({FaultPoint::Refused, n, reply, run});
          }
        }
      }
      for (uint64_t n = 1; n <= step.BootWrites; ++n) points.push_back({FaultPoint::BootCut, n});
      if (options_.StartFaults) {
        for (uint64_t n = 1; n <= writes.size(); ++n) {
          points.push_back({FaultPoint::Landed, n, -3});
          for (int64_t header = 0; header < kDamagedHeaderCount; ++header) {
            points.push_back({FaultPoint::DamagedCut, n, header, 4});
          }
        }
        for (uint64_t run = 1; run <= 4; ++run) {
          for (int64_t reply : {-1, -2, -3, -5}) points.push_back({FaultPoint::StartReads, 1, reply, run});
        }
      }
    }
    for (const FaultPoint& point : points) Try(step, point);

    // The sweep ran over copies; the next operation starts from the unfaulted run's store.
    step.StoreBefore = step.StoreAfter;
    if (options_.Progress != nullptr) {
      options_.Progress(i, Describe(step.Op) + (reclaimed ? ", reclaiming" : ""), options_.ProgressContext);
    }
    if (options_.Replay && options_.Replay->first == i) break;
  }
  return report_;
}

}  // namespace

TortureReport RunTorture(const std::vector<uint8_t>& Volume, const TortureOptions& Options) {
  return Harness(Volume, Options).Run();
}

}  // namespace crash
