#include "command_support.h"

#include <fstream>
#include <iterator>

#include "text_forms.h"

namespace spvar {

// Warnings count as success because EFI_ERROR tests only the error bit. An error is mapped by its
// low byte: EFI_NOT_FOUND, code 14, gives kStatusBase + 14, while codes of 60 and above share
// plain kStatusBase.
int ExitCodeFor(EFI_STATUS status) {
  if (!EFI_ERROR(status)) return kExitOk;
  const uint64_t code = status & 0xFF;
  return code < 60 ? kStatusBase + static_cast<int>(code) : kStatusBase;
}

void FailWithStatus(EFI_STATUS status, const std::string& what) {
  // Tested ahead of the general case so that a missing answer gets its own exit code and is not
  // reported as a status the partition returned.
  if (status == platform::kNoAnswer) {
    throw CommandFailure(kExitNoPartition, "the partition gave no answer: " + what);
  }
  throw CommandFailure(ExitCodeFor(status), std::string(common::StatusName(status)) + ": " + what);
}

void FailOnHost(const std::string& what) { throw CommandFailure(kExitHostFailure, what); }

// Options and positional words may be mixed until a bare "--", after which everything is
// positional. "--attrs=NV,BS" and "--attrs NV,BS" are equivalent; in the second form the next word
// is taken as the value even if it starts with dashes. A single-dash word counts as positional.
Args ParseArgs(const std::vector<std::string>& words, const std::vector<OptionSpec>& options) {
  Args args;
  bool optionsEnded = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (optionsEnded || word.size() < 2 || word.compare(0, 2, "--") != 0) {
      args.Positional.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    const size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    const OptionSpec* known = nullptr;
    for (const OptionSpec& o : options) {
      if (name == o.Name) known = &o;
    }
    if (known == nullptr) throw UsageError("unknown option " + name);
    if (args.Has(name)) throw UsageError(name + " given twice");
    if (!known->TakesValue) {
      if (equals != std::string::npos) throw UsageError(name + " takes no value");
      args.Flags[name] = true;
    } else if (equals != std::string::npos) {
      args.Values[name] = word.substr(equals + 1);
    } else if (i + 1 < words.size()) {
      args.Values[name] = words[++i];
    } else {
      throw UsageError(name + " needs a value");
    }
  }
  return args;
}

void Session::EnsureBooted() {
  if (link_) return;
  try {
    link_ = MakeLink(options_);
  } catch (const std::exception& e) {
    FailOnHost(e.what());
  }
  if (auto failure = link_->Boot()) {
    if (link_->PowerLost()) return;  // the caller reports the cut
    throw CommandFailure(kExitNoPartition, "the partition did not start: " + *failure);
  }
  client_ = std::make_unique<platform::VarClient>(link_->Transport());
}

platform::VarClient& Session::Client() {
  EnsureBooted();
  if (!client_) throw CommandFailure(kExitPowerCut, "the power was cut during the boot");
  return *client_;
}

platform::CommunicateFn Session::Transport() {
  EnsureBooted();
  if (!client_) throw CommandFailure(kExitPowerCut, "the power was cut during the boot");
  return link_->Transport();
}

std::optional<LinkStats> Session::Stats() const {
  if (!link_) return std::nullopt;
  return link_->Stats();
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) FailOnHost("cannot open " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) FailOnHost("cannot read " + path);
  return bytes;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) FailOnHost("cannot create " + path);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) FailOnHost("cannot write " + path);
}

VariableRef ResolveVariable(const std::string& word, const Args& args) {
  if (word.empty()) throw UsageError("the variable name is empty");
  if (auto guidText = args.Value("--guid")) {
    auto guid = ParseGuid(*guidText);
    if (!guid) throw UsageError("--guid " + *guidText + " is not a GUID in 8-4-4-4-12 form");
    return {word, *guid};
  }
  if (auto split = SplitNameGuid(word)) {
    if (split->Name.empty()) throw UsageError("the variable name before the GUID is empty");
    return {split->Name, split->Guid};
  }
  return {word, DefaultGuidFor(word)};
}

uint32_t AttributesOption(const Args& args, uint32_t fallback) {
  auto text = args.Value("--attrs");
  // The fallback applies only when the option is absent; text that does not parse is an error and
  // never falls back.
  if (!text) return fallback;
  auto value = ParseAttributes(*text);
  if (!value) throw UsageError("--attrs " + *text + " is not a list of NV, BS, RT, HR, AU, AT, AW or a number");
  return *value;
}

}  // namespace spvar
