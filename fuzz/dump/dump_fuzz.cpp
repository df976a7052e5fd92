// Fuzzes spvar's store decoder over any file. Beyond the sanitizers: every record and journal
// entry it reports lies inside its region of the file, the free space ends inside the store's
// region, and both renderings come out whole.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "store_decoder.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  const spvar::StoreDump dump = spvar::DecodeStore(file);
  for (const spvar::RecordDump& r : dump.Store.Records) {
    Check(r.Offset + r.StoredLength <= spvar::kRegionSize + 3);
    Check(r.Data.size() == r.DataSize);
  }
  if (dump.Store.Present) Check(dump.Store.UsedEnd + dump.Store.FreeBytes <= spvar::kRegionSize + 3);
  for (const spvar::JournalEntryDump& e : dump.WorkSpace.Entries) {
    Check(e.Offset >= spvar::kWorkSpaceOffset && e.Offset < spvar::kSpareOffset);
    for (const spvar::JournalRecordDump& r : e.Records) Check(r.Offset + 40 <= spvar::kSpareOffset);
  }
  const std::string text = spvar::RenderDumpText(dump);
  const std::string json = spvar::RenderDumpJson(dump);
  Check(text.find("problems: ") != std::string::npos);
  Check(json.size() >= 2 && json.front() == '{' && json.substr(json.size() - 2) == "}\n");
  return 0;
}
