// What spvar does with the file it is given as the store: one run at a time, a file that is no
// store refused (or kept in FILE.bak with --format), a damaged volume header repaired with the
// variables kept, read-only stores read but never written, and failed file writes refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "run_spvar.h"
#include "store_image.h"

namespace spvar::test {
namespace {

const std::string kVendor = "5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a1f";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}
std::vector<uint8_t> ReadFile(const std::string& path) {
  const std::string s = Slurp(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Starts every run at once (one process each) and returns their results in order.
std::vector<RunResult> RunAtOnce(const Scratch& scratch, const std::vector<std::vector<std::string>>& runs) {
  std::vector<pid_t> children;
  for (size_t i = 0; i < runs.size(); ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      const RunResult r = scratch.Run(runs[i], "", "." + std::to_string(i));
      _exit(r.Signal != 0 ? 200 : r.ExitCode);
    }
    children.push_back(pid);
  }
  std::vector<RunResult> results;
  for (size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    waitpid(children[i], &status, 0);
    RunResult r;
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.Err = Slurp(scratch.Path(".err." + std::to_string(i)));
    results.push_back(r);
  }
  return results;
}

// Twenty runs at once: with --wait every one of them lands; without it a run that finds
// the store held is refused in words. Either way every acknowledged write is there afterwards.
// Started on a missing store, each run may make a blank one; only the first to be put in place
// stands, and the others use it rather than replace it under a run that has written to it.
TEST(SpvarStoreFile, RunsAtTheSameTimeNeverLoseAnAcknowledgedWrite) {
  struct Case {
    bool wait, seeded;
  } cases[] = {{true, true}, {false, true}, {true, false}};
  for (const Case& c : cases) {
    const bool wait = c.wait;
    SCOPED_TRACE(std::string(wait ? "--wait" : "no --wait") + (c.seeded ? "" : ", no store yet"));
    Scratch scratch;
    if (c.seeded) {
      ASSERT_EQ(scratch.Run({"set", "Seed-" + kVendor, "--data", "seed"}).ExitCode, 0);
    }
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < 20; ++i) {
      std::vector<std::string> run = {"set", "Var" + std::to_string(i) + "-" + kVendor, "--data", "v" + std::to_string(i)};
      if (wait) run.insert(run.begin(), "--wait");
      runs.push_back(run);
    }
    const std::vector<RunResult> results = RunAtOnce(scratch, runs);
    const std::string list = scratch.Run({"list"}).Out;
    int acknowledged = 0;
    for (size_t i = 0; i < results.size(); ++i) {
      const std::string name = "Var" + std::to_string(i);
      if (results[i].ExitCode == 0) {
        ++acknowledged;
        EXPECT_EQ(scratch.Run({"get", name + "-" + kVendor}).Out, "v" + std::to_string(i)) << name;
      } else {
        EXPECT_FALSE(wait) << name << ": " << results[i].Err;
        EXPECT_EQ(results[i].ExitCode, 1) << results[i].Err;
        EXPECT_TRUE(Contains(results[i].Err, "another spvar run is using the store rpmb-store.bin; try again when it "
                                             "ends, or give --wait"))
            << results[i].Err;
        EXPECT_FALSE(Contains(list, name + "\n")) << "a refused run wrote nothing";
      }
    }
    if (wait) {
      EXPECT_EQ(acknowledged, 20);
    }
    EXPECT_GE(acknowledged, 1);
    if (c.seeded) {
      EXPECT_EQ(scratch.Run({"get", "Seed-" + kVendor}).Out, "seed");
    }
    EXPECT_EQ(scratch.Run({"dump"}).ExitCode, 0);
  }
}

// A run waiting for the lock while the store is replaced under its name (a new file renamed over
// it) takes the file the name holds once the lock is free, not the old one it opened.
TEST(SpvarStoreFile, ARunWaitingForTheLockUsesTheFileRenamedOverTheStore) {
  Scratch scratch;
  ASSERT_EQ(scratch.Run({"set", "Seed-" + kVendor, "--data", "seed"}).ExitCode, 0);
  const std::string path = scratch.Path("rpmb-store.bin");
  WriteFile(scratch.Path("new.bin"), ReadFile(path));
  const int held = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(held);  // the lock stays with the test's descriptor alone
    const RunResult r = scratch.Run({"--wait", "set", "Late-" + kVendor, "--data", "late"}, "", ".late");
    _exit(r.Signal != 0 ? 200 : r.ExitCode);
  }
  for (int i = 0; i < 1000 && !Contains(Slurp(scratch.Path(".err.late")), "waiting for another run"); ++i) usleep(5000);
  ASSERT_TRUE(Contains(Slurp(scratch.Path(".err.late")), "waiting for another run"));
  ASSERT_EQ(rename(scratch.Path("new.bin").c_str(), path.c_str()), 0);
  close(held);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << Slurp(scratch.Path(".err.late"));
  EXPECT_EQ(scratch.Run({"get", "Late-" + kVendor}).Out, "late") << "the set is in the file the name holds";
}

// The round of the finding that lost variables no command touched: a nearly full store, where
// the runs' updates reclaim it one after the other.
TEST(SpvarStoreFile, RunsAtTheSameTimeOverANearlyFullStoreKeepEveryVariable) {
  Scratch scratch;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(scratch.Run({"set", "Big" + std::to_string(i) + "-" + kVendor, "--data", std::string(3000, 'a' + i)}).ExitCode, 0);
  }
  std::vector<std::vector<std::string>> runs;
  for (int i = 0; i < 12; ++i) {
    runs.push_back({"--wait", "set", "Big" + std::to_string(i % 3) + "-" + kVendor, "--data",
                    std::string(3000, static_cast<char>('k' + i))});
  }
  const std::vector<RunResult> results = RunAtOnce(scratch, runs);
  for (const RunResult& r : results) EXPECT_EQ(r.ExitCode, 0) << r.Err;
  for (int v = 0; v < 3; ++v) {
    const std::string value = scratch.Run({"get", "Big" + std::to_string(v) + "-" + kVendor}).Out;
    ASSERT_EQ(value.size(), 3000u) << "Big" << v;
    // One of the runs that wrote this variable wrote last.
    const int run = value[0] - 'k';
    EXPECT_TRUE(run >= 0 && run < 12 && run % 3 == v) << "Big" << v << " holds " << value[0];
  }
  const RunResult dump = scratch.Run({"dump"});
  EXPECT_EQ(dump.ExitCode, 0) << dump.Out;
  EXPECT_FALSE(Contains(dump.Out, "live records of")) << dump.Out;
}

// Files that are not stores are refused before anything boots, with the reason and exit code 6,
// and left exactly as they were; --format keeps them in FILE.bak and makes a store in their place.
TEST(SpvarStoreFile, AFileThatIsNoStoreIsRefusedUnlessFormatKeepsItInABackup) {
  std::mt19937 random(21);
  std::vector<uint8_t> noise(0xC000);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  std::vector<uint8_t> document(1 << 20, 'd');
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* why;
  } cases[] = {
      {"a 1 MiB document", document, "the file holds 1048576 bytes, and a store holds exactly 49152"},
      {"48 KiB of zeros", std::vector<uint8_t>(0xC000, 0), "the volume signature is 0x0, not \"_FVH\""},
      {"48 KiB of noise", noise, "not \"_FVH\""},
      {"an empty file", {}, "the file is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    WriteFile(scratch.Path("mydoc.bin"), c.bytes);
    for (const char* command : {"get", "list", "set"}) {
      std::vector<std::string> args = {"--store", "mydoc.bin", command};
      if (std::string(command) != "list") args.push_back("X");
      if (std::string(command) == "set") {
        args.insert(args.end(), {"--data", "x"});
      }
      const RunResult r = scratch.Run(args);
      EXPECT_EQ(r.ExitCode, 6) << command << ": " << r.Err;
      EXPECT_TRUE(Contains(r.Err, std::string("spvar: ") + command + ": mydoc.bin is not a store: " )) << r.Err;
      EXPECT_TRUE(Contains(r.Err, c.why)) << r.Err;
      EXPECT_TRUE(Contains(r.Err, "give --format to keep the file in mydoc.bin.bak")) << r.Err;
      EXPECT_EQ(ReadFile(scratch.Path("mydoc.bin")), c.bytes) << "the file is untouched";
    }
    EXPECT_FALSE(std::filesystem::exists(scratch.Path("mydoc.bin.bak")));

    const RunResult formatted = scratch.Run({"--store", "mydoc.bin", "--format", "set", "New-" + kVendor, "--data", "n"});
    EXPECT_EQ(formatted.ExitCode, 0) << formatted.Err;
    EXPECT_TRUE(Contains(formatted.Err, "spvar: mydoc.bin is not a store (")) << formatted.Err;
    EXPECT_TRUE(Contains(formatted.Err, "keeping it in mydoc.bin.bak and formatting mydoc.bin")) << formatted.Err;
    EXPECT_EQ(ReadFile(scratch.Path("mydoc.bin.bak")), c.bytes) << "the old contents are kept whole";
    EXPECT_EQ(std::filesystem::file_size(scratch.Path("mydoc.bin")), 0xC000u);
    EXPECT_EQ(scratch.Run({"--store", "mydoc.bin", "get", "New-" + kVendor}).Out, "n");
  }

  // A second --format never overwrites an earlier backup.
  Scratch scratch;
  WriteFile(scratch.Path("s.bin"), std::vector<uint8_t>(0xC000, 0));
  WriteFile(scratch.Path("s.bin.bak"), {'o', 'l', 'd'});
  const RunResult refused = scratch.Run({"--store", "s.bin", "--format", "list"});
  EXPECT_EQ(refused.ExitCode, 1) << refused.Err;
  EXPECT_TRUE(Contains(refused.Err, "s.bin.bak exists already: move it away before formatting s.bin")) << refused.Err;
  EXPECT_FALSE(Contains(refused.Err, "keeping it in")) << "nothing is announced that is not done: " << refused.Err;
  EXPECT_EQ(ReadFile(scratch.Path("s.bin.bak")), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(ReadFile(scratch.Path("s.bin")), std::vector<uint8_t>(0xC000, 0));

  // A backup name the file system cannot hold (the store's own name is 252 bytes long) exists
  // no more than it can be made: the refusal says why, not that it is there already.
  const std::string longName = std::string(248, 'n') + ".bin";
  WriteFile(scratch.Path(longName), std::vector<uint8_t>(0xC000, 0));
  const RunResult tooLong = scratch.Run({"--store", longName, "--format", "list"});
  EXPECT_EQ(tooLong.ExitCode, 1) << tooLong.Err;
  EXPECT_FALSE(Contains(tooLong.Err, "exists already")) << tooLong.Err;
  EXPECT_TRUE(Contains(tooLong.Err, "cannot keep the old contents of " + longName + " in " + longName + ".bak: ")) << tooLong.Err;
  EXPECT_TRUE(Contains(tooLong.Err, std::strerror(ENAMETOOLONG))) << tooLong.Err;
  EXPECT_EQ(ReadFile(scratch.Path(longName)), std::vector<uint8_t>(0xC000, 0));
}

TEST(SpvarStoreFile, ANewStoreIsAnnouncedOnceAndADirectoryIsNoStore) {
  Scratch scratch;
  const RunResult first = scratch.Run({"--store", "typo.bin", "list"});
  EXPECT_EQ(first.ExitCode, 0) << first.Err;
  EXPECT_EQ(first.Err, "spvar: created a new store typo.bin (49152 bytes, blank; the partition formats it at this boot)\n");
  EXPECT_EQ(scratch.Run({"--store", "typo.bin", "list"}).Err, "");
  for (const auto& entry : std::filesystem::directory_iterator(scratch.Dir())) {
    EXPECT_FALSE(Contains(entry.path().filename().string(), "typo.bin.")) << "no temporary file is left";
  }
  // A blank store that exists already is formatted with a word too.
  WriteFile(scratch.Path("blank.bin"), std::vector<uint8_t>(0xC000, 0xFF));
  EXPECT_EQ(scratch.Run({"--store", "blank.bin", "list"}).Err,
            "spvar: blank.bin: the partition formats the blank store at this boot\n");
  // dump never creates a store.
  const RunResult dump = scratch.Run({"--store", "absent.bin", "dump"});
  EXPECT_EQ(dump.ExitCode, 1);
  EXPECT_EQ(dump.Err, "spvar: dump: there is no store absent.bin\n");
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("absent.bin")));

  // A symbolic link to nothing is named as such, whether the command would create a store or not.
  std::filesystem::create_symlink("nowhere/store.bin", scratch.Path("link.bin"));
  for (const std::string command : {"list", "dump"}) {
    const RunResult dangling = scratch.Run({"--store", "link.bin", command});
    EXPECT_EQ(dangling.ExitCode, 1) << dangling.Err;
    EXPECT_EQ(dangling.Err, "spvar: " + command + ": the store link.bin is a symbolic link to nowhere/store.bin, which "
                            "does not exist; make the store there, or name another with --store\n");
  }
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("nowhere")));

  std::filesystem::create_directory(scratch.Path("dir.bin"));
  const RunResult dir = scratch.Run({"--store", "dir.bin", "list"});
  EXPECT_EQ(dir.ExitCode, 1);
  EXPECT_EQ(dir.Err, "spvar: list: dir.bin is a directory, not a store\n");
}

// Finding: one damaged header bit made the next command format the store. Now dump says what the
// next start does, the command announces it, and every variable is still there.
TEST(SpvarStoreFile, ADamagedVolumeHeaderIsRepairedAndTheVariablesKept) {
  struct Damage {
    const char* name;
    size_t offset;
    uint8_t bit;
    const char* rewritten;
  } damages[] = {{"checksum", 0x32, 0x01, "volume header"},
                 {"signature", 0x28, 0x02, "volume header"},
                 {"store GUID", 0x4C, 0x10, "store header"},
                 {"store format byte", 0x5C, 0x01, "store header"},
                 {"store state byte", 0x5D, 0x01, "store header"}};
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    Scratch scratch;
    ASSERT_EQ(scratch.Run({"set", "One-" + kVendor, "--data", "first"}).ExitCode, 0);
    ASSERT_EQ(scratch.Run({"set", "Two-" + kVendor, "--data", "second"}).ExitCode, 0);
    std::vector<uint8_t> store = ReadFile(scratch.Path("rpmb-store.bin"));
    const std::string sound = scratch.Run({"dump"}).Out;
    size_t variables = 0;
    for (size_t at = sound.find("live (0x3f)"); at != std::string::npos; at = sound.find("live (0x3f)", at + 1)) ++variables;
    ASSERT_GE(variables, 2u);
    store[d.offset] ^= d.bit;
    WriteFile(scratch.Path("rpmb-store.bin"), store);

    const RunResult dump = scratch.Run({"dump"});
    EXPECT_EQ(dump.ExitCode, 5);
    // The two variables and those the OS view's boot wrote (the Secure Boot mode variables).
    const std::string rewrites = std::string("the partition rewrites the ") + d.rewritten + " and keeps ";
    EXPECT_TRUE(Contains(dump.Out, "next start: " + rewrites +
                                       std::to_string(variables) + " variables\n"))
        << dump.Out;
    EXPECT_FALSE(Contains(dump.Out, "will not start")) << dump.Out;

    const RunResult get = scratch.Run({"get", "One-" + kVendor});
    EXPECT_EQ(get.ExitCode, 0) << get.Err;
    EXPECT_EQ(get.Out, "first");
    EXPECT_TRUE(Contains(get.Err, rewrites + std::to_string(variables) +
                                      " variables at this boot"))
        << get.Err;
    EXPECT_EQ(scratch.Run({"get", "Two-" + kVendor}).Out, "second");
    const RunResult after = scratch.Run({"dump"});
    EXPECT_EQ(after.ExitCode, 0) << after.Out;
    EXPECT_TRUE(Contains(after.Out, "next start: the partition uses the store as it is")) << after.Out;
  }
}

// Each write the partition is told succeeded is on the disk: one fdatasync per store write, and
// a sync interrupted by a signal is made again rather than reported as a failed write.
TEST(SpvarStoreFile, EveryAcknowledgedStoreWriteIsSyncedOnce) {
  Scratch scratch;
  ASSERT_EQ(scratch.Run({"set", "First-" + kVendor, "--data", "1"}).ExitCode, 0);
  const std::string counted = scratch.Path("syncs");
  const std::string sanitizer = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  setenv("LD_PRELOAD", SPVAR_FDATASYNC_COUNTER, 1);
  setenv("ASAN_OPTIONS", (sanitizer + ":verify_asan_link_order=0").c_str(), 1);
  setenv("FDATASYNC_COUNT_FILE", counted.c_str(), 1);
  struct Case {
    const char* what;
    bool interrupted;
  } cases[] = {{"plain", false}, {"every sync interrupted once", true}};
  std::vector<std::pair<RunResult, std::string>> runs;
  for (const Case& c : cases) {
    if (c.interrupted) setenv("FDATASYNC_EINTR", "1", 1);
    runs.push_back({scratch.Run({"--stats", "set", std::string("Next-") + (c.interrupted ? "b-" : "a-") + kVendor,
                                 "--data", "2"}),
                    Slurp(counted)});
    unsetenv("FDATASYNC_EINTR");
  }
  unsetenv("LD_PRELOAD");
  unsetenv("FDATASYNC_COUNT_FILE");
  if (sanitizer.empty()) unsetenv("ASAN_OPTIONS"); else setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const RunResult& r = runs[i].first;
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const size_t at = r.Err.find("writes ");
    ASSERT_NE(at, std::string::npos) << r.Err;
    const unsigned long writes = std::stoul(r.Err.substr(at + 7));
    EXPECT_GT(writes, 0u);
    EXPECT_EQ(std::stoul(runs[i].second), writes) << r.Err;
  }
}

// A store whose mode forbids writing is read by the commands that only read and is never
// written, not even by root; a boot that would have to write it is refused before it starts.
TEST(SpvarStoreFile, AReadOnlyStoreIsReadButNeverWritten) {
  Scratch scratch;
  ASSERT_EQ(scratch.Run({"set", "Kept-" + kVendor, "--data", "kept"}).ExitCode, 0);
  const std::string path = scratch.Path("rpmb-store.bin");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const std::vector<uint8_t> before = ReadFile(path);

  EXPECT_EQ(scratch.Run({"get", "Kept-" + kVendor}).Out, "kept");
  for (const char* command : {"list", "query", "secureboot", "dump"}) {
    const RunResult r = scratch.Run({command});
    EXPECT_EQ(r.ExitCode, 0) << command << ": " << r.Err;
  }
  const RunResult set = scratch.Run({"set", "New-" + kVendor, "--data", "x"});
  EXPECT_EQ(set.ExitCode, 1);
  EXPECT_EQ(set.Err, "spvar: set: the store rpmb-store.bin is read-only (mode 0444): this command would change it\n");
  EXPECT_EQ(scratch.Run({"delete", "Kept-" + kVendor}).ExitCode, 1);
  EXPECT_EQ(scratch.Run({"batch", "-"}, "get Kept-" + kVendor + "\nset Kept-" + kVendor + " --data y\n").ExitCode, 1);
  EXPECT_EQ(ReadFile(path), before);

  // A read-only blank store would be formatted by the boot: refused, and left blank.
  WriteFile(scratch.Path("blank.bin"), std::vector<uint8_t>(0xC000, 0xFF));
  ASSERT_EQ(chmod(scratch.Path("blank.bin").c_str(), 0444), 0);
  const RunResult blank = scratch.Run({"--store", "blank.bin", "list"});
  EXPECT_EQ(blank.ExitCode, 1);
  EXPECT_EQ(blank.Err,
            "spvar: list: the store blank.bin is read-only (mode 0444), and this boot would have to write it: the "
            "partition formats the blank store\n");
  EXPECT_EQ(ReadFile(scratch.Path("blank.bin")), std::vector<uint8_t>(0xC000, 0xFF));

  // A valid store that the boot still writes (its start-up cleans a torn tail): every write is
  // refused, and the command says so rather than naming a failed write of the file.
  std::vector<uint8_t> torn = before;
  torn[0x3000] = 0x00;
  WriteFile(scratch.Path("torn.bin"), torn);
  ASSERT_EQ(chmod(scratch.Path("torn.bin").c_str(), 0444), 0);
  const RunResult list = scratch.Run({"--store", "torn.bin", "list"});
  EXPECT_TRUE(Contains(list.Err, "the partition asked to write the read-only store torn.bin ")) << list.Err;
  EXPECT_FALSE(Contains(list.Err, "could not be written")) << list.Err;
  EXPECT_EQ(ReadFile(scratch.Path("torn.bin")), torn);
}

// A store that cannot be created whole is not created at all; a write the file refuses is a
// refused request, never acknowledged, and the message names the file's trouble.
TEST(SpvarStoreFile, AFileThatCannotBeWrittenIsNamedAndNothingIsAcknowledged) {
  Scratch scratch;
  const RunResult create = scratch.Run({"list"}, "", "", 40960);
  EXPECT_EQ(create.ExitCode, 1) << create.Err;
  EXPECT_EQ(create.Err.rfind("spvar: list: cannot create the store rpmb-store.bin: the file size limit is reached", 0), 0u)
      << create.Err;
  EXPECT_TRUE(Contains(create.Err, "; nothing was created\n")) << create.Err;
  EXPECT_FALSE(std::filesystem::exists(scratch.Path("rpmb-store.bin")));
  for (const auto& entry : std::filesystem::directory_iterator(scratch.Dir())) {
    EXPECT_FALSE(Contains(entry.path().filename().string(), "rpmb-store.bin")) << entry.path();
  }

  // Over an existing store, the writes beyond the limit fail: the command fails and says why.
  ASSERT_EQ(scratch.Run({"set", "Old-" + kVendor, "--data", "old"}).ExitCode, 0);
  const std::vector<uint8_t> before = ReadFile(scratch.Path("rpmb-store.bin"));
  const RunResult refused = scratch.Run({"set", "New-" + kVendor, "--data", "new"}, "", "", 0x100);
  EXPECT_GE(refused.ExitCode, 64) << refused.Err;
  EXPECT_TRUE(Contains(refused.Err, "(the store file rpmb-store.bin could not be written: the file size limit is "
                                    "reached (File too large); the partition was told that write failed)\n"))
      << refused.Err;
  EXPECT_EQ(ReadFile(scratch.Path("rpmb-store.bin")), before) << "the file holds what it held";
  EXPECT_EQ(scratch.Run({"get", "New-" + kVendor}).ExitCode, 78);
  EXPECT_EQ(scratch.Run({"get", "Old-" + kVendor}).Out, "old");
  // A limit inside the new record's first write: the part that landed is put back too.
  size_t used = 0x4000;
  while (used > 0 && before[used - 1] == 0xFF) --used;
  const RunResult straddling =
      scratch.Run({"set", "New-" + kVendor, "--data", "new"}, "", "", ((used + 3) & ~size_t{3}) + 30);
  EXPECT_NE(straddling.ExitCode, 0) << straddling.Err;
  EXPECT_EQ(ReadFile(scratch.Path("rpmb-store.bin")), before) << "the bytes below the limit are the old ones";

  // A write that fails where the partition can do without it (the restore of the spare area after
  // a reclaim) leaves the command's result standing, and is still said.
  for (char fill : {'a', 'b', 'c'}) {
    ASSERT_EQ(scratch.Run({"set", "Big-" + kVendor, "--data", std::string(4000, fill)}).ExitCode, 0);
  }
  const RunResult reclaim = scratch.Run({"set", "Big-" + kVendor, "--data", std::string(4000, 'd')}, "", "", 0x8000);
  const std::string value = scratch.Run({"get", "Big-" + kVendor}).Out;
  if (reclaim.ExitCode == 0) {
    EXPECT_EQ(value, std::string(4000, 'd'));
    EXPECT_TRUE(Contains(reclaim.Err, "spvar: note: the store file rpmb-store.bin could not be written")) << reclaim.Err;
  } else {
    EXPECT_EQ(value, std::string(4000, 'c'));
  }
  EXPECT_EQ(scratch.Run({"dump"}).ExitCode, 0);

  // A full disk is named as such.
  const RunResult out = scratch.Run({"get", "Old-" + kVendor, "--out", "/dev/full"});
  EXPECT_EQ(out.ExitCode, 1);
  EXPECT_EQ(out.Err, "spvar: get: cannot write /dev/full: the disk is full (No space left on device)\n");
}

}  // namespace
}  // namespace spvar::test

namespace spvar::test {
namespace {

// Finding: every run was before end of DXE, so the OS-only rules never held. By default a run now
// sees what the OS sees; --boot-time gives the firmware's view.
TEST(SpvarViews, ARunSeesThePartitionAsTheOsDoesUnlessBootTimeIsAsked) {
  Scratch scratch;
  struct Case {
    std::vector<std::string> args;
    int osView;    // exit code in the OS view
    int bootTime;  // and with --boot-time
  } cases[] = {
      {{"delete", "SecureBoot"}, 72, 0},  // read-only for the OS only
      {{"set", "SetupMode", "--attrs", "BS,RT", "--hex", "00"}, 72, 0},
      {{"set", "Timeout", "--hex", "050000000000"}, 66, 0},  // 6 bytes: Timeout is a UINT16
      {{"set", "BootOnly-" + kVendor, "--attrs", "NV,BS", "--data", "x"}, 66, 0},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Scratch fresh;
    const RunResult os = fresh.Run(c.args);
    EXPECT_EQ(os.ExitCode, c.osView) << os.Err;
    std::vector<std::string> boot = {"--boot-time"};
    boot.insert(boot.end(), c.args.begin(), c.args.end());
    Scratch other;
    const RunResult firmware = other.Run(boot);
    EXPECT_EQ(firmware.ExitCode, c.bootTime) << firmware.Err;
  }
  const RunResult bootOnly = scratch.Run({"set", "BootOnly-" + kVendor, "--attrs", "NV,BS", "--data", "x"});
  EXPECT_TRUE(Contains(bootOnly.Err, "(this run sees the OS view, where only variables with runtime access (RT) can be "
                                     "written; --boot-time writes before end of DXE)"))
      << bootOnly.Err;
  // A phase cannot be signalled again in the OS view; the help says which view a run has.
  const RunResult phase = scratch.Run({"phase", "end-of-dxe"});
  EXPECT_EQ(phase.ExitCode, 2);
  EXPECT_TRUE(Contains(phase.Err, "give --boot-time")) << phase.Err;
  EXPECT_TRUE(Contains(scratch.Run({"--help"}).Out, "By default a run\nsees the partition as the OS does"));
}

TEST(SpvarViews, ABatchWithAMalformedLineRunsNothing) {
  Scratch scratch;
  const RunResult r = scratch.Run({"batch", "-"}, "set First-" + kVendor + " --data 1\nset Second-" + kVendor + " --hex 0\n");
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_TRUE(Contains(r.Err, "spvar: batch: line 2: set: --hex 0 has an odd number of hex digits")) << r.Err;
  EXPECT_TRUE(Contains(r.Err, "nothing was run")) << r.Err;
  EXPECT_EQ(scratch.Run({"get", "First-" + kVendor}).ExitCode, 78) << "the good first line did not run either";
}

TEST(SpvarViews, AVolumeForAnotherMachineIsNamedAsTheLikelyCause) {
  const std::string other = std::string(SPVAR_BUILT_VOLUME).replace(std::string(SPVAR_BUILT_VOLUME).find("x86_64"), 6, "aarch64");
  if (!std::filesystem::exists(other)) GTEST_SKIP() << "this build has no aarch64 volume";
  Scratch scratch;
  const RunResult r = scratch.Run({"--fv", other, "list"});
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_TRUE(Contains(r.Err, "a partition volume built for x86_64? spvar boots no other")) << r.Err;
}

}  // namespace
}  // namespace spvar::test
