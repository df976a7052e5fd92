// The guest's end of the OP-TEE machine: opens a session with OP-TEE's StMM pseudo-TA (which
// loads and starts the partition), reports how that went, then forwards each MM communicate
// buffer the host sends over the virtio-serial port to the pseudo-TA's COMMUNICATE command and
// sends the buffer and the partition's response code back. It keeps no state of its own: the
// host decides what is sent. Exits when the host closes the port.
#include <dirent.h>
#include <fcntl.h>
#include <tee_client_api.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent_protocol.h"

namespace {

using namespace mmagent;

// The StMM pseudo-TA of OP-TEE's pta_stmm.h.
constexpr TEEC_UUID kStmmUuid = {0xed32d533, 0x99e6, 0x4209, {0x9c, 0xc0, 0x2d, 0x72, 0xcd, 0xd9, 0x98, 0xa7}};
constexpr uint32_t kCommunicate = 0;

bool ReadExact(int fd, void* bytes, size_t length) {
  auto* at = static_cast<uint8_t*>(bytes);
  while (length > 0) {
    const ssize_t n = read(fd, at, length);
    if (n <= 0) return false;
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* bytes, size_t length) {
  const auto* at = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    const ssize_t n = write(fd, at, length);
    if (n <= 0) return false;
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool Reply(int fd, uint32_t magic, TEEC_Result result, uint32_t origin, int64_t response, const uint8_t* data,
           uint32_t length) {
  const AgentReply reply = {magic, result, origin, length, response};
  return WriteAll(fd, &reply, sizeof(reply)) && WriteAll(fd, data, length);
}

// The port named NAME: virtio-serial ports list their names in sysfs.
std::string FindPort(const char* name) {
  DIR* dir = opendir("/sys/class/virtio-ports");
  if (dir == nullptr) return {};
  std::string found;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/sys/class/virtio-ports/") + entry->d_name;
    FILE* f = std::fopen((base + "/name").c_str(), "r");
    if (f == nullptr) continue;
    char text[64] = {};
    const bool read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    if (read && std::strncmp(text, name, std::strlen(name)) == 0 && text[std::strlen(name)] <= '\n') {
      found = std::string("/dev/") + entry->d_name;
      break;
    }
  }
  closedir(dir);
  return found;
}

int64_t Microseconds() {
  timespec t = {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "mm.0";
  std::string port;
  for (int tries = 0; tries < 100 && (port = FindPort(name)).empty(); ++tries) usleep(50000);
  const int fd = port.empty() ? -1 : open(port.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "mm-agent: no virtio-serial port %s\n", name);
    return 1;
  }
  TEEC_Context context;
  TEEC_Session session;
  uint32_t origin = 0;
  TEEC_Result result = TEEC_InitializeContext(nullptr, &context);
  const int64_t t0 = Microseconds();
  if (result == TEEC_SUCCESS) {
    TEEC_UUID uuid = kStmmUuid;
    result = TEEC_OpenSession(&context, &session, &uuid, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &origin);
  }
  if (!Reply(fd, AGENT_UP, result, origin, Microseconds() - t0, nullptr, 0) || result != TEEC_SUCCESS) return 1;

  std::vector<uint8_t> buffer(AGENT_MAX_BUFFER);
  for (;;) {
    AgentRequest request = {};
    if (!ReadExact(fd, &request, sizeof(request))) break;
    if (request.Magic != AGENT_REQUEST || request.Length > AGENT_MAX_BUFFER ||
        !ReadExact(fd, buffer.data(), request.Length)) {
      std::fprintf(stderr, "mm-agent: a malformed request\n");
      break;
    }
    TEEC_Operation op;
    std::memset(&op, 0, sizeof(op));
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INOUT, TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE);
    op.params[0].tmpref.buffer = buffer.data();
    op.params[0].tmpref.size = request.Length;
    origin = 0;
    result = TEEC_InvokeCommand(&session, kCommunicate, &op, &origin);
    const int64_t response = static_cast<int32_t>(op.params[1].value.a);
    if (!Reply(fd, AGENT_REPLY, result, origin, response, buffer.data(), result == TEEC_SUCCESS ? request.Length : 0))
      break;
  }
  TEEC_CloseSession(&session);
  TEEC_FinalizeContext(&context);
  return 0;
}
