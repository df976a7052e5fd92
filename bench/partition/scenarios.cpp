#include "scenarios.h"

#include "guids.h"
#include "variable/var_service.h"
#include "support/auth_payloads.h"
#include "support/signing.h"

namespace bench {

namespace {

constexpr uint32_t kTimeBased = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t kKeyAttributes = NV_BS_RT | kTimeBased;
constexpr int kCreatesBeforeCleanup = 20;
constexpr size_t kAppendLimit = 1024;
constexpr uint64_t kDbAppendsBeforeReset = 40;

// Spreads n over the bytes, repeating every eight, and mixes in the index. Value(0x0102) gives 02
// 00 02 03, and Value(0) gives 00 01 02 03. Successive n differ in the first byte, so an update
// with the next Step really changes the data.
Bytes Value(uint64_t n, size_t size = 4) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(n >> (8 * (i % 8))) ^ static_cast<uint8_t>(i);
  return b;
}

// Reads the PEM files anew on each call, which suits setup. Scenarios that sign during their runs
// keep a signer in the state instead.
Bytes SignedWith(const char* key, const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                 const EFI_TIME& time, const Bytes& payload) {
  return InProcessSigner(authtest::Key(key)).Request(name, vendor, attributes, time, payload);
}

// Creates a new variable each call; every kCreatesBeforeCleanup creates, the harness deletes
// them again, so the store never fills.
Scenario Create(const char* id, const char* label, uint32_t attributes) {
  return {id, label, 1, (attributes & EFI_VARIABLE_NON_VOLATILE) != 0, false, nullptr,
          [attributes](ScenarioState& s, Untimed& untimed) {
            // The first call takes slot 0 with Step already at 1, so nothing is deleted. The 21st
            // call comes back to slot 0 with Step at 21, deletes C variables 0 to 19 and then
            // creates number 0 again.
            const int slot = static_cast<int>(s.Step++ % kCreatesBeforeCleanup);
            if (slot == 0 && s.Step > 1) {
              bool deleted = true;
              untimed.Run([&] {
                for (int i = 0; i < kCreatesBeforeCleanup; ++i) {
                  // Empty data without the append attribute deletes the variable. The attributes
                  // match those it was created with.
                  deleted &= s.Api->Set(NumberedName("C", i), kBenchVendor, attributes, {}) == EFI_SUCCESS;
                }
              });
              if (!deleted) return false;
            }
            return s.Api->Set(NumberedName("C", slot), kBenchVendor, attributes, Value(s.Step)) == EFI_SUCCESS;
          }};
}

// Setup writes Value(0) and the first run writes Value(1), so the measured call finds an existing
// variable of the same size with different data.
Scenario Update(const char* id, const char* label, uint32_t attributes) {
  return {id, label, 1, (attributes & EFI_VARIABLE_NON_VOLATILE) != 0, false,
          [attributes](ScenarioState& s) {
            return s.Api->Set(u"Updated", kBenchVendor, attributes, Value(0, 16)) == EFI_SUCCESS;
          },
          [attributes](ScenarioState& s, Untimed&) {
            return s.Api->Set(u"Updated", kBenchVendor, attributes, Value(++s.Step, 16)) == EFI_SUCCESS;
          }};
}

// Appends 16 bytes each call; once the value reaches kAppendLimit the harness starts it afresh.
Scenario Append(const char* id, const char* label, uint32_t attributes) {
  return {id, label, 1, (attributes & EFI_VARIABLE_NON_VOLATILE) != 0, false,
          [attributes](ScenarioState& s) {
            return s.Api->Set(u"Appended", kBenchVendor, attributes, Value(0, 16)) == EFI_SUCCESS;
          },
          [attributes](ScenarioState& s, Untimed& untimed) {
            // Setup leaves 16 bytes and 63 appends bring the value to 1024. The 64th call deletes
            // it and writes 16 bytes again, outside the measurement, before making its own append.
            if (++s.Step % (kAppendLimit / 16) == 0) {
              bool reset = false;
              untimed.Run([&] {
                reset = s.Api->Set(u"Appended", kBenchVendor, attributes, {}) == EFI_SUCCESS &&
                        s.Api->Set(u"Appended", kBenchVendor, attributes, Value(0, 16)) == EFI_SUCCESS;
              });
              if (!reset) return false;
            }
            return s.Api->Set(u"Appended", kBenchVendor, attributes | EFI_VARIABLE_APPEND_WRITE, Value(s.Step, 16)) ==
                   EFI_SUCCESS;
          }};
}

// Deletes a variable the harness has just created.
Scenario Delete(const char* id, const char* label, uint32_t attributes) {
  return {id, label, 1, (attributes & EFI_VARIABLE_NON_VOLATILE) != 0, false, nullptr,
          [attributes](ScenarioState& s, Untimed& untimed) {
            bool created = false;
            untimed.Run([&] { created = s.Api->Set(u"Deleted", kBenchVendor, attributes, Value(++s.Step)) == EFI_SUCCESS; });
            // The measured delete is reached just when the create succeeded, so a missing variable
            // cannot pass for a delete.
            return created && s.Api->Set(u"Deleted", kBenchVendor, attributes, {}) == EFI_SUCCESS;
          }};
}

std::vector<Scenario> MakeScenarios() {
  std::vector<Scenario> all;
  all.push_back({"get_hit", "GetVariable hit (the last of 100 NV variables)", 1, false, false, nullptr,
                 [](ScenarioState& s, Untimed&) {
                   Bytes data;
                   // Prepare wrote this variable last, with the default 4 bytes of Value, and the
                   // size check confirms that data came back too.
                   return s.Api->Get(NumberedName("V", kPopulation - 1), kBenchVendor, &data) == EFI_SUCCESS &&
                          data.size() == 4;
                 }});
  all.push_back({"get_miss", "GetVariable miss (absent name, 100 NV variables)", 1, false, false, nullptr,
                 [](ScenarioState& s, Untimed&) {
                   Bytes data;
                   return s.Api->Get(u"Absent", kBenchVendor, &data) == EFI_NOT_FOUND;
                 }});
  // One operation is one request: 100 names plus the closing call that reports the end make 101.
  // The count must match exactly, so a stray variable in the partition fails the scenario.
  all.push_back({"enumerate", "GetNextVariableName, full enumeration of 100 variables", kPopulation + 1, false, false,
                 nullptr, [](ScenarioState& s, Untimed&) { return CountVariables(*s.Api) == kPopulation; }});
  all.push_back(Create("nv_create", "SetVariable NV create (4 bytes)", NV_BS_RT));
  all.push_back(Update("nv_update", "SetVariable NV update (16 bytes)", NV_BS_RT));
  all.push_back(Append("nv_append", "SetVariable NV append (16 bytes)", NV_BS_RT));
  all.push_back(Delete("nv_delete", "SetVariable NV delete", NV_BS_RT));
  all.push_back(Create("vol_create", "SetVariable volatile create (4 bytes)", BS_RT));
  all.push_back(Update("vol_update", "SetVariable volatile update (16 bytes)", BS_RT));
  all.push_back(Append("vol_append", "SetVariable volatile append (16 bytes)", BS_RT));
  all.push_back(Delete("vol_delete", "SetVariable volatile delete", BS_RT));
  all.push_back({"query", "QueryVariableInfo (NV, BS, RT)", 1, false, false, nullptr, [](ScenarioState& s, Untimed&) {
                   platform::VarQueryInfo info;
                   return s.Api->Query(NV_BS_RT, &info) == EFI_SUCCESS && info.MaximumVariableStorageSize > 0;
                 }});
  all.push_back({"auth_db_append", "authenticated db append of a SHA-256 hash db already holds (KEK-signed)", 1, true, true,
                 [](ScenarioState& s) {
                   // Signed once in setup, and the same bytes are sent on each run. The first run
                   // adds the hash; later ones append a hash db already holds, so the warm-up runs
                   // matter to the figure.
                   s.Request = DbAppendRequest();
                   return EnrollSecureBootKeys(*s.Api);
                 },
                 [](ScenarioState& s, Untimed&) {
                   return s.Api->Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kKeyAttributes | EFI_VARIABLE_APPEND_WRITE,
                                     s.Request) == EFI_SUCCESS;
                 }});
  all.push_back({"auth_db_append_new", "authenticated db append of a new SHA-256 hash (KEK-signed)", 1, true, true,
                 [](ScenarioState& s) {
                   // Kept in the state so that the key files are read once while each run still
                   // signs a new request.
                   s.Signer = std::make_unique<InProcessSigner>(authtest::Key("kek"));
                   return EnrollSecureBootKeys(*s.Api);
                 },
                 [](ScenarioState& s, Untimed& untimed) {
                   constexpr uint32_t append = kKeyAttributes | EFI_VARIABLE_APPEND_WRITE;
                   Bytes request;
                   bool reset = true;
                   untimed.Run([&] {
                     // db grows by one hash per append; every kDbAppendsBeforeReset it starts afresh.
                     if (++s.Step % kDbAppendsBeforeReset == 0) {
                       // Without the append attribute this write replaces db by the certificate it
                       // was enrolled with. A replacing write needs a later time stamp than the
                       // stored one; NthTimeStamp starts in 2030, after the 2029 enrolment and the
                       // earlier appends.
                       const Bytes first = authtest::X509List({authtest::Key("db").der});
                       reset = s.Api->Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kKeyAttributes,
                                          s.Signer->Request(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kKeyAttributes,
                                                            NthTimeStamp(s.Step), first)) == EFI_SUCCESS;
                     }
                     Bytes hash(32);
                     // Step makes each hash different from the earlier ones, so the append really
                     // adds an entry. For Step 1 the first byte is 0xA4 and the next seven are
                     // 0xA5.
                     for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(s.Step >> (8 * (i % 8))) ^ 0xA5;
                     request = s.Signer->Request(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, append, NthTimeStamp(s.Step),
                                                 authtest::Sha256List({hash}));
                   });
                   return reset && s.Api->Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, append, request) == EFI_SUCCESS;
                 }});
  all.push_back({"auth_private_update", "private authenticated variable update (16 bytes, new time stamp)", 1, true, true,
                 [](ScenarioState& s) {
                   s.Signer = std::make_unique<InProcessSigner>(authtest::Key("other"));
                   // Setup uses time stamp 0 and moves Step to 1, so the first run already signs a
                   // later time. Each run then advances Step by one, since an authenticated update
                   // that is not an append must carry a newer time than the stored one.
                   Bytes first = s.Signer->Request(u"Private", kBenchVendor, kKeyAttributes, NthTimeStamp(s.Step++),
                                                   Value(0, 16));
                   return s.Api->Set(u"Private", kBenchVendor, kKeyAttributes, first) == EFI_SUCCESS;
                 },
                 [](ScenarioState& s, Untimed& untimed) {
                   Bytes request;
                   untimed.Run([&] {
                     request = s.Signer->Request(u"Private", kBenchVendor, kKeyAttributes, NthTimeStamp(s.Step),
                                                 Value(s.Step, 16));
                   });
                   ++s.Step;
                   return s.Api->Set(u"Private", kBenchVendor, kKeyAttributes, request) == EFI_SUCCESS;
                 }});
  return all;
}

}  // namespace

// Builds the list on first use and keeps it for the life of the process, so references to its
// scenarios stay valid. The reclaim scenario is added here because its helpers are defined further
// down.
const std::vector<Scenario>& RequestScenarios() {
  static const std::vector<Scenario> scenarios = [] {
    std::vector<Scenario> all = MakeScenarios();
    all.push_back(ReclaimScenario());
    return all;
  }();
  return scenarios;
}

// Sets up either Real or InProcess, and Api borrows from the one that was started. On failure Api
// is not set, so callers must stop there.
bool ScenarioState::Start(Road road) {
  if (road == Road::Emulator) {
    Real = std::make_unique<RealPartition>();
    if (!Real->Start()) return false;
    Api = &Real->Api();
    return true;
  }
  InProcess = std::make_unique<BenchPartition>();
  if (!InProcess->Start()) return false;
  Api = &InProcess->Api(road);
  return true;
}

// Needs an earlier Start: with neither partition created there is nothing to dereference.
platform::RpmbService& ScenarioState::Storage() { return Real ? Real->Storage() : InProcess->Storage(); }

// An in-process partition is stopped before its storage is read, so the image is what it left
// behind. The emulated one is read first and destroyed afterwards, which leaves Api dangling;
// treat the state as finished after this call.
Bytes ScenarioState::StoppedContents() {
  if (InProcess) InProcess->Stop();
  Bytes contents = Storage().Contents();
  Real.reset();
  return contents;
}

// Writes the variables in ascending order with 4-byte values, so the highest number is the last
// one added. get_hit and the scan reference look for that one.
bool StartPopulated(ScenarioState& state, Road road, int population) {
  if (!state.Start(road)) return false;
  for (int i = 0; i < population; ++i) {
    if (state.Api->Set(NumberedName("V", i), kBenchVendor, NV_BS_RT, Value(i)) != EFI_SUCCESS) return false;
  }
  return true;
}

StoreImages PopulatedStores(int population) {
  StoreImages images;
  ScenarioState s;
  if (!StartPopulated(s, Road::EndToEnd, population)) return images;
  const var::VAR_SERVICE_STATE* state = var::CurrentVarState();
  if (state == nullptr || state->VolatileStore == nullptr) return images;
  images.Volatile.assign(state->VolatileStore, state->VolatileStore + VOLATILE_STORE_SIZE);
  images.Nv = StoreOf(s.StoppedContents()).bytes;
  return images;
}

// Tells a road or feature that is absent from a real failure, so that callers can pass over the
// first and report the second. Authentication support can be queried just after the partition is
// running, and setup comes last because it may depend on it.
Prepared Prepare(const Scenario& scenario, ScenarioState& state, Road road) {
  if (road == Road::Emulator && BuiltVolume().empty()) return Prepared::NotSupported;
  if (!StartPopulated(state, road)) return Prepared::Failed;
  if (scenario.NeedsAuthSupport && !AuthSupportActive(*state.Api)) return Prepared::NotSupported;
  return !scenario.Setup || scenario.Setup(state) ? Prepared::Ready : Prepared::Failed;
}

// Asks for storage information with the authenticated attributes; an error status is taken to mean
// that they are not supported.
bool AuthSupportActive(VarApi& api) {
  platform::VarQueryInfo info;
  return api.Query(kKeyAttributes, &info) == EFI_SUCCESS;
}

// The order is fixed: PK signs itself, then signs KEK, and KEK signs db, so each signer is
// enrolled before it is needed. The && chain stops at the first refusal. The three share one time
// stamp, which works because times are compared per variable.
bool EnrollSecureBootKeys(VarApi& api) {
  const authtest::TestKey& pk = authtest::Key("pk");
  const authtest::TestKey& kek = authtest::Key("kek");
  const authtest::TestKey& db = authtest::Key("db");
  const EFI_TIME time = authtest::TimeStamp(2029);
  return api.Set(u"PK", EFI_GLOBAL_VARIABLE, kKeyAttributes,
                 SignedWith("pk", u"PK", EFI_GLOBAL_VARIABLE, kKeyAttributes, time, authtest::X509List({pk.der}))) ==
             EFI_SUCCESS &&
         api.Set(u"KEK", EFI_GLOBAL_VARIABLE, kKeyAttributes,
                 SignedWith("pk", u"KEK", EFI_GLOBAL_VARIABLE, kKeyAttributes, time, authtest::X509List({kek.der}))) ==
             EFI_SUCCESS &&
         api.Set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kKeyAttributes,
                 SignedWith("kek", u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kKeyAttributes, time,
                            authtest::X509List({db.der}))) == EFI_SUCCESS;
}

// Stamped June 2029, after the enrolment time. Either output pointer may be null; CountReferences
// passes both to verify the very signature that the request carries.
Bytes DbAppendRequest(Bytes* signedBytes, Bytes* contentInfo) {
  constexpr uint32_t attributes = kKeyAttributes | EFI_VARIABLE_APPEND_WRITE;
  const EFI_TIME time = authtest::TimeStamp(2029, 6);
  const Bytes payload = authtest::Sha256List({authtest::FilledHash(0x5A)});
  const Bytes content = authtest::SignedByteString(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, attributes, time, payload);
  const Bytes signature = InProcessSigner(authtest::Key("kek")).SignContentInfo(content);
  if (signedBytes != nullptr) *signedBytes = content;
  if (contentInfo != nullptr) *contentInfo = signature;
  return authtest::AuthenticatedRequest(time, authtest::BareSignedData(signature), payload);
}

}  // namespace bench

#include "references.h"

namespace bench {

namespace {

// A filler record takes 60 bytes of header, 14 of name and 1024 of data, 1098 in total, rounded up
// to 1100.
constexpr size_t kFillerData = 1024;
// Header, "Filler" with its terminator, data; aligned.
constexpr size_t kFillerRecord = (60 + 14 + kFillerData + 3) & ~size_t{3};

// Reads the current storage contents each time, so the result follows the latest write. Space held
// by superseded records counts as used.
size_t FreeTail(ScenarioState& s) {
  const StoreImage image = StoreOf(s.Storage().Contents());
  return image.bytes.size() - StoreUsedLength(image.bytes);
}

}  // namespace

Scenario ReclaimScenario() {
  return {"nv_reclaim", "SetVariable NV update (1 KiB) that reclaims the NV store", 1, true, false,
          [](ScenarioState& s) { return s.Api->Set(u"Filler", kBenchVendor, NV_BS_RT, Value(0, kFillerData)) == EFI_SUCCESS; },
          [](ScenarioState& s, Untimed& untimed) {
            bool filled = true;
            untimed.Run([&] {
              // Each update appends a new record, so the tail shrinks by 1100 a time: from 2000
              // bytes one more write leaves 900 and the loop ends. The measured update then no
              // longer fits and has to reclaim.
              while (filled && FreeTail(s) >= kFillerRecord) {
                filled = s.Api->Set(u"Filler", kBenchVendor, NV_BS_RT, Value(++s.Step, kFillerData)) == EFI_SUCCESS;
              }
            });
            // A tail larger than one record after the write shows that the store was reclaimed;
            // without that the run counts as failed.
            return filled && s.Api->Set(u"Filler", kBenchVendor, NV_BS_RT, Value(++s.Step, kFillerData)) == EFI_SUCCESS &&
                   FreeTail(s) > kFillerRecord;
          }};
}

}  // namespace bench
