#include "peer_store_copy.h"

#include "common/mem.h"
#include "mm_variable_protocol.h"
#include "var_store_format.h"

namespace var {

namespace {

// The part of the store range [From, To) that lies in the window being written.
struct PeerWindow {
  UINT8* Peer;
  const UINT8* Source;
  UINTN Begin;
  UINTN End;

  bool Clip(UINTN* From, UINTN* To) const {
    if (*From < Begin) *From = Begin;
    if (*To > End) *To = End;
    return *From < *To;
  }
  void Copy(UINTN From, UINTN To) const {
    if (Clip(&From, &To)) common::CopyMem(Peer + From, Source + From, To - From);
  }
  void Fill(UINTN From, UINTN To, UINT8 Value) const {
    if (Clip(&From, &To)) common::SetMem(Peer + From, To - From, Value);
  }
};

}  // namespace

void CopyStoreToPeer(UINT8* Peer, UINT8* Source, UINTN Begin, UINTN End, bool AuthFormat, BootOnlyRecords Rule) {
  const PeerWindow window = {Peer, Source, Begin, End};
  if (Rule == BootOnlyRecords::Shown) {
    window.Copy(Begin, End);
    return;
  }
  constexpr UINTN kStateAt = offsetof(VAR_RECORD_HEADER, State);
  const UINTN header = RecordHeaderSize(AuthFormat);
  UINTN cursor = Begin;
  StoreWalker walk(StoreFirstRecord(Source), StoreEnd(Source), AuthFormat);
  for (; walk.Record() != nullptr; walk.Next()) {
    const RECORD_FIELDS& fields = walk.Fields();
    if ((fields.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) continue;
    const UINTN at = AddressOf(walk.Record()) - AddressOf(Source);
    const UINTN next = Align4(at + header + fields.NameSize + fields.DataSize);
    // Everything before this record as it is, then its header with the state a retired record
    // has (a state byte only loses bits), then zeros up to the next record.
    window.Copy(cursor, at + kStateAt);
    window.Fill(at + kStateAt, at + kStateAt + 1, static_cast<UINT8>(fields.State & MARK_DELETED));
    window.Copy(at + kStateAt + 1, at + header);
    window.Fill(at + header, next, 0);
    if (next > cursor) cursor = next;
  }
  // Past the last record the peer's reader finds nothing: the bytes there go out erased, so that
  // nothing a damaged record hides from the walk (the remains of older records) leaves either.
  const UINTN usedEnd = AddressOf(walk.Position()) - AddressOf(Source);
  window.Copy(cursor, usedEnd);
  window.Fill(usedEnd > cursor ? usedEnd : cursor, End, 0xFF);
}

}  // namespace var
