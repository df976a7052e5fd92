// The mount's answers to refused and unanswered requests, over a partition that answers each
// SetVariable with a status the test chooses (and GetVariable with EFI_NOT_FOUND).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/le.h"
#include "mount_view.h"

namespace spvar {
namespace {

constexpr uint64_t kSetVariable = 3;
const std::string kBootOrder = "BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kPlain = "Example-5ec0de01-1234-4321-0102-030405060708";

struct ScriptedPartition {
  EFI_STATUS SetAnswer = EFI_SUCCESS;
  bool Answers = true;
  int Sets = 0;
  platform::VarClient Client{[this](const EFI_GUID&, std::vector<uint8_t>& body) {
    if (!Answers) return false;
    const bool set = common::ReadLe64(body.data()) == kSetVariable;
    Sets += set ? 1 : 0;
    common::WriteLe64(body.data() + 8, set ? SetAnswer : EFI_NOT_FOUND);
    return true;
  }};
};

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
      {"no answer: the partition stopped", EFI_SUCCESS, false, -EIO},
  };
  const std::vector<uint8_t> content = {0x07, 0, 0, 0, 1, 2, 3, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPartition partition;
    partition.SetAnswer = c.answer;
    partition.Answers = c.answers;
    EfivarfsView view(partition.Client, 0x10000);
    EXPECT_EQ(view.Write(kPlain, content.data(), content.size()), c.result);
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
    EXPECT_EQ(view.Write(kPlain, bytes, size), -EINVAL);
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
      {"gone already", EFI_NOT_FOUND, true, ENOENT},
      {"write protected", EFI_WRITE_PROTECTED, true, EINVAL},
      {"needs a signature", EFI_SECURITY_VIOLATION, true, EINVAL},
      {"device error", EFI_DEVICE_ERROR, true, EINVAL},
      {"no answer", EFI_SUCCESS, false, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPartition partition;
    partition.SetAnswer = c.answer;
    partition.Answers = c.answers;
    EfivarfsView view(partition.Client, 0x10000);
    EXPECT_EQ(view.Unlink(kBootOrder), c.result);
  }
}

}  // namespace
}  // namespace spvar
