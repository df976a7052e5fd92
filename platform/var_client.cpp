/*
 * Encodes each request as little-endian bytes in a vector, sends it, and decodes the answer from
 * the same vector. The typed calls lay out their payload, pass it through Send to Raw, which puts
 * the 16-byte header in front and takes it off again, and then read the answer at fixed offsets.
 * Since the answer may have any length, calls that decode one compare its size with the fields
 * they need first. No state is kept between calls except the transport, so an enumeration carries
 * its position in the name and GUID that the caller passes back in.
 */
#include "var_client.h"

#include <cstring>

#include "guids.h"

namespace platform {

namespace {

constexpr size_t kHeaderSize = 16;        // Function, ReturnStatus
// 16 + 8 + 8 + 4 = 36: the name follows the attributes directly, with no padding to an 8-byte
// boundary.
constexpr size_t kAccessNameOffset = 36;  // VAR_MM_ACCESS: Guid, DataSize, NameSize, Attributes
// 16 + 8 = 24. LockVariable sends this same layout.
constexpr size_t kNextNameOffset = 24;    // VAR_MM_NEXT_NAME: Guid, NameSize
// GUID (16), name size (8), then the property: 2 + 2 + 4 + 8 + 8 = 24 bytes, which makes 48.
constexpr size_t kPropertyNameOffset = 48;
constexpr uint64_t kDefaultNameBuffer = 1024;

// The Put and Get helpers move single bytes, so neither the host's byte order nor the alignment of
// the offset matters. None of them grows the vector or checks the offset; the caller must have
// sized it.
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
uint64_t Get64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
void PutGuid(std::vector<uint8_t>& b, size_t at, const EFI_GUID& g) { std::memcpy(b.data() + at, &g, 16); }
EFI_GUID GetGuid(const std::vector<uint8_t>& b, size_t at) {
  EFI_GUID g;
  std::memcpy(&g, b.data() + at, 16);
  return g;
}
// Writes NameBytes(name) bytes including the terminator, so that much room must exist from the
// offset on.
void PutName(std::vector<uint8_t>& b, size_t at, const std::u16string& name) {
  for (size_t i = 0; i < name.size(); ++i) Put16(b, at + 2 * i, static_cast<uint16_t>(name[i]));
  Put16(b, at + 2 * name.size(), 0);
}
// Size in bytes, not units, with the terminator counted: "Boot" gives 2 * (4 + 1) = 10, and an
// empty name gives 2.
uint64_t NameBytes(const std::u16string& name) { return 2 * (name.size() + 1); }

// The name stored at At, up to its terminator or MaxBytes.
std::u16string GetName(const std::vector<uint8_t>& b, size_t at, uint64_t maxBytes) {
  std::u16string name;
  // Both bytes of a unit must lie within the limit and the vector, so an odd last byte is ignored.
  for (uint64_t i = 0; i + 1 < maxBytes && at + i + 1 < b.size(); i += 2) {
    char16_t c = static_cast<char16_t>(Get16(b, at + i));
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

}  // namespace

// Turns each UTF-8 sequence into a code point and then into one or two UTF-16 units. The result
// carries no terminator; PutName adds it when the name is encoded.
std::u16string ToName(std::string_view utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    size_t extra = 0;
    // The lead byte tells how many bytes follow and which of its low bits count. For E2 82 AC,
    // 0xE2 gives 2 with two bytes to come; adding six bits from each yields 0x82, then 0x20AC.
    if (c >= 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    }
    ++i;
    for (size_t k = 0; k < extra && i < utf8.size(); ++k, ++i) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    }
    // Code points beyond 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
    // upper bits give 0xD83D and lower ten bits 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string FromName(const std::u16string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    uint32_t cp = name[i];
    // Two units are joined only when a high surrogate is directly followed by a low one. A
    // surrogate on its own falls through and is written as a three-byte sequence.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The one place where a message is built and sent. Payload is both input and output, and it keeps
// the request's bytes when kNoAnswer is returned from the delivery check.
EFI_STATUS VarClient::Raw(uint64_t Function, std::vector<uint8_t>* Payload) {
  std::vector<uint8_t> body(kHeaderSize + Payload->size());
  Put64(body, 0, Function);
  Put64(body, 8, kNoAnswer);
  if (!Payload->empty()) std::memcpy(body.data() + kHeaderSize, Payload->data(), Payload->size());
  // The transport replaces the body, so its length is checked again before the status at offset 8
  // is read.
  if (!communicate_(MM_VARIABLE_PROTOCOL_GUID, body) || body.size() < kHeaderSize) return kNoAnswer;
  Payload->assign(body.begin() + kHeaderSize, body.end());
  return Get64(body, 8);
}

EFI_STATUS VarClient::GetVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes,
                                  std::vector<uint8_t>* Data, uint64_t BufferSize, uint64_t* DataSize) {
  uint64_t nameSize = NameBytes(Name);
  // The payload has room for the value as well as the name, because the answer comes back in the
  // same layout.
  std::vector<uint8_t> p(kAccessNameOffset + nameSize + BufferSize, 0);
  PutGuid(p, 0, Guid);
  Put64(p, 16, BufferSize);
  Put64(p, 24, nameSize);
  Put32(p, 32, 0);
  PutName(p, kAccessNameOffset, Name);
  EFI_STATUS status = Send(VarFunction::GetVariable, &p);
  if (status == kNoAnswer || p.size() < kAccessNameOffset) return status;
  // Read for failures too: with EFI_BUFFER_TOO_SMALL this field is the size that the retrying
  // overload needs.
  uint64_t size = Get64(p, 16);
  if (DataSize) *DataSize = size;
  if (Attributes) *Attributes = Get32(p, 32);
  if (status == EFI_SUCCESS && Data) {
    // The value is looked for behind the name as it was sent, using the request's name size and
    // not the one in the answer.
    size_t start = kAccessNameOffset + nameSize;
    // The reported size is cut to the bytes that really came back.
    size_t end = start + std::min<uint64_t>(size, p.size() - start);
    Data->assign(p.begin() + start, p.begin() + end);
  }
  return status;
}

EFI_STATUS VarClient::GetVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes,
                                  std::vector<uint8_t>* Data) {
  // A value of up to 256 bytes takes one round trip. For one of 300 bytes the first call sets
  // needed to 300 and the second offers exactly that; whatever the second returns is final.
  uint64_t needed = 0;
  EFI_STATUS status = GetVariable(Name, Guid, Attributes, Data, 256, &needed);
  if (status == EFI_BUFFER_TOO_SMALL) status = GetVariable(Name, Guid, Attributes, Data, needed, &needed);
  return status;
}

EFI_STATUS VarClient::SetVariable(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                                  const std::vector<uint8_t>& Data) {
  uint64_t nameSize = NameBytes(Name);
  std::vector<uint8_t> p(kAccessNameOffset + nameSize + Data.size(), 0);
  PutGuid(p, 0, Guid);
  Put64(p, 16, Data.size());
  Put64(p, 24, nameSize);
  Put32(p, 32, Attributes);
  PutName(p, kAccessNameOffset, Name);
  // The data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!Data.empty()) std::memcpy(p.data() + kAccessNameOffset + nameSize, Data.data(), Data.size());
  return Send(VarFunction::SetVariable, &p);
}

EFI_STATUS VarClient::GetNextVariableName(std::u16string* Name, EFI_GUID* Guid, uint64_t NameBufferSize,
                                          uint64_t* NameSize) {
  // Zero selects the default of 1024 bytes, or more when the current name is longer, so the name
  // to continue from fits.
  uint64_t buffer = NameBufferSize ? NameBufferSize : std::max<uint64_t>(kDefaultNameBuffer, NameBytes(*Name));
  std::vector<uint8_t> p(kNextNameOffset + buffer, 0);
  PutGuid(p, 0, *Guid);
  Put64(p, 16, buffer);
  // A caller may ask for a buffer smaller than the current name. The name is then left out, since
  // PutName would write past the vector, and the name area stays zero.
  if (NameBytes(*Name) <= buffer) PutName(p, kNextNameOffset, *Name);
  EFI_STATUS status = Send(VarFunction::GetNextVariableName, &p);
  if (status == kNoAnswer || p.size() < kNextNameOffset) return status;
  if (NameSize) *NameSize = Get64(p, 16);
  // Name and Guid change only on success, so after a failure the caller can repeat the call from
  // the same position.
  if (status == EFI_SUCCESS) {
    *Guid = GetGuid(p, 0);
    *Name = GetName(p, kNextNameOffset, p.size() - kNextNameOffset);
  }
  return status;
}

EFI_STATUS VarClient::QueryVariableInfo(uint32_t Attributes, VarQueryInfo* Info) {
  // Three 64-bit results at 0, 8 and 16, then the attributes at 24. The answer needs only the
  // first 24 bytes.
  std::vector<uint8_t> p(32, 0);
  Put32(p, 24, Attributes);
  EFI_STATUS status = Send(VarFunction::QueryVariableInfo, &p);
  if (status == EFI_SUCCESS && p.size() >= 24) {
    Info->MaximumVariableStorageSize = Get64(p, 0);
    Info->RemainingVariableStorageSize = Get64(p, 8);
    Info->MaximumVariableSize = Get64(p, 16);
  }
  return status;
}

EFI_STATUS VarClient::ReadyToBoot() {
  std::vector<uint8_t> p;
  return Send(VarFunction::ReadyToBoot, &p);
}

EFI_STATUS VarClient::ExitBootServices() {
  std::vector<uint8_t> p;
  return Send(VarFunction::ExitBootServices, &p);
}

EFI_STATUS VarClient::GetStatistics() {
  std::vector<uint8_t> p;
  return Send(VarFunction::GetStatistics, &p);
}

EFI_STATUS VarClient::LockVariable(const std::u16string& Name, const EFI_GUID& Guid) {
  uint64_t nameSize = NameBytes(Name);
  std::vector<uint8_t> p(kNextNameOffset + nameSize, 0);
  PutGuid(p, 0, Guid);
  Put64(p, 16, nameSize);
  PutName(p, kNextNameOffset, Name);
  return Send(VarFunction::LockVariable, &p);
}

namespace {
// Shared by SetProperty and GetProperty, so both use the same offsets. GetProperty passes a
// default property, whose fields the answer overwrites.
std::vector<uint8_t> PropertyPayload(const std::u16string& Name, const EFI_GUID& Guid, const VarProperty& Property) {
  uint64_t nameSize = NameBytes(Name);
  std::vector<uint8_t> p(kPropertyNameOffset + nameSize, 0);
  PutGuid(p, 0, Guid);
  Put64(p, 16, nameSize);
  Put16(p, 24, Property.Revision);
  Put16(p, 26, Property.Property);
  Put32(p, 28, Property.Attributes);
  Put64(p, 32, Property.MinSize);
  Put64(p, 40, Property.MaxSize);
  PutName(p, kPropertyNameOffset, Name);
  return p;
}
}  // namespace

EFI_STATUS VarClient::SetProperty(const std::u16string& Name, const EFI_GUID& Guid, const VarProperty& Property) {
  std::vector<uint8_t> p = PropertyPayload(Name, Guid, Property);
  return Send(VarFunction::SetProperty, &p);
}

EFI_STATUS VarClient::GetProperty(const std::u16string& Name, const EFI_GUID& Guid, VarProperty* Property) {
  std::vector<uint8_t> p = PropertyPayload(Name, Guid, VarProperty{});
  EFI_STATUS status = Send(VarFunction::GetProperty, &p);
  // The fields all lie before the name, so an answer without the name is still enough.
  if (status == EFI_SUCCESS && p.size() >= kPropertyNameOffset) {
    Property->Revision = Get16(p, 24);
    Property->Property = Get16(p, 26);
    Property->Attributes = Get32(p, 28);
    Property->MinSize = Get64(p, 32);
    Property->MaxSize = Get64(p, 40);
  }
  return status;
}

EFI_STATUS VarClient::GetPayloadSize(uint64_t* PayloadSize) {
  std::vector<uint8_t> p(8, 0);
  EFI_STATUS status = Send(VarFunction::GetPayloadSize, &p);
  if (status == EFI_SUCCESS && p.size() >= 8) *PayloadSize = Get64(p, 0);
  return status;
}

EFI_STATUS VarClient::InitRuntimeCache(const VarCacheContext& Context) {
  // Six 64-bit values, 8 bytes apart: 6 * 8 = 48.
  std::vector<uint8_t> p(48, 0);
  Put64(p, 0, Context.ReadLock);
  Put64(p, 8, Context.PendingUpdate);
  Put64(p, 16, Context.HobFlushComplete);
  Put64(p, 24, Context.HobCache);
  Put64(p, 32, Context.NvCache);
  Put64(p, 40, Context.VolatileCache);
  return Send(VarFunction::InitRuntimeCache, &p);
}

EFI_STATUS VarClient::SyncRuntimeCache() {
  std::vector<uint8_t> p;
  return Send(VarFunction::SyncRuntimeCache, &p);
}

EFI_STATUS VarClient::GetRuntimeCacheInfo(VarCacheInfo* Info) {
  std::vector<uint8_t> p(32, 0);
  EFI_STATUS status = Send(VarFunction::GetRuntimeCacheInfo, &p);
  // The last field is the single byte at 24, so 25 bytes are enough although 32 are sent.
  if (status == EFI_SUCCESS && p.size() >= 25) {
    Info->HobStoreSize = Get64(p, 0);
    Info->NvStoreSize = Get64(p, 8);
    Info->VolatileStoreSize = Get64(p, 16);
    Info->AuthFormat = p[24];
  }
  return status;
}

EFI_STATUS ListVariables(VarClient& Client, std::vector<VarName>* Names) {
  Names->clear();
  // An empty name with a zero GUID asks for the first variable; after that each answer is the
  // input of the next call.
  std::u16string name;
  EFI_GUID guid{};
  for (;;) {
    uint64_t needed = 0;
    EFI_STATUS status = Client.GetNextVariableName(&name, &guid, 0, &needed);
    if (status == EFI_BUFFER_TOO_SMALL) status = Client.GetNextVariableName(&name, &guid, needed, &needed);
    // Running out of names is the normal end, so a store without variables gives success and an
    // empty list. On other errors the names gathered so far stay in the list.
    if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (status != EFI_SUCCESS) return status;
    Names->push_back({name, guid});
  }
}

}  // namespace platform
