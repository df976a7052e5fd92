#include "workload.h"

#include <algorithm>

#include "guids.h"
#include "support/auth_payloads.h"
#include "var_client.h"

namespace crash {
namespace {

// Names and the attributes each one always carries: NV variables with and without runtime access,
// and volatile ones. A name keeps its attributes for the whole run, so that no write trips over
// an attribute mismatch the model does not predict.
struct NameSlot {
  const char16_t* Name;
  uint32_t Attributes;
};
constexpr NameSlot kNvNames[] = {
    {u"Nv0", kNv | kBs | kRt}, {u"Nv1", kNv | kBs},       {u"Nv2", kNv | kBs | kRt},
    {u"Nv3", kNv | kBs},       {u"Nv4", kNv | kBs | kRt}, {u"Nv5", kNv | kBs | kRt},
};
constexpr NameSlot kVolatileNames[] = {{u"Vol0", kBs | kRt}, {u"Vol1", kBs}, {u"Vol2", kBs | kRt}};

// The largest record header of either store layout.
constexpr uint64_t kRecordHeader = 60;
constexpr size_t kMaxNvData = 4000;
constexpr size_t kMaxVolatileData = 1500;
constexpr size_t kMaxAppended = 6000;

// Bytes one record takes: header, name with its UTF-16 terminator, and data, rounded up to a
// multiple of 4. For "Nv0" with 10 data bytes that is 60 + 8 + 10 = 78, stored as 80.
uint64_t StoredLength(const std::u16string& name, size_t dataSize) {
  return (kRecordHeader + (name.size() + 1) * 2 + dataSize + 3) & ~uint64_t{3};
}

}  // namespace

// Counts one record per non-volatile variable, as if the store had just been compacted; superseded
// copies are not included, nor is db, which the model tracks only as a number of appends.
uint64_t Model::NvLiveBytes() const {
  uint64_t total = 0;
  for (const auto& [name, value] : Variables) {
    if ((value.Attributes & kNv) != 0) total += StoredLength(name, value.Data.size());
  }
  return total;
}

std::string Describe(const Operation& Op) {
  std::string name;
  // Narrowing each character is enough because the workload uses only ASCII names.
  for (char16_t c : Op.Name) name += static_cast<char>(c);
  const std::string size = std::to_string(Op.Payload.size());
  const std::string attributes = std::to_string(Op.Attributes);
  const std::string how = Op.Signed ? "signed " : "";
  switch (Op.Kind) {
    case OpKind::DbAppend: return "signed append of a hash to db";
    case OpKind::ForgedWrite: return "write to " + name + " signed by a key that does not own it";
    case OpKind::Set: return how + "set " + name + " (attributes " + attributes + ", " + size + " bytes)";
    case OpKind::Append: return how + "append " + size + " bytes to " + name + " (attributes " + attributes + ")";
    case OpKind::Delete: return how + "delete " + name;
    case OpKind::EndOfDxe: return "end of DXE";
    case OpKind::ReadyToBoot: return "ready to boot";
    case OpKind::ExitBootServices: return "exit boot services";
    case OpKind::Reboot: return "reboot";
  }
  return "?";
}

bool IsVariableWrite(const Operation& Op) {
  return Op.Kind == OpKind::Set || Op.Kind == OpKind::Append || Op.Kind == OpKind::Delete ||
         Op.Kind == OpKind::DbAppend || Op.Kind == OpKind::ForgedWrite;
}

Expectation Expect(const Model& Before, const Operation& Op) {
  Expectation e{{}, Before};
  switch (Op.Kind) {
    case OpKind::EndOfDxe:
      e.Allowed = {EFI_SUCCESS};
      if (e.After.Now == Phase::Boot) e.After.Now = Phase::EndOfDxe;
      return e;
    case OpKind::ReadyToBoot:
      if (Before.Now == Phase::Runtime) {
        e.Allowed = {EFI_UNSUPPORTED};
      } else {
        e.Allowed = {EFI_SUCCESS};
        e.After.Now = Phase::ReadyToBoot;
      }
      return e;
    case OpKind::ExitBootServices:
      e.Allowed = {EFI_SUCCESS};
      e.After.Now = Phase::Runtime;
      return e;
    case OpKind::Reboot:
      e.Allowed = {EFI_SUCCESS};
      e.After.Now = Phase::Boot;
      std::erase_if(e.After.Variables, [](const auto& entry) { return (entry.second.Attributes & kNv) == 0; });
      return e;
    case OpKind::DbAppend:
      e.Allowed = {EFI_SUCCESS};
      ++e.After.DbAppends;
      return e;
    case OpKind::ForgedWrite:
      e.Allowed = {EFI_SECURITY_VIOLATION};
      return e;
    default: break;
  }

  const auto found = Before.Variables.find(Op.Name);
  const bool exists = found != Before.Variables.end();
  const bool runtime = Before.Now == Phase::Runtime;
  const uint32_t attributes = Op.Attributes & ~kAppend;
  if (runtime && exists) {
    // A stored variable without runtime access, and every volatile one, is closed at runtime.
    const uint32_t stored = found->second.Attributes;
    if ((stored & kRt) == 0 || (stored & kNv) == 0) {
      e.Allowed = {EFI_WRITE_PROTECTED};
      return e;
    }
  }
  if (Op.Kind == OpKind::Delete) {
    if (!exists) {
      e.Allowed = {EFI_NOT_FOUND};
      return e;
    }
    e.Allowed = {EFI_SUCCESS};
    e.After.Variables.erase(Op.Name);
    return e;
  }
  if (runtime && !exists && ((attributes & kNv) == 0 || (attributes & kRt) == 0)) {
    e.Allowed = {EFI_INVALID_PARAMETER};
    return e;
  }
  Bytes data = Op.Payload;
  if (Op.Kind == OpKind::Append && exists) {
    data = found->second.Data;
    data.insert(data.end(), Op.Payload.begin(), Op.Payload.end());
  }
  // The workload keeps the live NV bytes under its budget: a write that finds no room at the end
  // of the store compacts it, at runtime as at boot time, and succeeds.
  e.Allowed = {EFI_SUCCESS};
  e.After.Variables[Op.Name] = VarValue{attributes, data};
  return e;
}

Bytes Workload::Pattern(size_t Size) {
  Bytes data(Size);
  const uint8_t seed = static_cast<uint8_t>(random_());
  // The i >> 8 term keeps the 256-byte blocks from being identical, so misplaced blocks show up.
  // With seed 10, byte 0 is 10 and byte 256 is 11.
  for (size_t i = 0; i < Size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return data;
}

Operation Workload::Next(const Model& Now) {
  const unsigned roll = static_cast<unsigned>(random_() % 100);
  switch (Now.Now) {
    case Phase::Boot:
      if (roll < 5) return PhaseOp(OpKind::EndOfDxe);
      if (roll < 7) return PhaseOp(OpKind::ReadyToBoot);
      break;
    case Phase::EndOfDxe:
      if (roll < 6) return PhaseOp(OpKind::ReadyToBoot);
      if (roll < 7) return PhaseOp(OpKind::Reboot);
      break;
    case Phase::ReadyToBoot:
      if (roll < 6) return PhaseOp(OpKind::ExitBootServices);
      if (roll < 7) return PhaseOp(OpKind::Reboot);
      break;
    case Phase::Runtime:
      if (roll < 8) return PhaseOp(OpKind::Reboot);
      if (roll < 10) return PhaseOp(OpKind::ReadyToBoot);  // refused at runtime
      break;
  }
  // Reuses the roll from above; the phase changes take only values below 10, so the ranges do not
  // overlap. Outside runtime, 12 rolls in 100 lead to a signed write.
  if (Now.Now != Phase::Runtime && roll >= 88) return AuthenticatedWrite(Now);
  return VariableWrite(Now);
}

Operation Workload::VariableWrite(const Model& Now) {
  Operation op;
  const bool isVolatile = random_() % 5 == 0;
  const NameSlot slot = isVolatile ? kVolatileNames[random_() % std::size(kVolatileNames)]
                                   : kNvNames[random_() % std::size(kNvNames)];
  op.Name = slot.Name;
  op.Attributes = slot.Attributes;
  // At runtime most writes go to variables that may change then; a few try the ones that may not.
  if (Now.Now == Phase::Runtime && random_() % 8 != 0) {
    // Both names carry exactly these attributes in kNvNames; the two places must stay in step or
    // the write would hit an attribute mismatch.
    op.Name = random_() % 2 == 0 ? u"Nv0" : u"Nv4";
    op.Attributes = kNv | kBs | kRt;
  }

  const auto found = Now.Variables.find(op.Name);
  const bool exists = found != Now.Variables.end();
  const unsigned roll = static_cast<unsigned>(random_() % 100);
  // Rolls below 20 delete, 20 to 34 append and the rest set. The delete is chosen even when the
  // variable is missing, which exercises the not-found reply.
  if (roll < 20) {
    op.Kind = OpKind::Delete;
    return op;
  }

  // Mostly small values, some medium and some large ones, so that the store fills up.
  const unsigned sizeRoll = static_cast<unsigned>(random_() % 100);
  size_t size = sizeRoll < 40 ? 1 + random_() % 64 : sizeRoll < 65 ? 200 + random_() % 800 : 1500 + random_() % 2500;
  size = std::min(size, isVolatile ? kMaxVolatileData : kMaxNvData);

  op.Kind = roll < 35 ? OpKind::Append : OpKind::Set;
  const size_t kept = op.Kind == OpKind::Append && exists ? found->second.Data.size() : 0;
  // The volatile store holds all three volatile names at their largest.
  if (kept + size > (isVolatile ? 2 * kMaxVolatileData : kMaxAppended)) op.Kind = OpKind::Set;

  if (!isVolatile && (op.Attributes & kNv) != 0) {
    // Keep the compacted NV store inside the budget: shrink the value, or delete instead.
    Model after = Now;
    // kept stays nonzero when an oversized append was just turned into a set, so Kind is tested
    // again. With 5000 bytes kept and 2000 new, the set counts 2000, not 7000.
    const size_t total = (op.Kind == OpKind::Append ? kept : 0) + size;
    after.Variables[op.Name] = VarValue{op.Attributes, Bytes(total)};
    // Halves only the new bytes, for example 3000, 1500, 750, down to 1. What an append keeps
    // cannot shrink, so the budget may still be exceeded afterwards.
    while (after.NvLiveBytes() > kNvBudget && size > 1) {
      size = size / 2;
      after.Variables[op.Name].Data.resize((op.Kind == OpKind::Append ? kept : 0) + size);
    }
    if (after.NvLiveBytes() > kNvBudget) {
      op.Kind = OpKind::Delete;
      return op;
    }
  }
  op.Data = Pattern(size);
  op.Payload = op.Data;
  // Added last, so that the deletes returned above do not carry the append flag.
  if (op.Kind == OpKind::Append) op.Attributes |= kAppend;
  return op;
}

// Writes through the authenticated layer, in setup mode: hashes appended to db (any signer may),
// and private authenticated variables bound to the db key, which creates, updates, appends to and
// deletes them; another key's write to one must be refused.
Operation Workload::AuthenticatedWrite(const Model& Now) {
  Operation op;
  op.Signed = true;
  // Each signed request gets a later time than the one before, since a time-based authenticated
  // variable refuses a replacement whose timestamp is not newer. The clock counts seconds: 90061
  // becomes 2 January, 01:01:01.
  ++clock_;
  const EFI_TIME time = authtest::TimeStamp(2030, 1, static_cast<uint8_t>(1 + clock_ / 86400),
                                            static_cast<uint8_t>(clock_ / 3600 % 24), static_cast<uint8_t>(clock_ / 60 % 60),
                                            static_cast<uint8_t>(clock_ % 60));
  authtest::SignOptions options;
  options.signers = {&authtest::Key("db")};
  const unsigned roll = static_cast<unsigned>(random_() % 100);
  // Once the limit on appends is reached, these rolls fall through to the private variables, where
  // they become forged writes if the chosen one exists.
  if (roll < 30 && Now.DbAppends < kMaxDbAppends) {
    op.Kind = OpKind::DbAppend;
    op.Name = u"db";
    op.Attributes = kAuthenticated | kAppend;
    Bytes hash(32);
    for (uint8_t& b : hash) b = static_cast<uint8_t>(random_());
    op.Payload = authtest::Sha256List({hash});
    op.Data = authtest::SignedRequest(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, op.Attributes, time, op.Payload, options);
    return op;
  }
  op.Name = random_() % 2 == 0 ? u"Auth0" : u"Auth1";
  op.Attributes = kAuthenticated;
  const auto found = Now.Variables.find(op.Name);
  const bool exists = found != Now.Variables.end();
  if (exists && roll < 40) {
    op.Kind = OpKind::ForgedWrite;
    op.Payload = Pattern(8);
    // Replaces the signer before the request is built at the end, so the write is well formed but
    // signed by the wrong key.
    options.signers = {&authtest::Key("other")};
  } else if (exists && roll < 55) {
    op.Kind = OpKind::Delete;
  } else if (exists && roll < 75 && found->second.Data.size() < 1500) {
    op.Kind = OpKind::Append;
    op.Attributes |= kAppend;
    op.Payload = Pattern(1 + random_() % 200);
  } else {
    op.Kind = OpKind::Set;
    op.Payload = Pattern(1 + random_() % 600);
  }
  if (op.Kind == OpKind::Set || op.Kind == OpKind::Append) {
    // Expect supplies the resulting model, so an append is measured at its full grown length.
    Model after = Expect(Now, op).After;
    if (after.NvLiveBytes() > kNvBudget) {
      op.Kind = OpKind::Delete;
      op.Attributes = kAuthenticated;
      op.Payload.clear();
      // Deleting a missing variable would not test ownership, so an ordinary write is drawn
      // instead; the clock tick and the random draws already spent are not taken back.
      if (!exists) return VariableWrite(Now);
    }
  }
  // Signed only now because the signature covers the name, attributes, time and payload, all of
  // which may change above.
  op.Data = authtest::SignedRequest(op.Name, kVendor, op.Attributes, time, op.Payload, options);
  return op;
}

}  // namespace crash
