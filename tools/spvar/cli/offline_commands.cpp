// The commands that need no partition: the store decoder and the Secure Boot file makers.
#include <cstring>
#include <ostream>

#include "auth_files.h"
#include "authenticode.h"
#include "commands.h"
#include "store_decoder.h"
#include "store_verdict.h"
#include "text_forms.h"

namespace spvar {

namespace {

EFI_GUID GuidOption(const Args& args, const char* option, const EFI_GUID& fallback) {
  auto text = args.Value(option);
  if (!text) return fallback;
  auto guid = ParseVendor(*text);
  if (!guid) {
    throw UsageError(std::string(option) + " " + Printable(*text) +
                     " is neither a GUID in 8-4-4-4-12 form nor a vendor name (see `spvar guids`)");
  }
  return *guid;
}

// Values of an option that may be repeated, joined by commas: "--x509 a.pem,b.pem".
std::vector<std::string> ListOption(const Args& args, const char* option) {
  std::vector<std::string> items;
  auto text = args.Value(option);
  if (!text) return items;
  size_t start = 0;
  while (start <= text->size()) {
    const size_t comma = text->find(',', start);
    const std::string item = text->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item.empty()) throw UsageError(std::string(option) + " has an empty item");
    items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

template <typename F>
auto OnHost(const std::string& what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const CommandFailure&) {
    throw;
  } catch (const std::exception& e) {
    FailOnHost(what + ": " + e.what());
  }
}

}  // namespace

void RunDump(Session& session, const Args& args, std::ostream& out) {
  // The store is read under the run's lock, so a run writing it meanwhile cannot tear the picture.
  std::string path;
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
  if (args.Positional.empty()) {
    StoreFile& store = session.Store(false);
    path = store.Path();
    bytes = store.Contents();
    size = store.Size();
  } else {
    path = args.Positional[0];
    bytes = ReadFileBytes(path);
    size = bytes.size();
  }
  StoreDump dump = DecodeStore(bytes);
  dump.FileSize = size;
  // Judged for a partition of the geometry the store itself has (its header, else its size).
  const STORE_GEOMETRY geometry = dump.VolumeSize == StoreVolumeSize(FIELD_STORE_GEOMETRY) ? FIELD_STORE_GEOMETRY
                                                                                           : DEFAULT_STORE_GEOMETRY;
  dump.NextStart = JudgeStore(bytes, size, geometry).NextStart;
  out << (args.Has("--json") ? RenderDumpJson(dump) : RenderDumpText(dump));
  if (!dump.Problems.empty()) {
    throw CommandFailure(kExitDamagedStore, path + ": " + std::to_string(dump.Problems.size()) +
                                                " problem(s), the first: " + dump.Problems.front().What);
  }
}

void RunEsl(Session&, const Args& args, std::ostream&) {
  const auto certificates = ListOption(args, "--x509");
  const auto hashes = ListOption(args, "--sha256");
  const auto images = ListOption(args, "--pe");
  if (certificates.empty() == (hashes.empty() && images.empty())) {
    throw UsageError("give either --x509, or --sha256 and --pe");
  }
  const auto output = args.Value("--out");
  if (!output) throw UsageError("--out is required");
  const EFI_GUID owner = GuidOption(args, "--owner", EFI_GUID{});
  Bytes lists;
  for (const std::string& path : certificates) {
    const Bytes list = OnHost(path, [&] { return X509SignatureList(LoadCertificateDer(path), owner); });
    lists.insert(lists.end(), list.begin(), list.end());
  }
  if (!hashes.empty() || !images.empty()) {
    std::vector<Bytes> digests;
    for (const std::string& hex : hashes) {
      auto bytes = FromHex(hex);
      if (!bytes || bytes->size() != 32) throw UsageError("--sha256 " + Printable(hex) + " is not 64 hex digits");
      digests.push_back(*bytes);
    }
    // What a verifier looks up for an image is its Authenticode hash, not the hash of the file.
    for (const std::string& path : images) {
      const Bytes image = ReadFileBytes(path);
      digests.push_back(OnHost(path, [&] { return AuthenticodeSha256(image); }));
    }
    lists = Sha256SignatureList(digests, owner);
  }
  WriteFileBytes(*output, lists);
}

void RunGuids(Session&, const Args&, std::ostream& out) {
  for (const VendorName& v : VendorNames()) {
    out << FormatGuid(*v.Guid) << "  " << v.Name << std::string(v.Name[0] && std::strlen(v.Name) < 20 ? 20 - std::strlen(v.Name) : 1, ' ')
        << v.Description << "\n";
  }
}

void RunSign(Session&, const Args& args, std::ostream&) {
  const std::string name = args.Positional.at(0);
  VariableRef v = ResolveVariable(name, args);
  const int payloads = args.Has("--esl") + args.Has("--x509") + args.Has("--empty");
  if (payloads != 1) throw UsageError("give exactly one of --esl, --x509 and --empty");
  const auto key = args.Value("--key");
  const auto cert = args.Value("--cert");
  const auto output = args.Value("--out");
  if (!key || !cert || !output) throw UsageError("--key, --cert and --out are required");
  EFI_TIME time = CurrentTimestamp();
  if (auto text = args.Value("--timestamp")) {
    auto parsed = ParseTimestamp(*text);
    if (!parsed) {
      throw UsageError("--timestamp " + Printable(*text) +
                       " is not a UTC time YYYY-MM-DDTHH:MM:SS or \"YYYY-MM-DD HH:MM:SS\"");
    }
    time = *parsed;
  }
  uint32_t attributes = AttributesOption(args, 0x27);
  if (args.Has("--append")) attributes |= 0x40;

  Bytes payload;
  if (auto path = args.Value("--esl")) {
    payload = ReadFileBytes(*path);
  } else if (auto path = args.Value("--x509")) {
    const EFI_GUID owner = GuidOption(args, "--owner", EFI_GUID{});
    payload = OnHost(*path, [&] { return X509SignatureList(LoadCertificateDer(*path), owner); });
  }
  const Bytes file = OnHost("cannot sign", [&] {
    return SignAuthenticatedWrite(v.Name, v.Guid, attributes, time, payload, *key, *cert);
  });
  WriteFileBytes(*output, file);
}

}  // namespace spvar
