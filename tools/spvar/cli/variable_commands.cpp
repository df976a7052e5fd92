// The commands that boot the partition and speak the variable MM protocol to it, exactly as the
// normal world's runtime variable driver does.
#include <cctype>
#include <cstring>
#include <cstdio>
#include <ostream>

#include "store_geometry.h"
#include "auth_files.h"
#include "refusal_reason.h"
#include "store_decoder.h"
#include "common/le.h"
#include "commands.h"
#include "guids.h"
#include "text_forms.h"

namespace spvar {

namespace {

constexpr uint32_t kDefaultSetAttributes = 0x07;   // NV|BS|RT
constexpr uint32_t kDefaultAuthAttributes = 0x27;  // NV|BS|RT|AT
constexpr uint32_t kAppendWrite = 0x40;
constexpr uint32_t kTimeBasedAuthenticated = 0x20;
constexpr uint32_t kRuntimeAccess = 0x04;

std::string Under(const VariableRef& v) { return "\"" + v.Name + "\" under " + FormatGuid(v.Guid); }

void WriteRaw(std::ostream& out, const std::vector<uint8_t>& data) {
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The value of a variable, or nullopt when there is none; other failures end the command.
std::optional<std::vector<uint8_t>> ReadIfPresent(Session& session, const std::string& name, const EFI_GUID& guid,
                                                  uint32_t* attributes = nullptr) {
  std::vector<uint8_t> data;
  uint32_t attrs = 0;
  const EFI_STATUS status = session.Client().GetVariable(platform::ToName(name), guid, &attrs, &data);
  if (status == EFI_NOT_FOUND) return std::nullopt;
  if (EFI_ERROR(status)) FailWithStatus(status, "cannot read " + Under({name, guid}));
  if (attributes) *attributes = attrs;
  return data;
}

// The runtime variable driver learns the partition's payload ceiling and refuses a SetVariable
// that would exceed it before sending anything; the partition would not answer such a message.
void CheckFitsPayload(Session& session, const VariableRef& v, size_t dataSize) {
  constexpr uint64_t kAccessHeader = 36;  // GUID, DataSize, NameSize, Attributes
  uint64_t ceiling = 0;
  const EFI_STATUS status = session.Client().GetPayloadSize(&ceiling);
  if (EFI_ERROR(status)) FailWithStatus(status, "the partition did not tell its largest request");
  const uint64_t needed = kAccessHeader + (platform::ToName(v.Name).size() + 1) * 2 + dataSize;
  if (needed > ceiling) {
    // The largest request of a partition built for the field geometry (its scratch area, less
    // the record header, with the message's own 48 bytes).
    constexpr uint64_t kFieldCeiling = FIELD_STORE_GEOMETRY.ScratchSize + 48 - 60;
    std::string hint;
    if (needed <= kFieldCeiling && ceiling < kFieldCeiling) {
      hint = "; a partition built for the field store geometry (--fv images/x86_64-field/partition.fv) takes up to " +
             std::to_string(kFieldCeiling);
    }
    FailWithStatus(EFI_INVALID_PARAMETER, "cannot set " + Under(v) + ": its name and " + std::to_string(dataSize) +
                                              " bytes of data take a request of " + std::to_string(needed) +
                                              " bytes, and the partition takes at most " + std::to_string(ceiling) + hint);
  }
}

// The bytes of --hex: digits in pairs, blanks or colons between them allowed, "0x" in front too.
std::vector<uint8_t> HexOption(const std::string& text) {
  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  for (size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ' ' && c != ':' && c != '\t' && c != '\n') {
      throw UsageError("--hex " + Printable(text) + ": \"" + Printable(std::string(1, c)) + "\" is not a hex digit");
    }
  }
  auto bytes = FromHex(digits);
  if (!bytes) throw UsageError("--hex " + Printable(text) + " has an odd number of hex digits; each byte takes two");
  return *bytes;
}

// The file form of efivarfs: the attributes as a 32-bit little-endian word, then the value.
std::vector<uint8_t> EfivarfsFile(uint32_t attributes, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> file(4);
  common::WriteLe32(file.data(), attributes);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// The layout efivar -p prints: GUID, name, one attribute a line, then 16 bytes a line with the
// offset, the hex bytes and their ASCII.
std::string EfivarPrint(const VariableRef& v, uint32_t attributes, const std::vector<uint8_t>& data) {
  static const struct {
    uint32_t Bit;
    const char* Name;
  } kNames[] = {{0x01, "Non-Volatile"},
                {0x02, "Boot Service Access"},
                {0x04, "Runtime Service Access"},
                {0x08, "Hardware Error Record"},
                {0x10, "Authenticated Write Access"},
                {0x20, "Time-Based Authenticated Write Access"},
                {0x40, "Append Write"}};
  std::string out = "GUID: " + FormatGuid(v.Guid) + "\nName: \"" + v.Name + "\"\nAttributes:\n";
  for (const auto& n : kNames) {
    if (attributes & n.Bit) out += std::string("\t") + n.Name + "\n";
  }
  out += "Value:\n";
  char text[32];
  for (size_t line = 0; line < data.size(); line += 16) {
    std::snprintf(text, sizeof text, "%08zx  ", line);
    out += text;
    std::string ascii;
    for (size_t i = line; i < line + 16; ++i) {
      if (i < data.size()) {
        std::snprintf(text, sizeof text, "%02x ", data[i]);
        out += text;
        ascii += data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '.';
      } else {
        out += "   ";
        ascii += ' ';
      }
      if (i == line + 7) out += ' ';
    }
    out += " |" + ascii + "|\n";
  }
  return out;
}

// The time stamp of the variable's live record in the store file, as this run left it.
std::optional<EFI_TIME> StoredTimeStamp(Session& session, const VariableRef& v) {
  const StoreDump dump = DecodeStore(session.Store().Contents());
  if (!dump.Store.AuthFormat) return std::nullopt;
  for (const RecordDump& r : dump.Store.Records) {
    if (r.StandsForVariable && r.Name == v.Name && std::memcmp(&r.VendorGuid, &v.Guid, sizeof v.Guid) == 0) {
      return r.TimeStamp;
    }
  }
  return std::nullopt;
}

// Why an authenticated write was refused, looked for on the host: the partition says only which
// status it answered.
std::optional<std::string> ExplainRefusal(Session& session, const VariableRef& v, uint32_t attributes,
                                          const std::vector<uint8_t>& file) {
  try {
    AuthenticatedWrite w;
    w.Name = v.Name;
    w.Guid = v.Guid;
    w.Attributes = attributes;
    w.File = file;
    w.StoredTimeStamp = StoredTimeStamp(session, v);
    w.Pk = ReadIfPresent(session, "PK", EFI_GLOBAL_VARIABLE);
    w.Kek = ReadIfPresent(session, "KEK", EFI_GLOBAL_VARIABLE);
    const auto setupMode = ReadIfPresent(session, "SetupMode", EFI_GLOBAL_VARIABLE);
    w.SetupMode = setupMode && setupMode->size() == 1 && (*setupMode)[0] == 1;
    return FindRefusalReason(w);
  } catch (const std::exception&) {
    return std::nullopt;  // the reason is a help; the refusal stands either way
  }
}

std::string EntryCount(uint64_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

}  // namespace

void RunList(Session& session, const Args& args, std::ostream& out) {
  platform::VarClient& client = session.Client();
  std::vector<platform::VarName> names;
  const EFI_STATUS status = platform::ListVariables(client, &names);
  if (EFI_ERROR(status)) FailWithStatus(status, "the enumeration of the variables stopped");
  const bool json = args.Has("--json");
  if (json) out << "[";
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name = platform::FromName(names[i].Name);
    std::vector<uint8_t> data;
    uint32_t attributes = 0;
    const EFI_STATUS got = client.GetVariable(names[i].Name, names[i].Guid, &attributes, &data);
    if (EFI_ERROR(got)) FailWithStatus(got, "cannot read " + Under({name, names[i].Guid}) + ", which the enumeration gave");
    if (json) {
      out << (i ? "," : "") << "{\"name\":" << JsonString(name) << ",\"guid\":" << JsonString(FormatGuid(names[i].Guid))
          << ",\"attributes\":" << attributes << ",\"size\":" << data.size() << "}";
    } else {
      out << FormatGuid(names[i].Guid) << "  " << FormatAttributes(attributes) << "  " << data.size() << "  " << name
          << "\n";
    }
  }
  if (json) out << "]\n";
}

void RunGet(Session& session, const Args& args, std::ostream& out) {
  const VariableRef v = ResolveVariable(args.Positional.at(0), args);
  const int forms = args.Has("--hex") + args.Has("--json") + args.Has("--efivarfs") + args.Has("--print");
  if (forms > 1) throw UsageError("--hex, --json, --efivarfs and --print exclude each other");
  if (args.Has("--out") && (args.Has("--hex") || args.Has("--json") || args.Has("--print"))) {
    throw UsageError("--out writes the value or, with --efivarfs, its efivarfs file; --hex, --json and --print print");
  }
  std::vector<uint8_t> data;
  uint32_t attributes = 0;
  const EFI_STATUS status = session.Client().GetVariable(platform::ToName(v.Name), v.Guid, &attributes, &data);
  if (status == EFI_NOT_FOUND) FailWithStatus(status, "no variable " + Under(v));
  if (EFI_ERROR(status)) FailWithStatus(status, "cannot read " + Under(v));
  if (args.Has("--efivarfs")) data = EfivarfsFile(attributes, data);
  if (auto path = args.Value("--out")) {
    WriteFileBytes(*path, data);
  } else if (args.Has("--print")) {
    out << EfivarPrint(v, attributes, data);
  } else if (args.Has("--hex")) {
    out << ToHex(data) << "\n";
  } else if (args.Has("--json")) {
    out << "{\"name\":" << JsonString(v.Name) << ",\"guid\":" << JsonString(FormatGuid(v.Guid))
        << ",\"attributes\":" << attributes << ",\"size\":" << data.size() << ",\"data\":" << JsonString(ToHex(data))
        << "}\n";
  } else {
    WriteRaw(out, data);
  }
}

void RunSet(Session& session, const Args& args, std::ostream&) {
  const VariableRef v = ResolveVariable(args.Positional.at(0), args);
  const int sources = args.Has("--data") + args.Has("--hex") + args.Has("--file") + args.Has("--efivarfs");
  if (sources != 1) throw UsageError("give exactly one of --data, --hex, --file and --efivarfs");
  if (args.Has("--efivarfs") && args.Has("--attrs")) {
    throw UsageError("--efivarfs FILE carries the attributes; --attrs cannot change them");
  }
  std::vector<uint8_t> data;
  std::optional<uint32_t> fileAttributes;
  if (auto text = args.Value("--data")) {
    data.assign(text->begin(), text->end());
  } else if (auto hex = args.Value("--hex")) {
    data = HexOption(*hex);
  } else if (auto efivarfs = args.Value("--efivarfs")) {
    data = ReadFileBytes(*efivarfs);
    if (data.size() < 4) {
      FailOnHost(*efivarfs + " holds " + std::to_string(data.size()) +
                 " bytes; an efivarfs file starts with 4 bytes of attributes");
    }
    fileAttributes = common::ReadLe32(data.data());
    data.erase(data.begin(), data.begin() + 4);
  } else {
    data = ReadFileBytes(*args.Value("--file"));
  }
  if (data.empty() && !args.Has("--append")) {
    // A write of no data deletes the variable; say so rather than answer with a status.
    throw UsageError("the value is empty, and a write of no data deletes a variable: use `spvar delete " +
                     Printable(args.Positional.at(0)) + "` for that");
  }
  uint32_t attributes = fileAttributes ? *fileAttributes : AttributesOption(args, kDefaultSetAttributes);
  if (args.Has("--append")) attributes |= kAppendWrite;
  CheckFitsPayload(session, v, data.size());
  const EFI_STATUS status = session.Client().SetVariable(platform::ToName(v.Name), v.Guid, attributes, data);
  if (EFI_ERROR(status)) {
    std::string what = "cannot set " + Under(v) + " with " + FormatAttributes(attributes);
    if (status == EFI_INVALID_PARAMETER && !(attributes & kRuntimeAccess) && !session.FirmwareView()) {
      what += " (this run sees the OS view, where only variables with runtime access (RT) can be written; "
              "--boot-time writes before end of DXE)";
    }
    // A time-based authenticated write carries its .auth descriptor in the data.
    if ((attributes & kTimeBasedAuthenticated) && status == EFI_SECURITY_VIOLATION && AuthPayloadOffset(data)) {
      if (auto reason = ExplainRefusal(session, v, attributes, data)) what += ": likely because " + *reason;
    }
    FailWithStatus(status, what);
  }
}

void RunDelete(Session& session, const Args& args, std::ostream&) {
  const VariableRef v = ResolveVariable(args.Positional.at(0), args);
  // A write of no data with no attributes deletes a variable that needs no signature.
  const EFI_STATUS status = session.Client().SetVariable(platform::ToName(v.Name), v.Guid, 0, {});
  if (status == EFI_NOT_FOUND) FailWithStatus(status, "no variable " + Under(v));
  if (EFI_ERROR(status)) FailWithStatus(status, "cannot delete " + Under(v));
}

void RunQuery(Session& session, const Args& args, std::ostream& out) {
  const uint32_t attributes = AttributesOption(args, kDefaultSetAttributes);
  platform::VarQueryInfo info;
  const EFI_STATUS status = session.Client().QueryVariableInfo(attributes, &info);
  if (EFI_ERROR(status)) FailWithStatus(status, "no storage information for " + FormatAttributes(attributes));
  if (args.Has("--json")) {
    out << "{\"attributes\":" << attributes << ",\"maximum_storage_size\":" << info.MaximumVariableStorageSize
        << ",\"remaining_storage_size\":" << info.RemainingVariableStorageSize
        << ",\"maximum_variable_size\":" << info.MaximumVariableSize << "}\n";
    return;
  }
  out << "maximum-storage-size " << info.MaximumVariableStorageSize << "\n"
      << "remaining-storage-size " << info.RemainingVariableStorageSize << "\n"
      << "maximum-variable-size " << info.MaximumVariableSize << "\n";
}

void RunEnroll(Session& session, const Args& args, std::ostream&) {
  const VariableRef v = ResolveVariable(args.Positional.at(0), args);
  const std::string& path = args.Positional.at(1);
  const std::vector<uint8_t> file = ReadFileBytes(path);
  // Checked here only to say what is wrong in words; the partition checks everything again.
  if (!AuthPayloadOffset(file)) {
    FailOnHost(path + " is not in the .auth layout (EFI_VARIABLE_AUTHENTICATION_2, then the payload)");
  }
  uint32_t attributes = AttributesOption(args, kDefaultAuthAttributes);
  if (args.Has("--append")) attributes |= kAppendWrite;
  CheckFitsPayload(session, v, file.size());
  const EFI_STATUS status = session.Client().SetVariable(platform::ToName(v.Name), v.Guid, attributes, file);
  if (EFI_ERROR(status)) {
    std::string what = "the partition refused " + path + " for " + Under(v) + " with " + FormatAttributes(attributes);
    if (auto reason = ExplainRefusal(session, v, attributes, file)) what += ": likely because " + *reason;
    FailWithStatus(status, what);
  }
}

void RunSecureBoot(Session& session, const Args& args, std::ostream& out) {
  struct Mode {
    const char* Name;
    EFI_GUID Guid;
  };
  const Mode modes[] = {{"SetupMode", EFI_GLOBAL_VARIABLE},
                        {"SecureBoot", EFI_GLOBAL_VARIABLE},
                        {"SecureBootEnable", SECURE_BOOT_ENABLE_GUID},
                        {"CustomMode", CUSTOM_MODE_GUID},
                        {"VendorKeys", EFI_GLOBAL_VARIABLE}};
  const Mode keys[] = {{"PK", EFI_GLOBAL_VARIABLE},
                       {"KEK", EFI_GLOBAL_VARIABLE},
                       {"db", EFI_IMAGE_SECURITY_DATABASE_GUID},
                       {"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID},
                       {"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID}};
  const bool json = args.Has("--json");
  if (json) out << "{";
  bool first = true;
  for (const Mode& m : modes) {
    auto value = ReadIfPresent(session, m.Name, m.Guid);
    // The mode variables are one byte; anything else is shown as it is, in hex.
    std::string text = !value ? "absent" : value->size() == 1 ? std::to_string((*value)[0]) : "0x" + ToHex(*value);
    if (json) {
      out << (first ? "" : ",") << JsonString(m.Name) << ":"
          << (!value ? "null" : value->size() == 1 ? std::to_string((*value)[0]) : JsonString(ToHex(*value)));
    } else {
      out << m.Name << " " << text << "\n";
    }
    first = false;
  }
  for (const Mode& k : keys) {
    auto value = ReadIfPresent(session, k.Name, k.Guid);
    const std::vector<std::string> lines = value ? DescribeSignatureLists(*value) : std::vector<std::string>{};
    if (json) {
      out << "," << JsonString(k.Name) << ":[";
      for (size_t i = 0; i < lines.size(); ++i) out << (i ? "," : "") << JsonString(lines[i]);
      out << "]";
    } else {
      out << k.Name << " " << (value ? EntryCount(lines.size()) : std::string("absent")) << "\n";
      for (const std::string& line : lines) out << "  " << line << "\n";
    }
  }
  if (json) out << "}\n";
}

void RunPhase(Session& session, const Args& args, std::ostream&) {
  const std::string& phase = args.Positional.at(0);
  if (phase != "end-of-dxe" && phase != "ready-to-boot" && phase != "exit-boot-services") {
    throw UsageError("unknown phase " + phase + " (end-of-dxe, ready-to-boot or exit-boot-services)");
  }
  if (!session.FirmwareView()) {
    throw UsageError("this run sees the partition as the OS does, with every phase signalled already; give "
                     "--boot-time to start before end of DXE and signal the phases yourself");
  }
  session.SignalPhase(phase);
}

}  // namespace spvar
