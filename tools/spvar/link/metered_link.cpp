// The counting that every way of booting the partition shares.
#include "partition_link.h"

namespace spvar {

platform::CommunicateFn MeteredLink::Transport() {
  return [this](const EFI_GUID& guid, std::vector<uint8_t>& body) {
    ++requests_;
    return Timed([&] { return transport_(guid, body); });
  };
}

LinkStats MeteredLink::Stats() const {
  const platform::RpmbCounters c = Storage().Counters();
  LinkStats s;
  s.StorageReads = c.ReadRequests;
  s.StorageWrites = c.WriteRequests;
  s.BytesRead = c.BytesRead;
  s.BytesWritten = c.BytesWritten;
  s.RequestsServed = requests_;
  s.SecondsInPartition = std::chrono::duration<double>(inPartition_).count();
  return s;
}

}  // namespace spvar
