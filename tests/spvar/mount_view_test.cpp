// The mount's answers to refused and unanswered requests, over a partition that answers each
// SetVariable with a status the test chooses, and GetVariable with one byte of value or
// EFI_NOT_FOUND.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/le.h"
#include "mount_view.h"

namespace spvar {
namespace {

constexpr uint64_t kGetVariable = 1;
constexpr uint64_t kSetVariable = 3;
constexpr size_t kHeader = 16;       // Function, ReturnStatus
constexpr size_t kAccessName = 36;   // Guid, DataSize, NameSize, Attributes
const std::string kBootOrder = "BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kPlain = "Example-5ec0de01-1234-4321-0102-030405060708";

struct ScriptedPartition {
  EFI_STATUS SetAnswer = EFI_SUCCESS;
  bool SetAnswers = true;  // false: a SetVariable gets no answer at all
  bool Exists = false;     // GetVariable finds the variable (attributes 7, one byte of data)
  int Sets = 0;
  platform::VarClient Client{[this](const EFI_GUID&, std::vector<uint8_t>& body) {
    const uint64_t function = common::ReadLe64(body.data());
    if (function == kSetVariable) {
      if (!SetAnswers) return false;
      ++Sets;
      common::WriteLe64(body.data() + 8, SetAnswer);
      return true;
    }
    EFI_STATUS status = EFI_NOT_FOUND;
    if (function == kGetVariable && Exists) {
      uint8_t* access = body.data() + kHeader;
      const uint64_t buffer = common::ReadLe64(access + 16);
      common::WriteLe64(access + 16, 1);
      common::WriteLe32(access + 32, 7);
      status = buffer < 1 ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
      if (status == EFI_SUCCESS) access[kAccessName + common::ReadLe64(access + 24)] = 0x01;
    }
    common::WriteLe64(body.data() + 8, status);
    return true;
  }};
};

// A file created for a new variable, as the kernel hands it to a write.
uint64_t Created(EfivarfsView& view, const std::string& name) {
  uint64_t inode = 0;
  VariableFile file;
  EXPECT_EQ(view.Create(name, 0644, &inode, &file), 0);
  return inode;
}

TEST(EfivarfsView, AWriteThatIsRefusedOrNotAnsweredGivesTheErrnoOfEfivarfs) {
  struct Case {
    const char* what;
    EFI_STATUS answer;
    bool answers;
    long result;
  } cases[] = {
      {"taken", EFI_SUCCESS, true, 8},
      {"device error", EFI_DEVICE_ERROR, true, -EIO},
      {"aborted", EFI_ABORTED, true, -EINTR},
      {"no room", EFI_OUT_OF_RESOURCES, true, -ENOSPC},
      {"write protected", EFI_WRITE_PROTECTED, true, -EROFS},
      {"no such variable to delete", EFI_NOT_FOUND, true, -EIO},
      {"no answer: the partition stopped", EFI_SUCCESS, false, -EIO},
  };
  const std::vector<uint8_t> content = {0x07, 0, 0, 0, 1, 2, 3, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPartition partition;
    EfivarfsView view(partition.Client, 0x10000);
    const uint64_t inode = Created(view, kPlain);
    partition.SetAnswer = c.answer;
    partition.SetAnswers = c.answers;
    EXPECT_EQ(view.Write(inode, content.data(), content.size()), c.result);
  }
}

// A file shorter than its 4 attribute bytes is no request: nothing reaches the partition, so the
// bytes that follow such a write in the caller's buffer never count as attributes.
TEST(EfivarfsView, AWriteOfFewerThanFourBytesIsRefusedBeforeItIsSent) {
  const uint8_t bytes[4] = {0x07, 0x00, 0x00, 0x00};
  for (size_t size = 0; size < 4; ++size) {
    SCOPED_TRACE(size);
    ScriptedPartition partition;
    EfivarfsView view(partition.Client, 0x10000);
    const uint64_t inode = Created(view, kPlain);
    EXPECT_EQ(view.Write(inode, bytes, size), -EINVAL);
    EXPECT_EQ(partition.Sets, 0);
  }
}

TEST(EfivarfsView, AnUnlinkWhoseDeletionIsRefusedGivesEinval) {
  struct Case {
    const char* what;
    EFI_STATUS answer;
    bool answers;
    int result;
  } cases[] = {
      {"deleted", EFI_SUCCESS, true, 0},
      {"gone already", EFI_NOT_FOUND, true, 0},
      {"write protected", EFI_WRITE_PROTECTED, true, EINVAL},
      {"needs a signature", EFI_SECURITY_VIOLATION, true, EINVAL},
      {"device error", EFI_DEVICE_ERROR, true, EINVAL},
      {"no answer", EFI_SUCCESS, false, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPartition partition;
    partition.Exists = true;
    partition.SetAnswer = c.answer;
    partition.SetAnswers = c.answers;
    EfivarfsView view(partition.Client, 0x10000);
    EXPECT_EQ(view.Unlink(kBootOrder), c.result);
    EXPECT_EQ(partition.Sets, c.answers ? 1 : 0);
  }
}

}  // namespace
}  // namespace spvar
