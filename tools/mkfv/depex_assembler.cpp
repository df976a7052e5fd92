/*
 * Turns dependency-expression text into its byte form in one pass over whitespace-separated
 * tokens. Each word is looked up in a table that gives its opcode byte and whether a GUID follows;
 * ParseGuid turns that GUID into 16 bytes placed right after the opcode. The first violation
 * abandons the bytes gathered so far and returns only an error.
 */
#include "depex_assembler.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "guid_text.h"
#include "include/ffs.h"

namespace mkfv {

namespace {

struct Opcode {
  const char* Name;
  std::uint8_t Code;
  bool TakesGuid;
};

// Names are upper case because AssembleDepex folds each word to upper case before comparing.
constexpr Opcode kOpcodes[] = {
    {"BEFORE", EFI_DEP_BEFORE, true}, {"AFTER", EFI_DEP_AFTER, true}, {"PUSH", EFI_DEP_PUSH, true},
    {"AND", EFI_DEP_AND, false},      {"OR", EFI_DEP_OR, false},      {"NOT", EFI_DEP_NOT, false},
    {"TRUE", EFI_DEP_TRUE, false},    {"FALSE", EFI_DEP_FALSE, false}, {"END", EFI_DEP_END, false},
};

DepexResult Fail(std::string why) {
  DepexResult r;
  r.Error = std::move(why);
  return r;
}

}  // namespace

DepexResult AssembleDepex(const std::string& Text) {
  std::istringstream in(Text);
  std::vector<std::string> tokens;
  for (std::string token; in >> token;) tokens.push_back(token);

  DepexResult result;
  bool ended = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string word = tokens[i];
    // The lambda takes unsigned char because toupper is undefined for negative char values.
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::toupper(c); });
    const Opcode* op = nullptr;
    for (const Opcode& candidate : kOpcodes) {
      if (word == candidate.Name) op = &candidate;
    }
    if (op == nullptr) return Fail("unknown dependency opcode \"" + tokens[i] + "\"");
    if (ended) return Fail("\"" + tokens[i] + "\" follows END");
    if ((op->Code == EFI_DEP_BEFORE || op->Code == EFI_DEP_AFTER) && i != 0) {
      return Fail(std::string(op->Name) + " must be the first opcode of the expression");
    }
    // Token 0 was BEFORE or AFTER and token 1 its GUID, so token 2 is the first one that could
    // extend the expression.
    if (i == 2 && !result.Bytes.empty() && (result.Bytes[0] == EFI_DEP_BEFORE || result.Bytes[0] == EFI_DEP_AFTER) &&
        op->Code != EFI_DEP_END) {
      return Fail("BEFORE and AFTER take only END after their GUID");
    }
    result.Bytes.push_back(op->Code);
    if (op->TakesGuid) {
      GuidBytes guid;
      if (i + 1 >= tokens.size() || !ParseGuid(tokens[i + 1], &guid)) {
        return Fail(std::string(op->Name) + " needs a GUID in registry form (8-4-4-4-12)");
      }
      result.Bytes.insert(result.Bytes.end(), guid.begin(), guid.end());
      // Steps over the GUID token so it is not looked up as an opcode.
      ++i;
    }
    if (op->Code == EFI_DEP_END) ended = true;
  }
  // Empty text also ends here, since it yields no tokens.
  if (!ended) return Fail("the expression does not end with END");
  result.Ok = true;
  return result;
}

}  // namespace mkfv
