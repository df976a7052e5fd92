// The Secure Boot enrollment walk as a platform engineer does it with spvar: signature lists and
// .auth files made by esl and sign from keys the openssl tool made, enrolled PK, KEK, db, an
// append to db, refusals of a wrong signer and of a replayed time stamp, and the deletion of PK.
#include <gtest/gtest.h>

#include "run_spvar.h"
#include "support/test_keys.h"

namespace spvar::test {
namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SpvarSecureBoot : public ::testing::Test {
 protected:
  // Makes NAME.auth for Variable from a payload option, signed by Signer at Time.
  void Sign(const std::string& variable, const std::vector<std::string>& payload, const std::string& signer,
            const std::string& time, const std::string& out, bool append = false) {
    const authtest::TestKey& key = authtest::Key(signer);
    std::vector<std::string> args = {"sign", variable, "--key", key.privateKeyPem, "--cert", key.certificatePem,
                                     "--timestamp", time, "--out", out};
    args.insert(args.end(), payload.begin(), payload.end());
    if (append) args.push_back("--append");
    const RunResult r = scratch_.Run(args);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
  }
  RunResult Run(const std::vector<std::string>& args) { return scratch_.Run(args); }

  Scratch scratch_;
};

TEST_F(SpvarSecureBoot, EnrollmentWalk) {
  const RunResult setup = Run({"secureboot"});
  ASSERT_EQ(setup.ExitCode, 0) << setup.Err;
  if (Contains(setup.Out, "SetupMode absent")) {
    GTEST_SKIP() << "the partition keeps no Secure Boot mode variables yet (no authenticated-variable layer)";
  }
  EXPECT_TRUE(Contains(setup.Out, "SetupMode 1\n")) << setup.Out;
  EXPECT_TRUE(Contains(setup.Out, "PK absent\n")) << setup.Out;

  for (const char* key : {"pk", "kek", "db", "other"}) {
    ASSERT_EQ(Run({"esl", "--x509", authtest::Key(key).certificatePem, "--out", std::string(key) + ".esl"}).ExitCode, 0);
  }
  // In setup mode PK is enrolled signed by itself; KEK and db then need PK's and KEK's signatures.
  Sign("PK", {"--esl", "pk.esl"}, "pk", "2026-01-01T00:00:00", "PK.auth");
  Sign("KEK", {"--esl", "kek.esl"}, "pk", "2026-01-01T00:00:01", "KEK.auth");
  Sign("db", {"--esl", "db.esl"}, "kek", "2026-01-01T00:00:02", "db.auth");
  for (const char* name : {"PK", "KEK", "db"}) {
    const RunResult r = Run({"enroll", name, std::string(name) + ".auth"});
    ASSERT_EQ(r.ExitCode, 0) << name << ": " << r.Err;
  }
  const RunResult enrolled = Run({"secureboot"});
  EXPECT_TRUE(Contains(enrolled.Out, "SetupMode 0\n")) << enrolled.Out;
  EXPECT_TRUE(Contains(enrolled.Out, "PK 1 entry\n  x509 CN=Test Platform Key\n")) << enrolled.Out;
  EXPECT_TRUE(Contains(enrolled.Out, "KEK 1 entry\n  x509 CN=Test Key Exchange Key\n")) << enrolled.Out;
  EXPECT_TRUE(Contains(enrolled.Out, "db 1 entry\n  x509 CN=Test Signature Database Key\n")) << enrolled.Out;
  const RunResult json = Run({"secureboot", "--json"});
  if (auto valid = IsValidJson(scratch_, json.Out)) {
    EXPECT_TRUE(*valid) << json.Out;
  }

  // A key that is not enrolled cannot sign db; an old time stamp cannot replace a newer write.
  Sign("db", {"--esl", "other.esl"}, "other", "2026-01-02T00:00:00", "wrong.auth");
  const RunResult wrong = Run({"enroll", "db", "wrong.auth"});
  EXPECT_EQ(wrong.ExitCode, 90) << wrong.Err;
  EXPECT_EQ(wrong.Err.rfind("spvar: enroll: EFI_SECURITY_VIOLATION: the partition refused wrong.auth for \"db\"", 0),
            0u)
      << wrong.Err;
  Sign("KEK", {"--esl", "kek.esl"}, "pk", "2025-12-31T00:00:00", "replay.auth");
  EXPECT_EQ(Run({"enroll", "KEK", "replay.auth"}).ExitCode, 90);

  // An append adds to db; the time stamp of an append may be any.
  Sign("db", {"--esl", "other.esl"}, "kek", "2026-01-03T00:00:00", "append.auth", true);
  const RunResult appended = Run({"enroll", "db", "append.auth", "--append"});
  EXPECT_EQ(appended.ExitCode, 0) << appended.Err;
  const RunResult afterAppend = Run({"secureboot"});
  EXPECT_TRUE(Contains(afterAppend.Out, "db 2 entries\n  x509 CN=Test Signature Database Key\n  x509 CN=Test Unenrolled Key\n")) << afterAppend.Out;

  // Deleting PK, signed by PK, returns the platform to setup mode.
  Sign("PK", {"--empty"}, "pk", "2026-01-04T00:00:00", "noPK.auth");
  ASSERT_EQ(Run({"enroll", "PK", "noPK.auth"}).ExitCode, 0);
  const RunResult cleared = Run({"secureboot"});
  EXPECT_TRUE(Contains(cleared.Out, "SetupMode 1\n")) << cleared.Out;
  EXPECT_TRUE(Contains(cleared.Out, "PK absent\n")) << cleared.Out;
}

// A refused enrollment names its likely reason, found on the host from the file and the store.
TEST_F(SpvarSecureBoot, ARefusedEnrollmentSaysWhy) {
  if (Contains(Run({"secureboot"}).Out, "SetupMode absent")) GTEST_SKIP() << "no authenticated-variable layer";
  for (const char* key : {"pk", "kek", "db", "other"}) {
    ASSERT_EQ(Run({"esl", "--x509", authtest::Key(key).certificatePem, "--out", std::string(key) + ".esl"}).ExitCode, 0);
  }
  Sign("PK", {"--esl", "pk.esl"}, "pk", "2026-01-01T00:00:00", "PK.auth");
  Sign("KEK", {"--esl", "kek.esl"}, "pk", "2026-01-01T00:00:01", "KEK.auth");
  Sign("db", {"--esl", "db.esl"}, "kek", "2026-06-01T00:00:00", "db.auth");
  for (const char* name : {"PK", "KEK", "db"}) ASSERT_EQ(Run({"enroll", name, std::string(name) + ".auth"}).ExitCode, 0);

  Sign("db", {"--esl", "other.esl"}, "other", "2026-07-01T00:00:00", "stranger.auth");
  Sign("db", {"--esl", "other.esl"}, "kek", "2026-02-01T00:00:00", "old.auth");
  Sign("db", {"--esl", "other.esl"}, "kek", "2026-07-01T00:00:00", "append.auth", true);
  Sign("db", {"--esl", "other.esl"}, "kek", "2026-07-01T00:00:00", "whole.auth");
  Sign("PK", {"--esl", "other.esl"}, "kek", "2026-07-01T00:00:00", "newPK.auth");
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"enroll", "db", "stranger.auth"},
       "likely because it is signed by CN=Test Unenrolled Key, and no certificate in PK or KEK vouches for that signer"},
      {{"enroll", "db", "old.auth"},
       "likely because its time stamp 2026-02-01 00:00:00 is not later than the stored variable's 2026-06-01 00:00:00"},
      {{"enroll", "db", "append.auth"}, "likely because the file was signed as an append (AW): give --append"},
      {{"enroll", "db", "whole.auth", "--append"},
       "likely because the file was signed without the append bit: leave --append out"},
      {{"enroll", "dbx", "whole.auth"}, "likely because its signature does not cover \"dbx\""},
      {{"enroll", "PK", "newPK.auth"},
       "likely because it is signed by CN=Test Key Exchange Key, and no certificate in PK vouches for that signer"},
  };
  for (const Case& c : cases) {
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.ExitCode, 90) << c.args[2] << ": " << r.Err;
    EXPECT_TRUE(Contains(r.Err, c.reason)) << "expected: " << c.reason << "\ngot: " << r.Err;
  }
  // set with the authenticated attribute and a .auth file as the data is the same write.
  const RunResult set = Run({"set", "db", "--attrs", "NV,BS,RT,AT", "--file", "old.auth"});
  EXPECT_EQ(set.ExitCode, 90) << set.Err;
  EXPECT_TRUE(Contains(set.Err, "likely because its time stamp 2026-02-01 00:00:00 is not later")) << set.Err;
  // And what stays is what was enrolled.
  EXPECT_TRUE(Contains(Run({"secureboot"}).Out, "db 1 entry\n  x509 CN=Test Signature Database Key\n"));
}

}  // namespace
}  // namespace spvar::test
