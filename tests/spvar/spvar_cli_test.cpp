// The spvar binary driven as a user drives it: arguments, help, errors and exit codes, the boot
// over a store file, power cuts and their recovery, and dump of sound and damaged stores.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "run_spvar.h"
#include "store_image.h"

namespace spvar::test {
namespace {

// Drives the built binary through Scratch::Run and judges each run by its exit code, its signal
// and what it printed. Every test works in a Scratch directory of its own, so a store that one
// test creates or damages is not there for the next. Damaged stores start as a StoreImage in
// memory, are altered byte by byte, go to disk through WriteFile and come back as the findings of
// dump. The power-cut test first counts the writes of an undisturbed run with WritesOf, then
// repeats that run with a cut at each of them. The exit codes tell the failures apart: 2 for a
// malformed command, 1 for a file that cannot be opened, 4 for a power cut and 5 for a damaged
// store.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before a following Run opens it.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Each case must be refused with exit code 2, its message somewhere in stderr and nothing on
// stdout, so a script reading stdout never takes an error for data.
TEST(SpvarCli, MalformedArgumentsPrintUsageAndExit2) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "usage: spvar"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"get"}, "spvar: get: missing arguments\nusage: spvar get NAME"},
      {{"get", "A", "B"}, "too many arguments"},
      {{"get", "Foo", "--hex", "--json"}, "exclude each other"},
      {{"get", "Foo", "--guid", "8be4df61-93ca-11d2-aa0d"}, "is neither a GUID in 8-4-4-4-12 form nor a vendor name"},
      {{"--bogus", "list"}, "spvar: unknown option --bogus\n"},
      // Names are never altered: invalid UTF-8 and mistyped GUIDs are refused, not stored.
      {{"set", "Lat\xe9", "--data", "x"}, "the name \"Lat\\xe9\" is not valid UTF-8: byte 3 (0xe9)"},
      {{"set", "Bad\xff\xfeName", "--data", "x"}, "byte 3 (0xff)"},
      {{"set", "Bar-5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a1", "--data", "x"}, "something like a GUID that is none"},
      {{"set", "5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a1-Bar", "--data", "x"}, "something like a GUID that is none"},
      {{"get", "Bar-5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a1f", "--guid", "global"}, "carries something like a GUID"},
      {{"set", "Foo", "--data", ""}, "the value is empty, and a write of no data deletes a variable: use `spvar delete Foo`"},
      {{"set", "Foo", "--hex", "0x05zz"}, "--hex 0x05zz: \"z\" is not a hex digit"},
      {{"set", "Foo", "--data", "x", "--hex", "00"}, "exactly one of --data, --hex and --file"},
      {{"set", "Foo", "--hex", "abc"}, "--hex abc has an odd number of hex digits"},
      {{"set", "Foo", "--data", "x", "--attrs", "NV|XY"}, "--attrs NV|XY is not a list"},
      {{"set", "Foo", "--colour", "red"}, "unknown option --colour"},
      {{"set", "Foo", "--data"}, "--data needs a value"},
      {{"list", "--json", "--json"}, "--json given twice"},
      {{"--power-cut-after", "many", "list"}, "--power-cut-after many is not a count"},
      {{"--store"}, "--store needs a value"},
      {{"phase", "lunch"}, "unknown phase lunch"},
      {{"sign", "PK", "--empty", "--key", "k"}, "--key, --cert and --out are required"},
      {{"esl", "--out", "x.esl"}, "give either --x509 or --sha256"},
      {{"esl", "--sha256", "00ff", "--out", "x.esl"}, "is not 64 hex digits"},
      {{"batch"}, "missing the file"},
  };
  // One directory serves all cases, so the single check after the loop covers every one of them.
  Scratch scratch;
  for (const Case& c : cases) {
    const RunResult r = scratch.Run(c.args);
    EXPECT_EQ(r.ExitCode, 2) << c.message << "\n" << r.Err;
    EXPECT_TRUE(Contains(r.Err, c.message)) << "expected: " << c.message << "\ngot: " << r.Err;
    EXPECT_TRUE(r.Out.empty()) << r.Out;
  }
  // None of them booted the partition, so none made a store.
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("rpmb-store.bin")));
}

TEST(SpvarCli, EveryCommandHasHelp) {
  Scratch scratch;
  const RunResult overview = scratch.Run({"--help"});
  EXPECT_EQ(overview.ExitCode, 0);
  // This list is kept by hand: a new command is tested only once its name is added here.
  for (const char* command : {"list", "get", "set", "delete", "query", "enroll", "sign", "esl", "secureboot", "dump",
                              "phase", "batch"}) {
    // The two blanks before and the one after tie the match to a whole word at the start of an
    // indented entry, not to a mention inside some other text.
    EXPECT_TRUE(Contains(overview.Out, std::string("  ") + command + " ")) << command;
    const RunResult help = scratch.Run({command, "--help"});
    EXPECT_EQ(help.ExitCode, 0) << command;
    // rfind with position 0 can match only at the start, so 0 means "begins with" and anything
    // else gives npos.
    EXPECT_EQ(help.Out.rfind(std::string("usage: spvar ") + command, 0), 0u) << help.Out;
  }
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("rpmb-store.bin")));
}

// The first run creates the store blank and the partition formats it: the volume, an empty
// variable store and the fault-tolerant-write work space.
TEST(SpvarCli, FirstBootCreatesAndFormatsTheStore) {
  Scratch scratch;
  const RunResult query = scratch.Run({"--stats", "query"});
  ASSERT_TRUE(std::filesystem::exists(scratch.Path("rpmb-store.bin"))) << query.Err;
  // 0xC000 is 49152, the byte count the stats line below reports for its one read.
  EXPECT_EQ(std::filesystem::file_size(scratch.Path("rpmb-store.bin")), 0xC000u);
  EXPECT_TRUE(Contains(query.Err, "stats: storage reads 1 (49152 bytes), writes ")) << query.Err;

  // This is a second process, so it sees only what the first run left in the file.
  const RunResult dump = scratch.Run({"dump"});
  EXPECT_EQ(dump.ExitCode, 0) << dump.Out << dump.Err;
  EXPECT_TRUE(Contains(dump.Out, "volume header at 0x0000: valid")) << dump.Out;
  EXPECT_TRUE(Contains(dump.Out, "variable store at 0x0048: valid")) << dump.Out;
  EXPECT_TRUE(Contains(dump.Out, "work space at 0x4000: valid, journal idle")) << dump.Out;
  EXPECT_TRUE(Contains(dump.Out, "problems: none"));
}

// The number of storage write requests a run made, from its --stats line.
uint64_t WritesOf(const RunResult& r) {
  const size_t at = r.Err.find("), writes ");
  // The searched text is 10 characters long, so the number starts at at + 10, and stoull stops at
  // the first non-digit. A missing stats line gives 0, which the caller's ASSERT_GE turns into a
  // failure.
  return at == std::string::npos ? 0 : std::stoull(r.Err.substr(at + 10));
}

// A cut at every write of the first boot: the run ends with exit code 4, and the next run leaves a
// sound, formatted store whatever the cut left.
TEST(SpvarCli, PowerCutAtEveryWriteOfTheFirstBootIsRecoveredByTheNextRun) {
  uint64_t writes = 0;
  {
    Scratch scratch;
    writes = WritesOf(scratch.Run({"--stats", "query"}));
  }
  // With a count of 0 the loop below would not run at all and the test would pass without a single
  // cut.
  ASSERT_GE(writes, 3u);
  // n is the number of writes that get through: 0 cuts the first one and writes - 1 the last. At n
  // equal to writes there would be nothing left to cut.
  for (uint64_t n = 0; n < writes; ++n) {
    // A fresh directory for every n makes each cut hit a first boot, not a store that an earlier
    // round already formatted.
    Scratch scratch;
    const RunResult cut = scratch.Run({"--stats", "--power-cut-after", std::to_string(n), "query"});
    EXPECT_EQ(cut.ExitCode, 4) << "cut after " << n << ": " << cut.Err;
    EXPECT_TRUE(Contains(cut.Err, "spvar: query: the storage lost power after " + std::to_string(n) +
                                      " write request(s); the partition stopped, the next run recovers\n"))
        << cut.Err;
    // With n = 2, two writes succeed and the third is cut, but it is counted too, so the stats
    // line says 3.
    EXPECT_EQ(WritesOf(cut), n + 1) << "the cut write is the last request the storage saw";

    // This run does the recovery; its own result is not checked, since the dump after it is the
    // judge.
    scratch.Run({"query"});
    const RunResult dump = scratch.Run({"dump"});
    EXPECT_EQ(dump.ExitCode, 0) << "cut after " << n << ":\n" << dump.Out;
    EXPECT_TRUE(Contains(dump.Out, "volume header at 0x0000: valid")) << "cut after " << n;
    EXPECT_TRUE(Contains(dump.Out, "work space at 0x4000: valid")) << "cut after " << n << ":\n" << dump.Out;
  }
}

TEST(SpvarCli, DumpSaysWhatIsWrongWithADamagedStore) {
  Scratch scratch;
  StoreImage image;
  image.AddRecord("Boot0000", EFI_GLOBAL_VARIABLE, 0x3F, {1, 2, 3});
  // The returned offset is where the record starts in image.bytes, which lets the next line reach
  // into its header. Big comes after Boot0000, so the intact record can still be listed.
  const size_t big = image.AddRecord("Big", EFI_GLOBAL_VARIABLE, 0x3F, {4});
  common::WriteLe32(&image.bytes[big + 40], 0x7000);  // DataSize past the store end
  // XOR with a non-zero value changes the byte whatever it held, so the damage cannot turn out to
  // be a no-op.
  image.bytes[0x4010] ^= 0x55;                         // work-space CRC
  WriteFile(scratch.Path("damaged.bin"), image.bytes);

  const RunResult text = scratch.Run({"dump", "damaged.bin"});
  EXPECT_EQ(text.ExitCode, 5);
  EXPECT_TRUE(Contains(text.Out, "live (0x3f)  NV|BS|RT  8be4df61-93ca-11d2-aa0d-00e098032b8c  \"Boot0000\"  3 bytes"))
      << text.Out;
  EXPECT_TRUE(Contains(text.Out, "problems: 2")) << text.Out;
  EXPECT_TRUE(Contains(text.Out, "claims more bytes than the store has left")) << text.Out;
  EXPECT_TRUE(Contains(text.Out, "wrong CRC")) << text.Out;
  EXPECT_EQ(text.Err.rfind("spvar: dump: damaged.bin: 2 problem(s), the first: ", 0), 0u) << text.Err;

  // The same file, named by --store this time, must give the same exit code as the positional
  // form.
  const RunResult json = scratch.Run({"dump", "--json", "--store", "damaged.bin"});
  EXPECT_EQ(json.ExitCode, 5);
  // Without python3 the optional is empty and the check is skipped; the value inside it is the
  // verdict.
  if (auto valid = IsValidJson(scratch, json.Out)) {
    EXPECT_TRUE(*valid) << json.Out;
  }
  EXPECT_TRUE(Contains(json.Out, "\"name\":\"Boot0000\"")) << json.Out;

  const RunResult missing = scratch.Run({"dump", "nowhere.bin"});
  // A file that cannot be opened gives 1, so callers can tell it from a damaged one, which gives
  // 5.
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_EQ(missing.Err, "spvar: dump: cannot open nowhere.bin: No such file or directory\n");
}

// Random and truncated files: dump ends normally (sound or damaged), and its JSON stays valid.
TEST(SpvarCli, DumpOfHostileFilesNeverCrashes) {
  Scratch scratch;
  // The fixed seed makes mt19937 yield the same sequence in each run, so a failing round can be
  // repeated.
  std::mt19937 rng(7);
  StoreImage image;
  image.AddRecord("Boot0000", EFI_GLOBAL_VARIABLE, 0x3F, {1, 2, 3});
  for (int round = 0; round < 12; ++round) {
    std::vector<uint8_t> file = image.bytes;
    if (round < 4) {
      // Rounds 0 to 3 are pure noise of 0 to 0xC0FF bytes, so a file may be empty or slightly
      // longer than a 0xC000 store.
      file.resize(rng() % 0xC100);
      for (auto& b : file) b = static_cast<uint8_t>(rng());
    } else {
      // Rounds 4 to 11 keep real content at an odd length: round 4 gives 0x4000 - 7 = 16377 bytes,
      // which ends just before the work space begins.
      file.resize(round * 0x1000 - 7);
      // The hits stay in the first 0x120 bytes, where the volume header and the start of the
      // variable store lie, so the parser meets plausible structures with wrong fields.
      for (int n = 0; n < 30; ++n) file[rng() % std::min<size_t>(file.size(), 0x120)] = static_cast<uint8_t>(rng());
    }
    WriteFile(scratch.Path("hostile.bin"), file);
    const RunResult r = scratch.Run({"dump", "--json", "hostile.bin"});
    EXPECT_EQ(r.Signal, 0) << round;
    EXPECT_TRUE(r.ExitCode == 0 || r.ExitCode == 5) << round << ": " << r.Err;
    if (auto valid = IsValidJson(scratch, r.Out)) {
      EXPECT_TRUE(*valid) << round << ": " << r.Out;
    }
  }
}

TEST(SpvarCli, BatchRunsLinesInOrderAndStopsAtTheFirstFailure) {
  Scratch scratch;
  WriteFile(scratch.Path("s.bin"), StoreImage().bytes);
  // The output of one plain dump is the yardstick for all batch runs below.
  const std::string single = scratch.Run({"dump", "s.bin"}).Out;

  // The script mixes a comment line, an empty line, indentation, quotes and a trailing comment;
  // only the two dumps may produce output.
  const RunResult ok = scratch.Run({"batch", "-"}, "# two dumps\n\ndump s.bin\n  dump \"s.bin\"  # again\n");
  EXPECT_EQ(ok.ExitCode, 0) << ok.Err;
  EXPECT_EQ(ok.Out, single + single);

  const RunResult stopped = scratch.Run({"batch", "-"}, "dump s.bin\ndump nowhere.bin\ndump s.bin\n");
  EXPECT_EQ(stopped.ExitCode, 1);
  // One copy of the output shows that the third line never ran, although it would have succeeded.
  EXPECT_EQ(stopped.Out, single);
  EXPECT_EQ(stopped.Err, "spvar: dump: cannot open nowhere.bin: No such file or directory\n");

  struct Bad {
    std::string script;
    const char* message;
  } bad[] = {{"dump s.bin\nfly away\n", "line 2: unknown command fly"},
             {"dump \"s.bin\n", "line 1: a quote is not closed"},
             {"dump s.bin --store t.bin\n", "line 1: global options belong on the spvar command line"},
             {"batch -\n", "line 1: unknown command batch"}};
  for (const Bad& b : bad) {
    const RunResult r = scratch.Run({"batch", "-"}, b.script);
    // A line that cannot be parsed or is not allowed in a batch gives 2, like a malformed command
    // line, and the message names the line, counted from 1.
    EXPECT_EQ(r.ExitCode, 2) << b.script;
    EXPECT_TRUE(Contains(r.Err, b.message)) << r.Err;
  }
  WriteFile(scratch.Path("script"), {'d', 'u', 'm', 'p', ' ', 's', '.', 'b', 'i', 'n', '\n'});
  EXPECT_EQ(scratch.Run({"batch", "script"}).Out, single);
}

}  // namespace
}  // namespace spvar::test
