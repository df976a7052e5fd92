#include <gtest/gtest.h>

#include "common/guid.h"
#include "core/dispatcher_state.h"
#include "dispatcher_fixture.h"
#include "include/ffs.h"

namespace {

using dispatchtest::DispatcherFixture;

class Depex : public DispatcherFixture {};

// Gives the 16 bytes in memory order, which is the form a GUID operand has right behind its
// opcode.
std::vector<UINT8> Guid(const EFI_GUID& g) {
  const UINT8* b = reinterpret_cast<const UINT8*>(&g);
  return std::vector<UINT8>(b, b + 16);
}
std::vector<UINT8> Cat(std::initializer_list<std::vector<UINT8>> parts) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<UINT8> out(total);
  std::size_t at = 0;
  for (const auto& p : parts) {
    // An empty part is skipped because its data() may be null, and at the end of the output
    // &out[at] would index past the last byte.
    if (!p.empty()) std::memcpy(&out[at], p.data(), p.size());
    at += p.size();
  }
  return out;
}

TEST_F(Depex, EvaluatesExpressionsAndRewritesFoundPushes) {
  const EFI_GUID present = testimages::kLogProtocolGuid;  // installed by the fixture
  const EFI_GUID absent = testimages::InstalledProtocolGuid(99);
  std::vector<UINT8> many;  // 5000 values on the stack: it has to grow past 4096 bytes
  for (int i = 0; i < 5000; ++i) many.push_back(EFI_DEP_TRUE);
  for (int i = 0; i < 4999; ++i) many.push_back(EFI_DEP_AND);
  many.push_back(EFI_DEP_END);
  struct Case {
    const char* name;
    std::vector<UINT8> depex;
    bool scheduled;
  } cases[] = {
      {"TRUE END", {EFI_DEP_TRUE, EFI_DEP_END}, true},
      {"FALSE END", {EFI_DEP_FALSE, EFI_DEP_END}, false},
      {"PUSH present END", Cat({{EFI_DEP_PUSH}, Guid(present), {EFI_DEP_END}}), true},
      {"PUSH absent END", Cat({{EFI_DEP_PUSH}, Guid(absent), {EFI_DEP_END}}), false},
      {"already found (0xFF) absent END", Cat({{EFI_DEP_PUSH_FOUND}, Guid(absent), {EFI_DEP_END}}), true},
      {"TRUE AND END: AND on one value", {EFI_DEP_TRUE, EFI_DEP_AND, EFI_DEP_END}, false},
      {"TRUE OR END: OR on one value", {EFI_DEP_TRUE, EFI_DEP_OR, EFI_DEP_END}, false},
      {"NOT END: NOT on an empty stack", {EFI_DEP_NOT, EFI_DEP_END}, false},
      {"END on an empty stack", {EFI_DEP_END}, false},
      {"TRUE without END", {EFI_DEP_TRUE}, false},
      {"PUSH with a cut GUID", Cat({{EFI_DEP_TRUE, EFI_DEP_PUSH}, std::vector<UINT8>(15, 0)}), false},
      {"TRUE NOT END", {EFI_DEP_TRUE, EFI_DEP_NOT, EFI_DEP_END}, false},
      {"FALSE NOT END", {EFI_DEP_FALSE, EFI_DEP_NOT, EFI_DEP_END}, true},
      {"FALSE TRUE OR END", {EFI_DEP_FALSE, EFI_DEP_TRUE, EFI_DEP_OR, EFI_DEP_END}, true},
      {"FALSE TRUE AND END", {EFI_DEP_FALSE, EFI_DEP_TRUE, EFI_DEP_AND, EFI_DEP_END}, false},
      {"PUSH absent NOT END", Cat({{EFI_DEP_PUSH}, Guid(absent), {EFI_DEP_NOT, EFI_DEP_END}}), true},
      {"SOR TRUE END", {EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END}, false},
      {"unknown opcode", {EFI_DEP_TRUE, 0x0A, EFI_DEP_END}, false},
      {"TRUE END then garbage", {EFI_DEP_TRUE, EFI_DEP_END, 0x0A}, true},
      {"BEFORE opcode inside is a push", Cat({{EFI_DEP_TRUE, EFI_DEP_BEFORE}, Guid(present), {EFI_DEP_AND, EFI_DEP_END}}), true},
      {"5000 values", many, true},
  };
  std::vector<mkfv::FileSpec> files;
  UINT8 n = 0;
  for (const Case& c : cases) {
    files.push_back({EFI_FV_FILETYPE_MM_STANDALONE, dispatchtest::FileName(n++), {{EFI_SECTION_PE32, {1, 2, 3}}, {EFI_SECTION_MM_DEPEX, c.depex}}});
  }
  ASSERT_EQ(Discover(files), EFI_SUCCESS);
  std::vector<core::DRIVER_RECORD*> drivers = Drivers();
  ASSERT_EQ(drivers.size(), std::size(cases));
  for (std::size_t i = 0; i < drivers.size(); ++i) {
    const Case& c = cases[i];
    core::DRIVER_RECORD* d = drivers[i];
    EXPECT_EQ(EvaluateDepex(d), c.scheduled) << c.name;
    EXPECT_EQ(d->Scheduled, c.scheduled) << c.name;
    EXPECT_EQ(d->Dependent, !c.scheduled) << c.name;
  }
  // The found push now reads 0xFF in the driver's copy; the failed one is asked again next time.
  EXPECT_EQ(drivers[2]->Depex[0], EFI_DEP_PUSH_FOUND);
  EXPECT_EQ(drivers[3]->Depex[0], EFI_DEP_PUSH);
  EXPECT_EQ(drivers[19]->Depex[1], EFI_DEP_PUSH_FOUND);
  EXPECT_EQ(volume_[fileOffsets_[2] + 24 + 8 + 4], EFI_DEP_PUSH) << "the volume itself is never written";
  EXPECT_GE(core::Dispatcher().DepexStackCapacity, 5000u) << "the stack grew to hold every value";
}

TEST_F(Depex, APushCutByTheEndOfItsSectionIsNeitherLookedUpNorRewritten) {
  // The whole GUID of an installed protocol is in memory, but the section ends one byte into it.
  const EFI_GUID present = testimages::kLogProtocolGuid;
  ASSERT_EQ(Discover({{EFI_FV_FILETYPE_MM_STANDALONE, dispatchtest::FileName(0),
                       {{EFI_SECTION_PE32, {1, 2, 3}}, {EFI_SECTION_MM_DEPEX, Cat({{EFI_DEP_PUSH}, Guid(present), {EFI_DEP_END}})}}}}),
            EFI_SUCCESS);
  core::DRIVER_RECORD* driver = Drivers().at(0);
  // The expression has 1 + 16 + 1 = 18 bytes. Taking two off leaves 16, the opcode and 15 GUID
  // bytes, while the bytes beyond stay in the volume. An evaluator that read on regardless would
  // find the installed protocol and return true.
  driver->DepexSize -= 2;
  EXPECT_FALSE(EvaluateDepex(driver));
  EXPECT_EQ(driver->Depex[0], EFI_DEP_PUSH) << "no lookup of a GUID read past the section";
}

TEST_F(Depex, ABeforeOrAfterTooShortForItsGuidNamesNoTarget) {
  // The section is followed by the image section's bytes: none of them may become the name.
  std::vector<mkfv::FileSpec> files;
  for (UINT8 op : {EFI_DEP_BEFORE, EFI_DEP_AFTER}) {
    // The four bytes of expression need no padding, so the next section's header follows at once.
    // A reader that took 16 bytes after the opcode would pick up 0xAA, that header and some 0x5C
    // bytes.
    files.push_back({EFI_FV_FILETYPE_MM_STANDALONE, dispatchtest::FileName(op),
                     {{EFI_SECTION_MM_DEPEX, {op, 0xAA, 0xAA, 0xAA}}, {EFI_SECTION_PE32, std::vector<UINT8>(32, 0x5C)}}});
  }
  ASSERT_EQ(Discover(files), EFI_SUCCESS);
  const EFI_GUID none = {};
  // The record is still marked as BEFORE or AFTER, so it is not evaluated as an ordinary
  // expression, but its target stays all zero.
  for (core::DRIVER_RECORD* driver : Drivers()) {
    EXPECT_TRUE(driver->Before || driver->After);
    EXPECT_TRUE(common::GuidEquals(&driver->BeforeAfter, &none));
  }
}

TEST_F(Depex, BeforeAndAfterPlaceDriversRightAroundTheirTarget) {
  auto name = [](UINT8 n) { return dispatchtest::FileName(n); };
  // Builds opcode, the name of file n, END. The target is a file name and not a protocol, and it
  // is matched by name alone, so two files with one name are both targets.
  auto target = [&](UINT8 op, UINT8 n) {
    mkfv::GuidBytes g = name(n);
    return Cat({{op}, std::vector<UINT8>(g.begin(), g.end()), {EFI_DEP_END}});
  };
  auto file = [&](UINT8 n, std::vector<UINT8> depex) {
    return mkfv::FileSpec{EFI_FV_FILETYPE_MM_STANDALONE, name(n), {{EFI_SECTION_PE32, {1}}, {EFI_SECTION_MM_DEPEX, depex}}};
  };
  // 0 and 1 are ordinary; 2 goes before 1, 3 after 0, 4 after 2 (a chain), 5 before a file that
  // does not exist, 6 and 7 carry one name and go before each other: a cycle.
  std::vector<mkfv::FileSpec> files = {file(0, {EFI_DEP_TRUE, EFI_DEP_END}), file(1, {EFI_DEP_TRUE, EFI_DEP_END}),
                                       file(2, target(EFI_DEP_BEFORE, 1)),    file(3, target(EFI_DEP_AFTER, 0)),
                                       file(4, target(EFI_DEP_AFTER, 2)),     file(5, target(EFI_DEP_BEFORE, 50))};
  files.push_back(file(6, target(EFI_DEP_BEFORE, 7)));
  files.push_back(file(7, target(EFI_DEP_BEFORE, 6)));
  // From here files 7 and 8 target the name 6, which files 6 and 7 both carry. File 7 thus names
  // itself too, and placing drivers has to stop at one that is already queued.
  files[7].Name = name(6);  // two files named 6: each is "before" the other
  files.push_back(file(8, target(EFI_DEP_BEFORE, 6)));
  files.push_back(file(9, {EFI_DEP_TRUE, EFI_DEP_END}));
  // File 9 takes the name 7 that file 6 waits for. Its TRUE expression is what sets the group off:
  // 6, 7 and 8 are never scheduled by evaluation and would otherwise stay out of the queue.
  files[9].Name = name(7);
  ASSERT_EQ(Discover(files), EFI_SUCCESS);
  std::vector<core::DRIVER_RECORD*> drivers = Drivers();
  ASSERT_EQ(drivers.size(), files.size());
  EXPECT_TRUE(drivers[2]->Before);
  EXPECT_TRUE(drivers[3]->After);
  EXPECT_FALSE(EvaluateDepex(drivers[2])) << "BEFORE/AFTER entries are not evaluated";
  // Only 0, 1 and 9 schedule themselves, and each brings its neighbours along. File 0 gives 0, 3;
  // file 1 adds 2, 4, 1; file 9 adds 8, 7, 6, 9.
  for (core::DRIVER_RECORD* d : drivers) EvaluateDepex(d);

  // The queue, in order, as indexes into the volume's files.
  std::vector<int> queue;
  // The list is circular and its head is no driver, so the walk ends on coming back to the head.
  // An entry is turned into an index by comparing the address of each record's own link.
  for (common::LIST_ENTRY* l = core::ScheduledQueue()->ForwardLink; l != core::ScheduledQueue(); l = l->ForwardLink) {
    for (std::size_t i = 0; i < drivers.size(); ++i) {
      if (&drivers[i]->ScheduledLink == l) queue.push_back(static_cast<int>(i));
    }
  }
  // 3 right after 0; 2 (and 4 after it) right before 1; 9 pulls in 6, which pulls in 7, which
  // pulls in 8, and the cycle between 6 and 7 ends there.
  EXPECT_EQ(queue, (std::vector<int>{0, 3, 2, 4, 1, 8, 7, 6, 9}));
  EXPECT_TRUE(drivers[5]->Dependent) << "its target never appears";
}

}  // namespace
