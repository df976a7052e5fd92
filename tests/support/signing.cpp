/*
 * Signs content by running the openssl command-line tool on files in a scratch folder and reading
 * back the DER it writes. SignDetached builds one shell command from the signers' certificate and
 * key paths. For the bare form it then passes the tool's output through BareSignedData, which
 * steps over three DER headers to reach the inner bytes. A nonzero exit status or a malformed
 * header surfaces as std::runtime_error.
 */
#include "support/signing.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace authtest {
namespace {

// A private folder for the tool's input and output files, one per process, removed at exit. Its
// name lives in a plain array so that it outlasts every destructor run before the exit handler.
char gWorkDirectory[] = "/tmp/authtest.XXXXXX";

const char* WorkDirectory() {
  // The function-local static runs this once, even when threads race here. A throw leaves it
  // unset, so the next call tries again.
  static const bool made = [] {
    if (mkdtemp(gWorkDirectory) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::atexit([] { std::system((std::string("rm -rf '") + gWorkDirectory + "'").c_str()); });
    return true;
  }();
  (void)made;
  return gWorkDirectory;
}

// Keeps the shell from splitting or expanding a path. s must hold no single quote itself, since
// that would end the quoting early.
std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Reads one DER header at data[offset]: the tag byte, the content length and the header length.
void ReadDerHeader(const Bytes& data, std::size_t offset, std::uint8_t* tag, std::size_t* length,
                   std::size_t* headerLength) {
  if (offset + 2 > data.size()) throw std::runtime_error("DER header leaves the buffer");
  *tag = data[offset];
  std::uint8_t first = data[offset + 1];
  if (first < 0x80) {
    *length = first;
    *headerLength = 2;
  } else {
    // Long form: the low seven bits count the big-endian length bytes that follow. 82 01 0A gives
    // count 2, length 0x10A (266) and a header of 4 bytes.
    std::size_t count = first & 0x7F;
    // A count of 0 is the indefinite form, which DER does not allow; the limit of 4 keeps the
    // length within 32 bits.
    if (count == 0 || count > 4 || offset + 2 + count > data.size()) throw std::runtime_error("bad DER length");
    *length = 0;
    for (std::size_t i = 0; i < count; ++i) *length = (*length << 8) | data[offset + 2 + i];
    *headerLength = 2 + count;
  }
  if (offset + *headerLength + *length > data.size()) throw std::runtime_error("DER content leaves the buffer");
}

}  // namespace

Bytes BareSignedData(const Bytes& contentInfo) {
  std::uint8_t tag = 0;
  std::size_t length = 0, header = 0;
  ReadDerHeader(contentInfo, 0, &tag, &length, &header);  // ContentInfo SEQUENCE
  if (tag != 0x30) throw std::runtime_error("not a ContentInfo");
  // Skipping the header alone steps into the SEQUENCE; the OID below is skipped whole, header and
  // content.
  std::size_t offset = header;
  ReadDerHeader(contentInfo, offset, &tag, &length, &header);  // contentType OID
  if (tag != 0x06) throw std::runtime_error("ContentInfo without a content type");
  offset += header + length;
  ReadDerHeader(contentInfo, offset, &tag, &length, &header);  // [0] EXPLICIT
  if (tag != 0xA0) throw std::runtime_error("ContentInfo without content");
  offset += header;
  return Bytes(contentInfo.begin() + static_cast<std::ptrdiff_t>(offset),
               contentInfo.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

Bytes SignDetached(const Bytes& content, const SignOptions& options) {
  if (options.signers.empty()) throw std::runtime_error("SignDetached needs a signer");
  static std::atomic<unsigned> counter{0};
  std::string stem = std::string(WorkDirectory()) + "/" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  std::string in = stem + ".in", out = stem + ".p7", chain = stem + ".chain";
  WriteFileBytes(in, content);

  std::string command = "openssl smime -sign -binary -md sha256 -outform DER -in " + Quoted(in) + " -out " + Quoted(out);
  for (const TestKey* signer : options.signers) {
    command += " -signer " + Quoted(signer->certificatePem) + " -inkey " + Quoted(signer->privateKeyPem);
  }
  if (!options.extraCerts.empty()) {
    std::string pems;
    for (const TestKey* cert : options.extraCerts) {
      Bytes pem = ReadFileBytes(cert->certificatePem);
      pems.append(pem.begin(), pem.end());
    }
    WriteFileBytes(chain, Bytes(pems.begin(), pems.end()));
    command += " -certfile " + Quoted(chain);
  }
  if (!options.includeSignerCerts) command += " -nocerts";
  if (!options.signedAttributes) command += " -noattr";
  command += " 2>" + Quoted(stem + ".err");
  int status = std::system(command.c_str());
  if (status != 0) throw std::runtime_error("openssl smime failed: " + command);
  Bytes signedData = ReadFileBytes(out);
  // Reached only on success: after a throw the files stay until the exit handler removes the
  // folder. Removing a chain file that was not written fails harmlessly.
  for (const std::string& file : {in, out, chain, stem + ".err"}) std::remove(file.c_str());
  return options.form == SignedDataForm::Bare ? BareSignedData(signedData) : signedData;
}

}  // namespace authtest
