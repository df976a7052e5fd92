// make_seeds OUTDIR [CERT.der SIGNED.der]: writes the seed corpus of every fuzz target, one folder
// per target under OUTDIR, from the project's own code: store images from booting RpmbFlash and
// SafeWrite (blank, formatted, after a replacement, and cut by a power loss at every write of one),
// their variable-store and work-space regions, MMI message sequences, PE32, PE32+ and TE images
// from the loader tests' writer, firmware volumes of such images with dependency expressions
// assembled by mkfv's code, communication requests, variable MM protocol sequences, variable-check inputs, and, when a DER
// certificate and a DER SignedData are given, signature-service inputs built around them.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/le.h"
#include "fuzz/support/booted_volume.h"
#include "guids.h"
#include "platform/var_client.h"
#include "support/auth_payloads.h"
#include "tests/loader/pe_writer.h"
#include "tools/mkfv/depex_assembler.h"
#include "tools/mkfv/volume_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Set once by main before any generator runs and read by Put for each seed, so no generator may be
// called earlier. Left empty, it would send the seeds to folders under the current directory.
fs::path gOut;

// Creates the target's folder on demand, which is harmless when it already exists, and opens the
// file truncated, so a second Put with the same target and name replaces the first. Seeds left by
// an earlier run under other names stay where they are.
void Put(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(gOut / target);
  std::ofstream file(gOut / target / name, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One test after the write covers both failures: a stream that did not open stays failed, and
  // the write on it does nothing.
  if (!file) throw std::runtime_error("cannot write " + (gOut / target / name).string());
}

Bytes Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The two arguments must be different vectors, because insert may not take its range from the
// vector it is growing.
void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
// Emits the low bytes of the value, lowest first, and silently drops the rest: 0x0EF1 in 2 bytes
// becomes F1 0E. The count must not exceed 8, since a longer shift of a 64-bit value is undefined.
void AppendLe(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
// Copies the GUID as it lies in memory, so its first three fields come out in the host's byte
// order, which is the layout the targets expect only on a little-endian host.
void AppendGuid(Bytes& out, const EFI_GUID& guid) {
  const auto* b = reinterpret_cast<const uint8_t*>(&guid);
  out.insert(out.end(), b, b + sizeof(guid));
}

// File and section types of the volumes (the values of include/ffs.h).
constexpr uint8_t kMmStandaloneFile = 0x0E;
constexpr uint8_t kPe32Section = 0x10;
constexpr uint8_t kTeSection = 0x12;
constexpr uint8_t kDepexSection = 0x1C;

// One arbitrary GUID in several roles: the caller of a fault-tolerant write group, the vendor of
// the test variables and the owner in signature lists.
constexpr EFI_GUID kOwner = {0x5EED5EED, 0x1111, 0x2222, {3, 3, 4, 4, 5, 5, 6, 6}};

// Store images and the regions of each, for the boot, journal and store-walk targets.
void StoreImages() {
  // A single volume object is rebooted for each image. The formatted image, taken first, is the
  // common starting point of the replacement and of every power cut, so those images differ only
  // in how far the replacement got.
  fuzzsupport::BootedVolume volume;
  std::vector<std::pair<std::string, Bytes>> images;
  // Kept as an empty file instead of 48 KiB of erased bytes, since Boot pads a short image with
  // 0xFF anyway.
  images.emplace_back("blank", Bytes());
  // One erased byte is enough to start from a fully erased medium, because Boot fills the rest
  // with 0xFF. Whatever the drivers write while starting then makes up the formatted image.
  const uint8_t blank = 0xFF;
  volume.Boot(&blank, 1);
  const Bytes formatted = volume.Medium();
  images.emplace_back("formatted", formatted);

  // A two-record group replacing bytes of two blocks of the variable store.
  auto replace = [&volume] {
    // Fetched anew on each call, because every Boot builds a new partition and a pointer kept from
    // the previous one would be stale. With no interface, or a refused allocation, the medium is
    // left as it was.
    MM_FTW_PROTOCOL* ftw = volume.Ftw();
    if (ftw == nullptr || EFI_ERROR(ftw->Allocate(ftw, &kOwner, 8, 2))) return;
    // The group is allocated for 8 private bytes and two writes, which must match the note and the
    // two calls below. The first covers bytes 0x40 to 0x63F of block 1, a partial block, and the
    // second replaces the whole of block 2.
    Bytes data(0x600, 0x5A);
    UINT8 note[8] = {'s', 'e', 'e', 'd', 0, 0, 0, 1};
    Bytes block(fuzzsupport::kBlockBytes, 0x33);
    (void)ftw->Write(ftw, 1, 0x40, data.size(), note, volume.FvbHandle(), data.data());
    (void)ftw->Write(ftw, 2, 0, fuzzsupport::kBlockBytes, note, volume.FvbHandle(), block.data());
  };
  // Starts from the same image as the cut runs below, so that write number n means the same step
  // of the replacement in the count and in each cut.
  volume.Boot(formatted.data(), formatted.size());
  const uint64_t writes = volume.Service().WritesDuring(replace);
  images.emplace_back("replaced", volume.Medium());
  // Each count n yields two images, one with that write lost and one with it torn, for instance
  // cut3-lost and cut3-torn. The cut is armed after Boot, so that it is counted from the
  // replacement and not from the start-up.
  for (uint64_t n = 1; n <= writes; ++n) {
    for (platform::CutWrite how : {platform::CutWrite::Lost, platform::CutWrite::Torn}) {
      volume.Boot(formatted.data(), formatted.size());
      volume.Service().CutPowerAfterWrites(n, how, 20);
      replace();
      images.emplace_back("cut" + std::to_string(n) + (how == platform::CutWrite::Lost ? "-lost" : "-torn"),
                          volume.Medium());
    }
  }
  for (const auto& [name, image] : images) {
    Put("boot", name, image);
    // The blank entry has no bytes to slice. The others come from Medium, which always returns
    // 0xC000 bytes, so the ranges up to 0x8000 below stay inside them.
    if (image.empty()) continue;
    // The first 0x4000 bytes, the variable store, serve two targets, and the next 0x4000 are the
    // journal's work space.
    Put("rpmb_store", name, Bytes(image.begin(), image.begin() + 0x4000));
    Put("varstore", name, Bytes(image.begin(), image.begin() + 0x4000));
    Put("ftw_journal", name, Bytes(image.begin() + 0x4000, image.begin() + 0x8000));
  }
}

// [flags, length (2), message]; flag 1 asks the target to fill in the volume base.
Bytes Chunk(uint8_t flags, uint64_t command, const Bytes& data) {
  // The message is an 8-byte command, an 8-byte slot preset to a recognisable pattern, and the
  // data. The chunk's length counts those 16 bytes too: the largest message here has 16 + 48 +
  // 0x1000 + 4 = 0x1044 bytes, stored as 44 10. The field has 16 bits, so a message must stay
  // below 64 KiB.
  Bytes message;
  AppendLe(message, command, 8);
  AppendLe(message, 0x1122334455667788ULL, 8);
  Append(message, data);
  Bytes chunk = {flags};
  AppendLe(chunk, message.size(), 2);
  Append(chunk, message);
  return chunk;
}

void MmiSequences() {
  // Caller GUID, private size 4 and two writes. The writes below carry 4 private bytes each to fit
  // this allocation.
  Bytes allocate;
  AppendGuid(allocate, kOwner);
  AppendLe(allocate, 4, 8);
  AppendLe(allocate, 2, 8);
  // Builds a 48-byte header, then the data, then the private bytes. The header's volume base stays
  // zero here because it is only known once the target has booted, so chunks with this data need
  // flag 1.
  auto write = [](uint64_t lba, uint64_t offset, uint64_t length, uint64_t privateSize) {
    Bytes data;
    AppendLe(data, lba, 8);
    AppendLe(data, offset, 8);
    AppendLe(data, privateSize, 8);
    AppendLe(data, 0, 8);        // volume base, filled in by the target
    AppendLe(data, 0xE36, 4);    // volume attributes
    AppendLe(data, 0, 4);
    AppendLe(data, length, 8);
    Append(data, Bytes(length, 0x77));
    Append(data, Bytes(privateSize, 0x42));
    return data;
  };
  Bytes query(49 + 4, 0);
  AppendLe(query, 0, 0);
  // The size word at offset 40 announces the 4 spare bytes added to the buffer, which equals the
  // private size of the group.
  common::WriteLe64(query.data() + 40, 4);
  Bytes restart(16, 0);

  Put("ftw_mmi", "max-block-size", Chunk(0, 1, Bytes(8, 0)));
  Bytes group = Chunk(0, 2, allocate);
  Append(group, Chunk(1, 3, write(0, 0x10, 0x80, 4)));
  Append(group, Chunk(0, 6, query));
  // The second write ends exactly at its block's end, 0xF00 + 0x100 = 0x1000, the last range that
  // still fits.
  Append(group, Chunk(1, 3, write(1, 0xF00, 0x100, 4)));
  Append(group, Chunk(0, 6, query));
  Put("ftw_mmi", "group", group);
  // Only one of the two allocated writes is made, so the group is still open when the restart and
  // the abort arrive.
  Bytes open = Chunk(0, 2, allocate);
  Append(open, Chunk(1, 3, write(2, 0, 0x1000, 4)));
  Append(open, Chunk(1, 4, restart));
  Append(open, Chunk(0, 5, Bytes()));
  Put("ftw_mmi", "restart-abort", open);
}

void Images() {
  const petest::ImageLayout pe = petest::BasicImage();
  Put("image", "pe32plus", petest::Write(pe));
  // A 32-bit image needs the 32-bit relocation type, so the layout is built with HIGHLOW before
  // the header format is switched. The TE image below uses DIR64 instead.
  petest::ImageLayout pe32 = petest::BasicImage({{0x2000, EFI_IMAGE_REL_BASED_HIGHLOW}});
  pe32.Pe32Plus = false;
  Put("image", "pe32", petest::Write(pe32));
  petest::ImageLayout bare = petest::BasicImage();
  bare.DosStub = false;
  bare.Machine = EFI_IMAGE_MACHINE_AARCH64;
  Put("image", "no-stub-aarch64", petest::Write(bare));
  const petest::ImageLayout inPlace = petest::BasicImage({{0x2000, EFI_IMAGE_REL_BASED_DIR64}}, true);
  // The layout passed to ToTe must be the one the PE bytes were written from, hence the same
  // object twice.
  Put("image", "te", petest::ToTe(inPlace, petest::Write(inPlace)));
}

// Variable MM protocol sequences, encoded by the normal world's own client and recorded instead
// of sent: [flags, length (2), message] per request, flag 1 for the end of DXE before it, flag 2
// for a runtime-cache context to be moved into the window, flag 4 for window bytes.
void VariableMessages() {
  // The callback stands in for the transport: it stores each request and reports success without
  // touching the body. The client therefore finds its own request where a reply would be, which is
  // why the results of its calls are ignored below.
  struct Recorder {
    Bytes Chunks;
    uint8_t NextFlags = 0;
  } recorder;
  platform::VarClient client([&recorder](const EFI_GUID&, std::vector<uint8_t>& body) {
    recorder.Chunks.push_back(recorder.NextFlags);
    AppendLe(recorder.Chunks, body.size(), 2);
    Append(recorder.Chunks, body);
    // Flags hold for one request only, so a caller sets them right before the call they are meant
    // for.
    recorder.NextFlags = 0;
    return true;
  });
  // Clearing after the write makes each file hold just the requests recorded since the previous
  // take.
  auto take = [&recorder](const std::string& name) {
    Put("variable", name, recorder.Chunks);
    recorder.Chunks.clear();
  };
  const EFI_GUID vendor = kOwner;
  const std::u16string name = platform::ToName("FuzzSeed");
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t attributes = 0;
  Bytes out;
  std::u16string next;
  EFI_GUID nextGuid = {};
  platform::VarQueryInfo info;

  (void)client.SetVariable(name, vendor, 0x7, data);
  (void)client.GetVariable(name, vendor, &attributes, &out);
  (void)client.GetNextVariableName(&next, &nextGuid);
  (void)client.QueryVariableInfo(0x7, &info);
  (void)client.SetVariable(name, vendor, 0x47, data);  // append
  take("set-get-append");

  (void)client.SetVariable(name, vendor, 0x7, data);
  (void)client.LockVariable(name, vendor);
  // Puts the end of DXE between the lock request and the deletion, so the deletion meets a
  // variable that was locked before that point.
  recorder.NextFlags = 1;
  (void)client.SetVariable(name, vendor, 0, {});
  (void)client.GetStatistics();
  uint64_t payload = 0;
  (void)client.GetPayloadSize(&payload);
  take("lock-delete");

  platform::VarProperty property;
  property.Property = 1;  // read-only
  property.Attributes = 0x7;
  property.MinSize = 1;
  property.MaxSize = 16;
  (void)client.SetProperty(name, vendor, property);
  (void)client.GetProperty(name, vendor, &property);
  (void)client.SetVariable(platform::ToName("BootOrder"), EFI_GLOBAL_VARIABLE, 0x7, {1, 0, 2, 0});
  take("properties-bootorder");

  (void)client.SetVariable(name, vendor, 0x6, data);  // volatile
  (void)client.ReadyToBoot();
  (void)client.ExitBootServices();
  (void)client.SetVariable(name, vendor, 0x7, data);
  (void)client.GetVariable(name, vendor, &attributes, &out);
  take("phases");

  // Two store headers in the window, then a context naming them.
  Bytes window = {0, 0};
  // A 28-byte store header: the format GUID, the size 0x4000 at offset 16, two marker bytes and
  // zeros. The two bytes ahead of it in the window chunk are the offset at which to place it, low
  // byte first.
  Bytes header(28, 0);
  std::memcpy(header.data(), &AUTH_VAR_STORE_FORMAT_GUID, 16);
  common::WriteLe32(header.data() + 16, 0x4000);
  header[20] = 0x5A;
  header[21] = 0xFE;
  Append(window, header);
  recorder.Chunks.push_back(4);
  AppendLe(recorder.Chunks, window.size(), 2);
  Append(recorder.Chunks, window);
  // The offset bytes 00 40 now read 0x4000; the header itself is sent again unchanged. These
  // chunks are pushed by hand because they are window contents, not requests of the client.
  window[1] = 0x40;  // at 0x4000
  recorder.Chunks.push_back(4);
  AppendLe(recorder.Chunks, window.size(), 2);
  Append(recorder.Chunks, window);
  platform::VarCacheInfo cacheInfo;
  (void)client.GetRuntimeCacheInfo(&cacheInfo);
  platform::VarCacheContext context;
  // The caches lie at 0 and 0x4000, each 0x4000 long by its header, so they end at 0x8000 and the
  // three flag bytes from 0xC000 on overlap neither.
  context.ReadLock = 0xC000;
  context.PendingUpdate = 0xC001;
  context.HobFlushComplete = 0xC002;
  context.HobCache = 0;
  context.NvCache = 0x4000;
  context.VolatileCache = 0;
  recorder.NextFlags = 2;
  (void)client.InitRuntimeCache(context);
  (void)client.SetVariable(name, vendor, 0x7, data);
  (void)client.SyncRuntimeCache();
  take("runtime-cache");

  // Secure Boot enrollment and a private authenticated variable, signed by the test keys.
  auto signedWrite = [&client](const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                               uint8_t second, const Bytes& payload, const char* signer) {
    authtest::SignOptions options;
    options.signers = {&authtest::Key(signer)};
    const Bytes request =
        authtest::SignedRequest(name, vendor, attributes, authtest::TimeStamp(2026, 1, 1, 0, 0, second), payload, options);
    // SignedRequest gets the name without a terminator, while the client is handed a copy with one
    // added.
    std::u16string terminated = name;
    terminated.push_back(0);
    (void)client.SetVariable(terminated, vendor, attributes, request);
  };
  constexpr uint32_t kAuthenticated = 0x27;
  // The order follows the chain of trust: PK is signed with its own key, KEK with the PK key, and
  // db with the KEK key. The timestamps rise by a second per write, since a replacement must be
  // newer than the stored value.
  signedWrite(u"PK", EFI_GLOBAL_VARIABLE, kAuthenticated, 0, authtest::X509List({authtest::Key("pk").der}), "pk");
  signedWrite(u"KEK", EFI_GLOBAL_VARIABLE, kAuthenticated, 1, authtest::X509List({authtest::Key("kek").der}), "pk");
  signedWrite(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthenticated, 2, authtest::X509List({authtest::Key("db").der}),
              "kek");
  signedWrite(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, kAuthenticated | 0x40, 3,
              authtest::Sha256List({authtest::FilledHash(0x5A)}), "kek");
  signedWrite(u"FuzzPrivate", vendor, kAuthenticated, 4, data, "other");
  (void)client.GetVariable(platform::ToName("SetupMode"), EFI_GLOBAL_VARIABLE, &attributes, &out);
  take("secure-boot");
}

// Firmware volumes of drivers with PE32 and TE images and the kinds of expression the partition uses.
void Volumes() {
  // A bad expression throws and ends the run in main, so a volume seed is never written without
  // its dependency.
  auto depex = [](const std::string& text) {
    mkfv::DepexResult result = mkfv::AssembleDepex(text);
    if (!result.Ok) throw std::runtime_error("depex: " + result.Error);
    return result.Bytes;
  };
  auto name = [](uint8_t n) {
    mkfv::GuidBytes g{};
    // Consecutive bytes starting at 0x40 + n: n = 1 gives 0x41 to 0x50 and n = 2 gives 0x42 to
    // 0x51, so files with different n have different names.
    for (int i = 0; i < 16; ++i) g[i] = static_cast<uint8_t>(0x40 + n + i);
    return g;
  };
  const std::string fvb = "d326d041-bd31-4c01-b5a8-628be87f0653";
  const std::string ftw = "3868fc3b-7e45-43a7-906c-4ba47de1754d";
  const Bytes pe = petest::Write(petest::BasicImage());
  const petest::ImageLayout inPlace = petest::BasicImage({{0x2000, EFI_IMAGE_REL_BASED_DIR64}}, true);
  const Bytes te = petest::ToTe(inPlace, petest::Write(inPlace));
  auto driver = [&](uint8_t n, const Bytes& image, uint8_t section, const std::string& expression) {
    return mkfv::FileSpec{kMmStandaloneFile, name(n), {{section, image}, {kDepexSection, depex(expression)}}};
  };
  // Expressions are postfix. PUSH ftw NOT PUSH fvb OR, for instance, means "ftw absent, or fvb
  // present", which holds from the start until ftw appears without fvb.
  std::vector<std::pair<std::string, std::vector<mkfv::FileSpec>>> volumes = {
      {"partition-order",
       {driver(1, pe, kPe32Section, "TRUE END"), driver(2, pe, kPe32Section, "PUSH " + fvb + " END"),
        driver(3, pe, kPe32Section, "PUSH " + fvb + " PUSH " + ftw + " AND END"),
        driver(4, te, kTeSection, "TRUE END")}},
      {"before-after",
       {driver(1, pe, kPe32Section, "PUSH " + ftw + " NOT PUSH " + fvb + " OR END"),
        driver(2, pe, kPe32Section, "BEFORE 41424344-4546-4748-494a-4b4c4d4e4f50 END"),
        driver(3, pe, kPe32Section, "AFTER 41424344-4546-4748-494a-4b4c4d4e4f50 END")}},
  };
  for (const auto& [file, files] : volumes) {
    mkfv::VolumeResult v = mkfv::BuildVolume(files, {});
    if (!v.Ok) throw std::runtime_error("volume: " + v.Error);
    Put("volume", file, v.Volume);
  }
}

// [offset + 64 (2), cpu, selector], then the header and body written at that offset.
void Communication() {
  auto request = [](uint16_t offset, uint8_t selector, const EFI_GUID& guid, const Bytes& body) {
    Bytes in;
    // The bias of 64 lets an unsigned field also express offsets before the window: 0 stands for
    // -64, and offset 0 is stored as 40 00.
    AppendLe(in, offset + 64u, 2);
    in.push_back(0);
    in.push_back(selector);
    AppendGuid(in, guid);
    AppendLe(in, body.size(), 8);
    Append(in, body);
    return in;
  };
  Put("communication", "reading-handler", request(0, 1 | 4, EFI_GLOBAL_VARIABLE, Bytes(64, 0x11)));
  Put("communication", "end-of-dxe", request(0, 1, EFI_MM_END_OF_DXE_PROTOCOL_GUID, Bytes()));
  // The 24-byte header and 16-byte body end exactly at the second page's end: 8192 - 40 + 24 + 16
  // = 8192.
  Put("communication", "at-window-end", request(2 * 4096 - 40, 1 | 4, EFI_GLOBAL_VARIABLE, Bytes(16, 0x22)));
  Put("communication", "direct-request", request(0, 2, EFI_GLOBAL_VARIABLE, Bytes(8, 0)));
}

// [0, name, guid, attributes (4)], then the payload.
void VariableChecks() {
  // The leading 0 selects the variable check, and name and guid are indexes into the target's
  // tables: 15 is BootOrder, and GUID 0 is the global variable GUID. Reordering those tables
  // changes what these seeds test.
  auto check = [](uint8_t name, uint8_t guid, uint32_t attributes, const Bytes& payload) {
    Bytes in = {0, name, guid};
    AppendLe(in, attributes, 4);
    Append(in, payload);
    return in;
  };
  Put("varcheck", "boot-order", check(15, 0, 7, {1, 0, 2, 0}));
  Bytes option;
  AppendLe(option, 1, 4);    // attributes
  AppendLe(option, 4, 2);    // file-path list length: the end node
  // The description "A" with its terminator, in 16-bit characters. The end node after it is 4
  // bytes long, which must agree with the list length above.
  Append(option, {'A', 0, 0, 0});
  Append(option, {0x7F, 0xFF, 4, 0});
  Put("varcheck", "boot-option", check(0, 0, 7, option));
  Put("varcheck", "lang-codes", check(8, 0, 6, {'e', 'n', 'g', 'f', 'r', 'a'}));
  Put("varcheck", "platform-lang", check(10, 0, 7, {'e', 'n', '-', 'U', 'S', 0}));
  Put("varcheck", "timeout", check(19, 0, 7, {5, 0}));
  Bytes devicePath = {1};  // the device-path validator
  Append(devicePath, {0x7F, 0xFF, 4, 0});
  Put("varcheck", "device-path", devicePath);
}

// Signature lists and signed data around a real certificate, behind the target's selector.
void Signatures(const Bytes& cert, const Bytes& signedData) {
  Bytes list;
  AppendGuid(list, EFI_CERT_X509_GUID);
  // List size: 28 bytes of list header, 16 of owner GUID and the certificate. The signature size
  // below leaves out the 28, so a 1000-byte certificate gives 1044 and 1016.
  AppendLe(list, 28 + 16 + cert.size(), 4);
  AppendLe(list, 0, 4);
  AppendLe(list, 16 + cert.size(), 4);
  AppendGuid(list, kOwner);
  Append(list, cert);
  Bytes checkList = {0, 2};  // db
  Append(checkList, list);
  Put("authvar", "db-list", checkList);
  // The length tells where the first list ends. The second is identical, so the merge meets an
  // entry that is already present. The 2-byte field limits the list to less than 64 KiB.
  Bytes merge = {1};
  AppendLe(merge, list.size(), 2);
  Append(merge, list);
  Append(merge, list);
  Put("authvar", "merge", merge);
  Bytes wrap = {2};
  Append(wrap, signedData);
  Put("authvar", "wrap", wrap);
  Bytes signers = {3};
  Append(signers, signedData);
  Put("authvar", "signers", signers);
  // Signed data and certificate carry lengths; the content needs none because it runs to the
  // input's end.
  Bytes verify = {4};
  AppendLe(verify, signedData.size(), 2);
  Append(verify, signedData);
  AppendLe(verify, cert.size(), 2);
  Append(verify, cert);
  Append(verify, {'c', 'o', 'n', 't', 'e', 'n', 't'});
  Put("authvar", "verify", verify);
  Bytes digest = {5};
  AppendLe(digest, cert.size(), 2);
  Append(digest, cert);
  Append(digest, cert);
  Put("authvar", "digest", digest);
  Bytes rsa = {6};
  Append(rsa, cert);
  Put("authvar", "rsa-key", rsa);

  // Authenticated writes: flags, target, attributes, the stored value's length and bytes, then an
  // EFI_VARIABLE_AUTHENTICATION_2 request carrying the signed data and a signature list.
  auto request = [&](const Bytes& payload) {
    // The year is stored low byte first, E6 07 for 2022, and the resize pads the time to its 16
    // bytes.
    Bytes r = {0xE6, 0x07, 1, 1, 0, 0, 0, 0};  // 2022-01-01 00:00:00
    r.resize(16, 0);
    // Counts the 8-byte certificate header, the 16-byte type GUID and the signed data, but neither
    // the time before it nor the payload after it, so a reader finds the payload at 16 plus this
    // length.
    AppendLe(r, 24 + signedData.size(), 4);
    AppendLe(r, 0x0200, 2);
    AppendLe(r, 0x0EF1, 2);
    AppendGuid(r, EFI_CERT_TYPE_PKCS7_GUID);
    Append(r, signedData);
    Append(r, payload);
    return r;
  };
  auto write = [&](uint8_t flags, uint8_t target, uint32_t attributes, const Bytes& stored, const Bytes& payload) {
    Bytes w = {flags, target};
    AppendLe(w, attributes, 4);
    AppendLe(w, stored.size(), 2);
    Append(w, stored);
    // Every write carries the same signed data as given on the command line; it is not made anew
    // for the target, attributes or payload.
    Append(w, request(payload));
    return w;
  };
  Put("authwrite", "pk-setup-mode", write(0, 0, 0x27, {}, list));
  Put("authwrite", "kek-user-mode", write(2, 1, 0x27, list, list));
  Put("authwrite", "db-append", write(2, 2, 0x67, list, list));
  Put("authwrite", "db-custom-mode", write(7, 2, 0x27, list, list));
  Put("authwrite", "private-create", write(0, 5, 0x27, {}, {1, 2, 3}));
  // An empty payload after a stored value asks for a deletion.
  Put("authwrite", "private-delete-present", write(1, 5, 0x27, {1}, {}));
}

}  // namespace

// Variable MM protocol sequences in the variable target's form: chunks of [flags (1, none here),
// length (2), body], a body being the function code, the ReturnStatus slot and the payload.
Bytes VarBody(uint64_t function, const Bytes& payload) {
  // Even an empty payload gives a 16-byte body, so the chunk then starts 00 10 00.
  Bytes body;
  AppendLe(body, function, 8);
  AppendLe(body, 0, 8);
  Append(body, payload);
  Bytes chunk;
  chunk.push_back(0);
  AppendLe(chunk, body.size(), 2);
  Append(chunk, body);
  return chunk;
}
Bytes VarAccess(const std::u16string& name, uint32_t attributes, const Bytes& data, uint64_t room = 0) {
  Bytes payload;
  AppendGuid(payload, kOwner);
  // With no data, room sets the size and reserves that many zero bytes for a read's result; with
  // data, room is ignored. Both empty gives size 0, which makes a write a deletion.
  AppendLe(payload, data.empty() ? room : data.size(), 8);
  // The size is in bytes and includes the terminator: "Nv" gives (2 + 1) * 2 = 6.
  AppendLe(payload, (name.size() + 1) * 2, 8);
  AppendLe(payload, attributes, 4);
  for (char16_t c : name) AppendLe(payload, c, 2);
  AppendLe(payload, 0, 2);
  Append(payload, data.empty() ? Bytes(room, 0) : data);
  return payload;
}
void VarServiceMmiSequences() {
  const Bytes value = {'v', 'a', 'l', 'u', 'e'};
  Bytes life;
  Append(life, VarBody(3, VarAccess(u"Nv", 0x7, value)));
  Append(life, VarBody(3, VarAccess(u"Nv", 0x47, value)));
  // The write and the append leave 5 + 5 = 10 bytes, so 16 bytes of room are enough for the read.
  Append(life, VarBody(1, VarAccess(u"Nv", 0, {}, 16)));
  Bytes next;
  AppendGuid(next, kOwner);
  AppendLe(next, 64, 8);
  // Sixty-four zero bytes are an empty name, which starts an enumeration, and also the room for
  // the name found.
  next.resize(next.size() + 64, 0);
  Append(life, VarBody(2, next));
  Append(life, VarBody(3, VarAccess(u"Volatile", 0x6, value)));
  Append(life, VarBody(3, VarAccess(u"Nv", 0x7, {})));
  Put("variable", "life", life);

  Bytes phases;
  Bytes query(32, 0);
  query[24] = 0x7;
  Append(phases, VarBody(4, query));
  Append(phases, VarBody(11, Bytes(8, 0)));
  Append(phases, VarBody(14, Bytes(32, 0)));
  Append(phases, VarBody(5, {}));
  Append(phases, VarBody(3, VarAccess(u"Late", 0x7, value)));
  Append(phases, VarBody(6, {}));
  Append(phases, VarBody(3, VarAccess(u"Late", 0x7, {'x'})));
  Put("variable", "phases", phases);

  Bytes property;
  AppendGuid(property, kOwner);
  AppendLe(property, 6, 8);
  AppendLe(property, 1, 2);
  AppendLe(property, 0, 2);
  AppendLe(property, 0x7, 4);
  AppendLe(property, 1, 8);
  // The largest size allowed is 4, while the value written to Pr below has 5 bytes, so that write
  // goes just over the limit.
  AppendLe(property, 4, 8);
  for (char16_t c : std::u16string(u"Pr")) AppendLe(property, c, 2);
  AppendLe(property, 0, 2);
  Bytes properties;
  Append(properties, VarBody(9, property));
  Append(properties, VarBody(10, property));
  Append(properties, VarBody(3, VarAccess(u"Pr", 0x7, value)));
  Append(properties, VarBody(8, {}));
  Append(properties, VarBody(3, VarAccess(u"LangCodes", 0x6, {'e', 'n', 'g', 'f', 'r', 'a'})));
  Append(properties, VarBody(3, VarAccess(u"PlatformLangCodes", 0x6, {'e', 'n', ';', 'f', 'r', 0})));
  // Comes after the list of codes because the language chosen, fr, is one of those the list names.
  Append(properties, VarBody(3, VarAccess(u"PlatformLang", 0x7, {'f', 'r', 0})));
  Put("variable", "properties-and-languages", properties);
}

int main(int argc, char** argv) {
  // The certificate and the signed data are useful only as a pair, so one without the other gets
  // the usage text and exit code 2.
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: make_seeds OUTDIR [CERT.der SIGNED.der]\n");
    return 2;
  }
  // The first failure ends the run with exit code 1; seeds already written stay on disk.
  try {
    gOut = argv[1];
    StoreImages();
    MmiSequences();
    Images();
    Volumes();
    VariableMessages();
    Communication();
    VariableChecks();
    VarServiceMmiSequences();
    // Both files are read before Signatures starts, so an unreadable one leaves no signature seeds
    // half written.
    if (argc == 4) Signatures(Read(argv[2]), Read(argv[3]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
