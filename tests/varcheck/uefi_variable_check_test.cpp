/*
 * Feeds variable names, attributes and payload bytes to the rule checks and compares the status
 * they return. The parameterized suite registers the rules and calls CheckUefiDefinedVariable
 * directly, one CheckCase per run. A second test loosens two registered properties, locks the
 * checks and goes through ApplyVariableChecks, so that rejections there come from the validators.
 * The last test reads the built-in rows with no registration at all. Load options are built from a
 * stated path length and separate path bytes, which lets a case make the two disagree.
 */
#include <string>

#include "check_fixture.h"
#include "guids.h"
#include "payload_builders.h"
#include "varcheck/uefi_variable_rules.h"

namespace var::testing {
namespace {

constexpr EFI_GUID kVendorGuid = {0x0BADF00D, 0x1234, 0x4321, {1, 1, 2, 3, 5, 8, 13, 21}};

// The added null counts in size(): u"Disk" becomes 5 characters, or 10 payload bytes. Without it
// the description in the payload has no terminator.
std::u16string WithNull(const char16_t* s) { return std::u16string(s) + u'\0'; }
// Leaves out the literal's own zero unless asked for: "en-US" gives 5 bytes, or 6 with terminated
// set.
Bytes Ascii(const char* s, bool terminated) {
  Bytes bytes(s, s + std::char_traits<char>::length(s));
  if (terminated) bytes.push_back(0);
  return bytes;
}

// Must stay above kGoodBootOption: both are built at startup in order of definition, and the
// option is made from these bytes.
const Bytes kEndOnly = EndNode();
const Bytes kGoodBootOption = LoadOption(WithNull(u"Disk"), 4, kEndOnly);

struct CheckCase {
  // Also becomes the test name, so two cases need texts that still differ once punctuation and
  // spaces have turned into underscores.
  const char* what;
  const char16_t* name;
  const EFI_GUID* guid;
  UINT32 attributes;
  Bytes payload;
  EFI_STATUS expected;
};

class UefiDefinedVariables : public CheckFramework, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(UefiDefinedVariables, AreCheckedByNameAndContent) {
  RegisterUefiRules();
  const CheckCase& c = GetParam();
  Bytes copy = c.payload;  // exact-size heap copy: reads past its end are sanitizer errors
  // A payload of no bytes goes in as size 0 with an explicit null pointer, since data() of an
  // empty container may or may not be null.
  EXPECT_EQ(CheckUefiDefinedVariable(c.name, c.guid, c.attributes, copy.size(), copy.empty() ? nullptr : copy.data()),
            c.expected);
}

constexpr EFI_STATUS OK = EFI_SUCCESS;
constexpr EFI_STATUS BAD = EFI_INVALID_PARAMETER;
const EFI_GUID* const G = &EFI_GLOBAL_VARIABLE;
const EFI_GUID* const DB = &EFI_IMAGE_SECURITY_DATABASE_GUID;
const EFI_GUID* const HW = &EFI_HARDWARE_ERROR_VARIABLE;

// Attribute bits follow the UEFI specification: 0x1 non-volatile, 0x2 boot service, 0x4 runtime,
// 0x8 hardware error record, 0x20 time-based authentication, 0x40 append. Attributes of 0 delete,
// and so does an empty payload without the append bit, so an unregistered name passes with 0x7 and
// no data but fails with 0x47. In the path cases the stated length decides: 6 with 4 bytes present
// runs past the payload, and 4 over two 4-byte nodes leaves the end node outside. A key option is
// 10 bytes plus 4 per key: 14 passes, 12 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, UefiDefinedVariables,
    ::testing::Values(
        // Load options.
        CheckCase{"boot option with end-node path", u"Boot0001", G, 0x7, kGoodBootOption, OK},
        CheckCase{"boot option with optional data", u"Boot0001", G, 0x7,
                  LoadOption(WithNull(u"Disk"), 4, kEndOnly, {9, 9, 9}), OK},
        CheckCase{"description without null", u"Boot0001", G, 0x7, LoadOption(u"Disk", 4, kEndOnly), BAD},
        CheckCase{"description runs to the end", u"Boot0001", G, 0x7, LoadOption(u"Disk", 0, {}), BAD},
        CheckCase{"odd byte after description", u"Boot0001", G, 0x7, Join({LoadOption(u"Di", 0, {}), {0}}), BAD},
        CheckCase{"file path list past the payload", u"Boot0001", G, 0x7, LoadOption(WithNull(u"D"), 6, kEndOnly), BAD},
        CheckCase{"file path list of 2 bytes", u"Boot0001", G, 0x7, LoadOption(WithNull(u"D"), 2, kEndOnly), BAD},
        // A list of 0 bytes may not turn into a walk without a limit over what follows.
        CheckCase{"file path list of 0 bytes", u"Boot0001", G, 0x7, LoadOption(WithNull(u"D"), 0, kEndOnly), BAD},
        CheckCase{"file path list without end node", u"Driver0001", G, 0x7,
                  LoadOption(WithNull(u"D"), 6, Node(0x01, 0x01, 6, {0, 0})), BAD},
        CheckCase{"end node outside FilePathListLength", u"SysPrep0001", G, 0x7,
                  LoadOption(WithNull(u"D"), 4, Join({Node(0x01, 0x01, 4), kEndOnly})), BAD},
        CheckCase{"platform recovery option", u"PlatformRecovery0000", G, 0x6, kGoodBootOption, OK},
        CheckCase{"platform recovery option without end node", u"PlatformRecovery0001", G, 0x6,
                  LoadOption(WithNull(u"D"), 6, Node(0x01, 0x01, 6, {0, 0})), BAD},
        CheckCase{"platform recovery option of 5 bytes", u"PlatformRecoveryFFFF", G, 0x6, Bytes{1, 0, 0, 0, 4}, BAD},
        CheckCase{"load option of 5 bytes", u"Boot0001", G, 0x7, Bytes{1, 0, 0, 0, 4}, BAD},
        CheckCase{"lower-case number has no property", u"Boot000a", G, 0x7, kGoodBootOption, BAD},
        CheckCase{"literal pattern name has no row", u"Boot####", G, 0x7, Bytes{1}, OK},
        // Order arrays, key options, strings.
        CheckCase{"BootOrder of 3 bytes", u"BootOrder", G, 0x7, Bytes(3, 0), BAD},
        CheckCase{"BootOrder of 4 bytes", u"BootOrder", G, 0x7, Bytes(4, 0), OK},
        CheckCase{"SignatureSupport of 24 bytes", u"SignatureSupport", G, 0x6, Bytes(24, 0), BAD},
        CheckCase{"SignatureSupport of 32 bytes", u"SignatureSupport", G, 0x6, Bytes(32, 0), OK},
        CheckCase{"Key option of 14 bytes", u"Key0000", G, 0x7, Bytes(14, 0), OK},
        CheckCase{"Key option of 12 bytes", u"Key0000", G, 0x7, Bytes(12, 0), BAD},
        CheckCase{"Key option of 6 bytes", u"KeyFFFF", G, 0x7, Bytes(6, 0), BAD},
        CheckCase{"PlatformLang without zero byte", u"PlatformLang", G, 0x7, Ascii("en-US", false), BAD},
        CheckCase{"PlatformLang with zero byte", u"PlatformLang", G, 0x7, Ascii("en-US", true), OK},
        CheckCase{"LangCodes with zero inside", u"LangCodes", G, 0x6, Bytes{'e', 0, 'x'}, OK},
        // Device-path variables.
        CheckCase{"ConOut with unterminated file path", u"ConOut", G, 0x7,
                  Join({FilePathNode(u"\\x"), kEndOnly}), BAD},
        CheckCase{"ConOut well formed", u"ConOut", G, 0x7, Join({FilePathNode(WithNull(u"\\x")), kEndOnly}), OK},
        CheckCase{"ConIn end node of length 5", u"ConIn", G, 0x7, Join({EndNode(5), {0}}), BAD},
        CheckCase{"ErrOutDev of 3 bytes", u"ErrOutDev", G, 0x6, Bytes{0x7F, 0xFF, 4}, BAD},
        // Names and namespaces.
        CheckCase{"hardware-error record", u"HwErrRec0001", HW, 0xF, Bytes{1}, OK},
        CheckCase{"hardware-error record with bad digit", u"HwErrRec00G1", HW, 0xF, Bytes{1}, BAD},
        CheckCase{"hardware-error record too long", u"HwErrRec00011", HW, 0xF, Bytes{1}, BAD},
        CheckCase{"hardware-error attribute elsewhere", u"HwErrRec0001", &kVendorGuid, 0xF, Bytes{1}, BAD},
        CheckCase{"unregistered hardware-error name", u"Other", HW, 0x7, Bytes{1}, BAD},
        CheckCase{"unregistered image-security name", u"Foo", DB, 0x27, Bytes{1}, BAD},
        CheckCase{"registered image-security name", u"dbx", DB, 0x27, Bytes{1}, OK},
        CheckCase{"unregistered global name", u"Foo", G, 0x7, Bytes{1}, BAD},
        CheckCase{"same name under another vendor", u"Foo", &kVendorGuid, 0x7, Bytes{1}, OK},
        // Contents are the global namespace's business only.
        CheckCase{"load-option name under another vendor", u"Boot0001", &kVendorGuid, 0x7, Bytes{1}, OK},
        CheckCase{"order name under another vendor", u"BootOrder", &kVendorGuid, 0x7, Bytes(3, 0), OK},
        CheckCase{"global rows without validator", u"Timeout", G, 0x7, Bytes{1, 2, 3}, OK},
        // Deletions and empty appends.
        CheckCase{"deleting BootOrder", u"BootOrder", G, 0, Bytes(3, 0), OK},
        CheckCase{"deleting an unregistered global", u"Foo", G, 0x7, Bytes{}, OK},
        CheckCase{"empty append to an unregistered global", u"Foo", G, 0x47, Bytes{}, BAD},
        CheckCase{"empty append to BootOrder", u"BootOrder", G, 0x47, Bytes{}, OK}),
    [](const ::testing::TestParamInfo<CheckCase>& info) {
      std::string name;
      // Test names may hold letters, digits and underscores, so "file path list of 2 bytes"
      // becomes file_path_list_of_2_bytes. The cast matters where char is signed: std::isalnum is
      // undefined for negative values other than EOF.
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST_F(CheckFramework, ValidatorsJudgeByTheirBuiltInRowNotTheTable) {
  // Before the end of DXE the normal world may loosen the Boot#### property; the checker's
  // validator still needs a well-formed load option and stays inside the payload.
  VAR_CHECK_PROPERTY loose = Property(0, 0, VAR_CHECK_NO_SIZE_LIMIT);
  RegisterUefiRules();
  // Stops the test if the loose property is refused: the rejections below could then come from the
  // strict property and say nothing about the validators.
  ASSERT_EQ(SetProperty(u"Boot####", &EFI_GLOBAL_VARIABLE, &loose), EFI_SUCCESS);
  ASSERT_EQ(SetProperty(u"BootOrder", &EFI_GLOBAL_VARIABLE, &loose), EFI_SUCCESS);
  LockVariableChecks();
  // The full option has 20 bytes: 6 of header, 10 of description and 4 of path. Sizes 1 to 5 cut
  // the header, 6 to 15 the description and 16 to 19 the path, whose stated length then exceeds
  // what is left. Size 0 is left out because it would be a deletion.
  for (size_t size = 1; size < kGoodBootOption.size(); ++size) {
    Bytes cut(kGoodBootOption.begin(), kGoodBootOption.begin() + size);
    EXPECT_EQ(ApplyVariableChecks(u"Boot0002", &EFI_GLOBAL_VARIABLE, 0x7, cut.size(), cut.data(),
                                  VAR_REQUEST_SOURCE::Trusted),
              EFI_INVALID_PARAMETER)
        << size;
  }
  // Order entries are 2 bytes wide, so 5 bytes leave half an entry. The source is Untrusted here
  // and Trusted above, so a rejection is expected from both.
  Bytes odd(5, 0);
  EXPECT_EQ(ApplyVariableChecks(u"BootOrder", &EFI_GLOBAL_VARIABLE, 0x7, odd.size(), odd.data(),
                                VAR_REQUEST_SOURCE::Untrusted),
            EFI_INVALID_PARAMETER);
}

TEST(UefiRules, RowLookupByNameAndPattern) {
  struct Case {
    const char16_t* name;
    // Null with a minSize above 0 means a row that has no validator.
    PAYLOAD_VALIDATOR validator;
    UINT64 minSize;  // 0: no row
  } cases[] = {
      {u"LangCodes", ValidateAsciiString, 1},
      {u"VendorKeys", nullptr, 1},
      {u"OsIndications", nullptr, 8},
      {u"SignatureSupport", ValidateSizeMultiple, 16},
      {u"Key1234", ValidateKeyOption, 10},
      {u"Driver00FF", ValidateLoadOption, 6},
      {u"Driver00ff", nullptr, 0},
      {u"Boot", nullptr, 0},
      {u"SecureBootEnable", nullptr, 0},
  };
  for (const Case& c : cases) {
    // Hex digits in numbered names count in upper case: Driver00FF finds a row and Driver00ff
    // finds none.
    const UEFI_VARIABLE_RULE* rule = FindGlobalVariableRule(c.name);
    if (c.minSize == 0) {
      EXPECT_EQ(rule, nullptr);
      continue;
    }
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->Validator, c.validator);
    EXPECT_EQ(rule->Property.MinSize, c.minSize);
  }
}

}  // namespace
}  // namespace var::testing
