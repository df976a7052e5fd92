// Files handed to spvar: the efivarfs file form in and out, and every place a file is expected
// given a directory, a missing, empty, unreadable or huge file, which must end in words, never in
// an abort.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "run_spvar.h"

namespace spvar::test {
namespace {

const std::string kVendor = "5fb4d8e3-8c8f-4d35-a4e1-7d5b7b9c2a1f";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file copied out of /sys/firmware/efi/efivars goes in unchanged and comes out unchanged: the
// attributes as 4 little-endian bytes, then the value.
TEST(SpvarFiles, TheEfivarfsFileFormGoesInAndOutUnchanged) {
  Scratch scratch;
  const std::string file = std::string("\x07\x00\x00\x00", 4) + "value\x01\x02";
  { std::ofstream(scratch.Path("Copied-" + kVendor), std::ios::binary) << file; }
  const RunResult set = scratch.Run({"set", "Copied-" + kVendor, "--efivarfs", "Copied-" + kVendor});
  ASSERT_EQ(set.ExitCode, 0) << set.Err;
  EXPECT_EQ(scratch.Run({"get", "Copied-" + kVendor}).Out, "value\x01\x02");
  EXPECT_EQ(scratch.Run({"get", "Copied-" + kVendor, "--efivarfs"}).Out, file);
  ASSERT_EQ(scratch.Run({"get", "Copied-" + kVendor, "--efivarfs", "--out", "out.bin"}).ExitCode, 0);
  EXPECT_EQ(Slurp(scratch.Path("out.bin")), file);

  // Attributes from the file: a variable without runtime access cannot be written by the OS.
  { std::ofstream(scratch.Path("bs.bin"), std::ios::binary) << std::string("\x03\x00\x00\x00x", 5); }
  EXPECT_EQ(scratch.Run({"set", "BootOnly-" + kVendor, "--efivarfs", "bs.bin"}).ExitCode, 66);
  EXPECT_EQ(scratch.Run({"--boot-time", "set", "BootOnly-" + kVendor, "--efivarfs", "bs.bin"}).ExitCode, 0);
  EXPECT_EQ(scratch.Run({"--boot-time", "get", "BootOnly-" + kVendor, "--efivarfs"}).Out, std::string("\x03\x00\x00\x00x", 5));

  const RunResult print = scratch.Run({"get", "Copied-" + kVendor, "--print"});
  EXPECT_EQ(print.Out, "GUID: " + kVendor +
                           "\nName: \"Copied\"\nAttributes:\n\tNon-Volatile\n\tBoot Service Access\n\tRuntime Service "
                           "Access\nValue:\n00000000  76 61 6c 75 65 01 02                              |value..         |\n");

  { std::ofstream(scratch.Path("short.bin"), std::ios::binary) << "ab"; }
  const RunResult shortFile = scratch.Run({"set", "X-" + kVendor, "--efivarfs", "short.bin"});
  EXPECT_EQ(shortFile.ExitCode, 1);
  EXPECT_TRUE(Contains(shortFile.Err, "short.bin holds 2 bytes; an efivarfs file starts with 4 bytes of attributes"));
  EXPECT_EQ(scratch.Run({"set", "X-" + kVendor, "--efivarfs", "out.bin", "--attrs", "NV|BS|RT"}).ExitCode, 2);
  EXPECT_EQ(scratch.Run({"get", "Copied-" + kVendor, "--efivarfs", "--hex"}).ExitCode, 2);
}

// Every place that takes a file, given each kind of file that is no fit. The run must end with an
// exit code and a message, never with a signal.
TEST(SpvarFiles, NoFileArgumentMakesSpvarAbort) {
  Scratch scratch;
  std::filesystem::create_directory(scratch.Path("dir"));
  { std::ofstream(scratch.Path("empty")); }
  { std::ofstream(scratch.Path("unreadable")) << "secret"; }
  chmod(scratch.Path("unreadable").c_str(), 0);
  // A sparse file far larger than anything spvar reads.
  { std::ofstream(scratch.Path("huge")); }
  std::filesystem::resize_file(scratch.Path("huge"), uint64_t{8} << 30);
  const bool root = geteuid() == 0;  // root reads an unreadable file all the same

  const std::vector<std::vector<std::string>> commands = {
      {"set", "X-" + kVendor, "--file", "@"},
      {"set", "X-" + kVendor, "--efivarfs", "@"},
      {"enroll", "db", "@"},
      {"sign", "db", "--esl", "@", "--key", "@", "--cert", "@", "--out", "o.auth"},
      {"sign", "db", "--x509", "@", "--key", "@", "--cert", "@", "--out", "o.auth"},
      {"esl", "--x509", "@", "--out", "o.esl"},
      {"dump", "@"},
      {"batch", "@"},
      {"--store", "@", "list"},
      {"--store", "@", "dump"},
      {"--fv", "@", "list"},
      {"get", "X-" + kVendor, "--out", "@"},
  };
  for (const char* file : {"dir", "missing", "empty", "unreadable", "huge"}) {
    for (std::vector<std::string> args : commands) {
      for (std::string& a : args) {
        if (a == "@") a = file;
      }
      std::string line;
      for (const std::string& a : args) line += a + " ";
      SCOPED_TRACE(line);
      const RunResult r = scratch.Run(args);
      EXPECT_EQ(r.Signal, 0) << r.Err;
      EXPECT_GE(r.ExitCode, 0);
      EXPECT_NE(r.ExitCode, 134);
      const bool fine = r.ExitCode == 0 || (root && std::string(file) == "unreadable") ||
                        (std::string(file) == "missing" && (args[0] == "--store" || args[0] == "get"));
      if (!fine) {
        EXPECT_NE(r.ExitCode, 0) << r.Out;
        EXPECT_EQ(r.Err.rfind("spvar: ", 0), 0u) << r.Err;
        EXPECT_FALSE(Contains(r.Err, "basic_ios") || Contains(r.Err, "terminate")) << r.Err;
      }
      EXPECT_TRUE(std::filesystem::is_directory(scratch.Path("dir")));
      // Only --out may replace the file it names; nothing else writes a file it was given.
      if (std::string(file) == "huge" && args[0] != "get") {
        EXPECT_EQ(std::filesystem::file_size(scratch.Path("huge")), uint64_t{8} << 30);
      }
      std::filesystem::remove(scratch.Path("missing"));
    }
  }
}

}  // namespace
}  // namespace spvar::test
