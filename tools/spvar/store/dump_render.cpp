// The two renderings of a decoded store: text for people (one fact a line, offsets in hex, so
// that a line can be found again with a hex viewer) and JSON for scripts.
#include <cstdio>
#include <sstream>

#include "guids.h"
#include "store_decoder.h"
#include "text_forms.h"

namespace spvar {

namespace {

std::string Hex(uint64_t value, int width = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llx", width, static_cast<unsigned long long>(value));
  return text;
}

const char* RegionName(Region region) {
  switch (region) {
    case Region::Volume: return "volume";
    case Region::VariableStore: return "variable-store";
    case Region::WorkSpace: return "work-space";
    case Region::Spare: return "spare";
  }
  return "volume";
}

std::string TimeText(const EFI_TIME& t) {
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  return text;
}

bool TimeIsZero(const EFI_TIME& t) {
  const auto* p = reinterpret_cast<const uint8_t*>(&t);
  for (size_t i = 0; i < sizeof t; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

std::string EntryStateText(uint8_t state) {
  if (state == 0xFF) return "free";
  std::string text;
  if ((state & 0x04) == 0) text = "done";
  else if ((state & 0x02) == 0) text = "records allocated";
  else if ((state & 0x01) == 0) text = "allocated";
  else text = "unknown";
  return text + " (" + Hex(state, 2) + ")";
}

std::string RecordStepText(uint8_t state) {
  std::string text = (state & 0x02) == 0 ? "spare done" : "spare pending";
  text += (state & 0x04) == 0 ? ", target done" : ", target pending";
  return text + " (" + Hex(state, 2) + ")";
}

std::string Preview(const std::vector<uint8_t>& data) {
  constexpr size_t kShown = 16;
  if (data.size() <= kShown) return ToHex(data);
  return ToHex(std::vector<uint8_t>(data.begin(), data.begin() + kShown)) + "...";
}

}  // namespace

std::string RenderDumpText(const StoreDump& d) {
  std::ostringstream out;
  out << "file: " << d.FileSize << " bytes\n";

  const VolumeHeaderDump& v = d.Volume;
  if (v.Blank) {
    out << "volume header at 0x0000: blank (the partition formats the store at its first start)\n";
  } else if (d.FileSize >= 0x48) {
    out << "volume header at 0x0000: " << (v.Valid ? "valid" : "invalid") << "\n";
    out << "  file system " << FormatGuid(v.FileSystemGuid) << ", length " << Hex(v.FvLength) << ", signature "
        << Hex(v.Signature) << ", attributes " << Hex(v.Attributes) << "\n";
    out << "  header length " << Hex(v.HeaderLength) << ", checksum " << Hex(v.Checksum, 4)
        << (v.ChecksumOk ? " (ok)" : " (wrong)") << ", revision " << unsigned(v.Revision) << "\n";
    out << "  block map:";
    for (const auto& b : v.BlockMap) out << " " << b.NumBlocks << " x " << b.Length;
    out << "\n";
  }

  const VariableStoreDump& s = d.Store;
  if (s.Present) {
    out << "variable store at " << Hex(s.Offset, 4) << ": " << s.Status;
    if (std::string(s.Status) == "valid") {
      out << ", " << (s.AuthFormat ? "authenticated" : "plain") << " records, size " << Hex(s.Size);
    }
    out << "\n";
    for (const RecordDump& r : s.Records) {
      out << "  " << Hex(r.Offset, 4) << "  " << RecordStateName(r.Kind) << " (" << Hex(r.State, 2) << ")";
      if (r.Kind == RecordStateKind::BeingReplaced) out << (r.StandsForVariable ? " current" : " superseded");
      if (r.Kind == RecordStateKind::Torn) {
        out << "  header of " << r.StoredLength << " bytes, sizes not committed\n";
        continue;
      }
      out << "  " << FormatAttributes(r.Attributes) << "  " << FormatGuid(r.VendorGuid) << "  ";
      // A record torn while its name was written holds erased bytes where the name should be.
      if (r.NameWellFormed) {
        out << JsonString(r.Name);
      } else {
        out << "(no terminated name in " << r.NameSize << " bytes)";
      }
      out << "  " << r.DataSize << " bytes";
      if (!r.Data.empty()) out << "  " << Preview(r.Data);
      if (s.AuthFormat && !TimeIsZero(r.TimeStamp)) out << "  time " << TimeText(r.TimeStamp);
      out << "\n";
    }
    if (std::string(s.Status) == "valid") {
      out << "  used to " << Hex(s.UsedEnd, 4) << ", free " << s.FreeBytes << " bytes"
          << (s.FreeNotErased == 0 ? " (erased)" : ", " + std::to_string(s.FreeNotErased) + " of them not erased")
          << "\n";
    }
  }

  const WorkSpaceDump& w = d.WorkSpace;
  if (w.Present) {
    out << "fault-tolerant-write work space at " << Hex(d.RegionSize) << ": " << w.Status;
    if (std::string(w.Status) == "valid") out << ", journal " << w.Journal;
    out << "\n";
    for (const JournalEntryDump& e : w.Entries) {
      out << "  entry " << Hex(e.Offset, 4) << "  " << EntryStateText(e.State) << "  owner " << FormatGuid(e.Owner)
          << "  " << e.RecordCount << " record(s), private size " << e.PrivateSize << "\n";
      for (const JournalRecordDump& r : e.Records) {
        out << "    record " << Hex(r.Offset, 4) << "  " << RecordStepText(r.State) << "  lba " << r.TargetLba
            << " offset " << Hex(r.TargetOffset) << " length " << Hex(r.DataLength) << " delta " << r.TargetDelta
            << "\n";
      }
    }
    if (std::string(w.Status) == "valid") {
      out << "  free from " << Hex(w.FreeOffset, 4)
          << (w.FreeNotErased == 0 ? " (erased)" : ", " + std::to_string(w.FreeNotErased) + " bytes not erased") << "\n";
    }
    if (w.StagedWrite) {
      out << "  the next start finishes a replacement of " << Hex(w.StagedFrom, 4) << "\u2013" << Hex(w.StagedTo, 4)
          << " from the spare";
      if (std::string(w.NextStartStore) != "not checked") out << "; the store it produces: " << w.NextStartStore;
      out << "\n";
    }
  }
  if (d.Spare.Present) {
    out << "spare area at " << Hex(2 * d.RegionSize) << ": "
        << (d.Spare.NotErased == 0 ? std::string("erased") : std::to_string(d.Spare.NotErased) + " bytes not erased")
        << "\n";
  }

  if (!d.NextStart.empty()) out << "next start: the partition " << d.NextStart << "\n";
  if (d.Problems.empty()) {
    out << "problems: none\n";
  } else {
    out << "problems: " << d.Problems.size() << "\n";
    for (const Problem& p : d.Problems) out << "  " << RegionName(p.Where) << " " << Hex(p.Offset, 4) << ": " << p.What << "\n";
  }
  return out.str();
}

std::string RenderDumpJson(const StoreDump& d) {
  std::ostringstream out;
  out << "{\"file_size\":" << d.FileSize;

  const VolumeHeaderDump& v = d.Volume;
  out << ",\"volume\":{\"blank\":" << (v.Blank ? "true" : "false") << ",\"valid\":" << (v.Valid ? "true" : "false")
      << ",\"file_system_guid\":" << JsonString(FormatGuid(v.FileSystemGuid)) << ",\"length\":" << v.FvLength
      << ",\"signature\":" << v.Signature << ",\"attributes\":" << v.Attributes
      << ",\"header_length\":" << v.HeaderLength << ",\"checksum\":" << v.Checksum
      << ",\"checksum_ok\":" << (v.ChecksumOk ? "true" : "false") << ",\"revision\":" << unsigned(v.Revision)
      << ",\"block_map\":[";
  for (size_t i = 0; i < v.BlockMap.size(); ++i) {
    out << (i ? "," : "") << "{\"blocks\":" << v.BlockMap[i].NumBlocks << ",\"length\":" << v.BlockMap[i].Length << "}";
  }
  out << "]}";

  const VariableStoreDump& s = d.Store;
  out << ",\"variable_store\":{\"present\":" << (s.Present ? "true" : "false") << ",\"offset\":" << s.Offset
      << ",\"status\":" << JsonString(s.Status) << ",\"format\":" << JsonString(s.AuthFormat ? "authenticated" : "plain")
      << ",\"size\":" << s.Size << ",\"records\":[";
  for (size_t i = 0; i < s.Records.size(); ++i) {
    const RecordDump& r = s.Records[i];
    out << (i ? "," : "") << "{\"offset\":" << r.Offset << ",\"state\":" << unsigned(r.State)
        << ",\"state_name\":" << JsonString(RecordStateName(r.Kind))
        << ",\"current\":" << (r.StandsForVariable ? "true" : "false") << ",\"name\":" << JsonString(r.Name)
        << ",\"name_well_formed\":" << (r.NameWellFormed ? "true" : "false")
        << ",\"guid\":" << JsonString(FormatGuid(r.VendorGuid)) << ",\"attributes\":" << r.Attributes
        << ",\"name_size\":" << r.NameSize << ",\"data_size\":" << r.DataSize << ",\"stored_length\":" << r.StoredLength
        << ",\"data\":" << JsonString(ToHex(r.Data));
    if (s.AuthFormat) {
      out << ",\"monotonic_count\":" << r.MonotonicCount << ",\"timestamp\":" << JsonString(TimeText(r.TimeStamp))
          << ",\"key_index\":" << r.KeyIndex;
    }
    out << "}";
  }
  out << "],\"used_end\":" << s.UsedEnd << ",\"free_bytes\":" << s.FreeBytes
      << ",\"free_not_erased\":" << s.FreeNotErased << "}";

  const WorkSpaceDump& w = d.WorkSpace;
  out << ",\"work_space\":{\"present\":" << (w.Present ? "true" : "false") << ",\"status\":" << JsonString(w.Status)
      << ",\"journal\":" << JsonString(w.Journal) << ",\"entries\":[";
  for (size_t i = 0; i < w.Entries.size(); ++i) {
    const JournalEntryDump& e = w.Entries[i];
    out << (i ? "," : "") << "{\"offset\":" << e.Offset << ",\"state\":" << unsigned(e.State)
        << ",\"owner\":" << JsonString(FormatGuid(e.Owner)) << ",\"record_count\":" << e.RecordCount
        << ",\"private_size\":" << e.PrivateSize << ",\"records\":[";
    for (size_t j = 0; j < e.Records.size(); ++j) {
      const JournalRecordDump& r = e.Records[j];
      out << (j ? "," : "") << "{\"offset\":" << r.Offset << ",\"state\":" << unsigned(r.State)
          << ",\"target_lba\":" << r.TargetLba << ",\"target_offset\":" << r.TargetOffset
          << ",\"data_length\":" << r.DataLength << ",\"target_delta\":" << r.TargetDelta << "}";
    }
    out << "]}";
  }
  out << "],\"free_offset\":" << w.FreeOffset << ",\"free_not_erased\":" << w.FreeNotErased;
  if (w.StagedWrite) {
    out << ",\"staged_write\":{\"from\":" << w.StagedFrom << ",\"to\":" << w.StagedTo
        << ",\"next_start_store\":" << JsonString(w.NextStartStore) << "}";
  }
  out << "}";

  out << ",\"spare\":{\"present\":" << (d.Spare.Present ? "true" : "false") << ",\"not_erased\":" << d.Spare.NotErased
      << "}";

  if (!d.NextStart.empty()) out << ",\"next_start\":" << JsonString(d.NextStart);
  out << ",\"problems\":[";
  for (size_t i = 0; i < d.Problems.size(); ++i) {
    const Problem& p = d.Problems[i];
    out << (i ? "," : "") << "{\"region\":" << JsonString(RegionName(p.Where)) << ",\"offset\":" << p.Offset
        << ",\"message\":" << JsonString(p.What) << "}";
  }
  out << "]}\n";
  return out.str();
}

}  // namespace spvar
