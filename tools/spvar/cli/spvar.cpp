// spvar's command line: the global options, the command table with each command's help, one-line
// errors with the status name, exit codes, and the batch mode that runs many commands in one boot.
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>

#include "commands.h"

namespace spvar {

namespace {

using RunFn = void (*)(Session&, const Args&, std::ostream&);

struct Command {
  const char* Name;
  const char* Usage;
  const char* Summary;
  const char* Details;
  std::vector<OptionSpec> Options;
  size_t MinWords;
  size_t MaxWords;
  RunFn Run;
};

const std::vector<Command>& Commands() {
  static const std::vector<Command> table = {
      {"list", "list [--json]", "every variable: vendor GUID, attributes, size, name",
       "One line per variable, in the partition's enumeration order:\n"
       "  GUID  ATTRIBUTES  SIZE  NAME\n"
       "--json prints an array of {\"name\", \"guid\", \"attributes\" (a number), \"size\"}.\n",
       {{"--json", false}}, 0, 0, RunList},
      {"get", "get NAME [--guid G] [--out FILE] [--hex | --json | --efivarfs | --print]", "read one variable",
       "Writes the value's bytes to standard output as they are, or to FILE with --out; --hex prints\n"
       "them as lowercase hex digits on one line; --json prints {\"name\", \"guid\", \"attributes\", \"size\",\n"
       "\"data\" (hex)}; --efivarfs writes the file form of /sys/firmware/efi/efivars (the attributes as\n"
       "4 bytes, little-endian, then the value); --print shows the layout of efivar -p (GUID, name,\n"
       "attributes, then a hex dump with offsets and ASCII). NAME may be Name-GUID, as efivarfs writes\n"
       "it, or GUID-Name, as efivar does.\n",
       {{"--guid", true}, {"--out", true}, {"--hex", false}, {"--json", false}, {"--efivarfs", false}, {"--print", false}},
       1, 1, RunGet},
      {"set",
       "set NAME [--guid G] [--attrs LIST] (--data TEXT | --hex HEX | --file FILE | --efivarfs FILE) [--append]",
       "create, change or append to a variable",
       "--data stores the bytes of TEXT as given, with no terminator. --attrs defaults to NV|BS|RT;\n"
       "--append adds AW (append write). Attribute lists join NV, BS, RT, HR, AU, AT, AW with | or ,\n"
       "(any case), or give a number. --efivarfs FILE takes the attributes and the value from a file in\n"
       "the form of /sys/firmware/efi/efivars (4 bytes of attributes, then the value). An empty value\n"
       "would delete the variable: use delete for that.\n",
       {{"--guid", true},
        {"--attrs", true},
        {"--data", true},
        {"--hex", true},
        {"--file", true},
        {"--efivarfs", true},
        {"--append", false}},
       1, 1, RunSet},
      {"delete", "delete NAME [--guid G]", "delete a variable that needs no signature",
       "Authenticated variables are deleted with `enroll NAME FILE.auth` of a signed empty payload\n"
       "(see `sign --empty`).\n",
       {{"--guid", true}}, 1, 1, RunDelete},
      {"query", "query [--attrs LIST] [--json]", "storage information (QueryVariableInfo)",
       "Prints maximum-storage-size, remaining-storage-size and maximum-variable-size for the\n"
       "attributes given (default NV|BS|RT).\n",
       {{"--attrs", true}, {"--json", false}}, 0, 0, RunQuery},
      {"enroll", "enroll (PK|KEK|db|dbx|dbt|NAME) FILE.auth [--guid G] [--attrs LIST] [--append]",
       "apply a signed update from a .auth file",
       "FILE.auth is EFI_VARIABLE_AUTHENTICATION_2 followed by the payload, as `sign` and the common\n"
       "signing tools write it. The attributes default to NV|BS|RT|AT; --append adds AW and must match\n"
       "the attributes the file was signed with.\n",
       {{"--guid", true}, {"--attrs", true}, {"--append", false}}, 2, 2, RunEnroll},
      {"sign",
       "sign NAME (--esl FILE | --x509 CERT [--owner G] | --empty) --key KEY.pem --cert CERT.pem --out FILE.auth "
       "[--timestamp 'YYYY-MM-DD HH:MM:SS'] [--guid G] [--attrs LIST] [--append]",
       "make a .auth file (host only, no boot)",
       "Signs NAME || GUID || attributes || timestamp || payload with KEY (PKCS#7 SignedData, SHA-256,\n"
       "the signer's certificate included) and writes the descriptor followed by the payload. The\n"
       "payload is a signature-list file, one certificate made into a list, or nothing (a deletion).\n"
       "The timestamp (UTC) defaults to now; each update of a variable needs a later one.\n",
       {{"--esl", true}, {"--x509", true}, {"--owner", true}, {"--empty", false}, {"--key", true}, {"--cert", true},
        {"--out", true}, {"--timestamp", true}, {"--guid", true}, {"--attrs", true}, {"--append", false}},
       1, 1, RunSign},
      {"esl", "esl (--x509 CERT[,CERT...] | [--sha256 HEX[,HEX...]] [--pe IMAGE.efi[,...]]) [--owner G] --out FILE",
       "make an EFI_SIGNATURE_LIST file (host only, no boot)",
       "Certificates (PEM or DER) become one X.509 list each; SHA-256 hashes (64 hex digits each) one\n"
       "list together. --pe adds the Authenticode hash of a PE/COFF image to that list: the hash a\n"
       "Secure Boot verifier looks up in db and dbx (not the hash of the file, which sha256sum gives).\n"
       "The owner GUID of every entry defaults to all zeros.\n",
       {{"--x509", true}, {"--sha256", true}, {"--pe", true}, {"--owner", true}, {"--out", true}}, 0, 0, RunEsl},
      {"guids", "guids", "the vendor names that stand for GUIDs (host only, no boot)",
       "Lists the symbolic vendor names --guid and --owner take in place of a GUID, as efivar's -L\n"
       "names them (global, security, ...).\n",
       {}, 0, 0, RunGuids},
      {"secureboot", "secureboot [--json]", "Secure Boot state and the keys enrolled",
       "SetupMode, SecureBoot, SecureBootEnable, CustomMode and VendorKeys, then the entries of PK,\n"
       "KEK, db, dbx and dbt (certificate subjects, hashes).\n",
       {{"--json", false}}, 0, 0, RunSecureBoot},
      {"dump", "dump [FILE] [--json]", "decode a store file offline (no boot)",
       "Decodes FILE (default: the --store file): the volume header, every variable record with its\n"
       "state (live, being replaced, deleted, header only, torn), the free space, the fault-tolerant-\n"
       "write work space and journal, and the spare area. Says what is wrong with a damaged file and\n"
       "then exits 5.\n",
       {{"--json", false}}, 0, 1, RunDump},
      {"phase", "phase end-of-dxe|ready-to-boot|exit-boot-services", "signal a boot phase",
       "Sends the phase messages the platform firmware sends (end-of-dxe: the end-of-DXE event and\n"
       "ready-to-lock). Each run is a new boot, so a phase matters to the commands after it in a batch.\n",
       {}, 1, 1, RunPhase},
      {"mount", "mount DIR [--allow-other]", "serve the variables on DIR as efivarfs does (FUSE)",
       "Boots once and serves DIR until it is unmounted (umount DIR) or spvar gets SIGINT or SIGTERM;\n"
       "then the store is synced. Each variable is a file Name-GUID holding 4 attribute bytes and the\n"
       "data; a write of attributes and data is one SetVariable; unlink deletes. efivar, efibootmgr,\n"
       "mokutil and efitools work on it (EFIVARFS_PATH=DIR/, or a bind mount on\n"
       "/sys/firmware/efi/efivars). The store stays locked while the mount lasts. The mount shows what\n"
       "the OS sees, or with --boot-time the firmware's view. --allow-other lets other users in\n"
       "(fuse.conf permitting).\n",
       {{"--allow-other", false}}, 1, 1, RunMount},
  };
  return table;
}

const Command* FindCommand(const std::string& name) {
  for (const Command& c : Commands()) {
    if (name == c.Name) return &c;
  }
  return nullptr;
}

constexpr const char* kGlobalUsage =
    "usage: spvar [--store FILE] [--boot-time] [--wait] [--format] [--fv FILE] [--machine aarch64|optee]\n"
    "             [--power-cut-after N] [--stats] COMMAND [ARGS]\n"
    "       spvar COMMAND --help\n";

void PrintOverview(std::ostream& out) {
  out << kGlobalUsage
      << "\nEach run is one boot of the partition over an RPMB store file; the command speaks the\n"
         "variable MM protocol as the normal world's runtime variable driver does. By default a run\n"
         "sees the partition as the OS does: end of DXE, ready to boot and exit boot services are\n"
         "signalled before the command, so the runtime rules hold (read-only variables, no boot-time\n"
         "access). --boot-time starts before end of DXE instead, as the platform firmware sees it.\n"
         "\ncommands:\n";
  for (const Command& c : Commands()) {
    out << "  " << c.Name << std::string(12 - std::string(c.Name).size(), ' ') << c.Summary << "\n";
  }
  out << "  batch       FILE|-: one command per line within one boot\n"
         "\noptions:\n"
         "  --store FILE         the RPMB store (default ./rpmb-store.bin; created blank when missing,\n"
         "                       which is said on standard error). A file that is no store is refused.\n"
         "  --boot-time          the firmware's view: the command runs before end of DXE (phases can\n"
         "                       then be signalled with `phase`, in a batch)\n"
         "  --wait               wait for another run that holds the store instead of refusing\n"
         "  --format             a file that is no store is kept in FILE.bak and a new store made there\n"
         "  --fv FILE            boot this firmware volume instead of the one built into spvar\n"
         "  --machine aarch64    run the shipped aarch64 volume on qemu-system-aarch64 (at EL0, under\n"
         "                       the project's test partition manager) instead of the host emulator\n"
         "  --machine optee      run it as OP-TEE's partition (TF-A, OP-TEE and Linux on qemu-system-aarch64,\n"
         "                       built by scripts/build-optee); its store is then OP-TEE's RPMB file system\n"
         "                       on the RPMB device FILE.rpmb, and --power-cut-after counts that device's\n"
         "                       authenticated writes\n"
         "  --power-cut-after N  the storage service loses power after N write requests; the run ends\n"
         "                       with exit code 4 and the next run recovers\n"
         "  --stats              storage requests and bytes, requests served, time in the partition\n"
         "                       (on standard error)\n"
         "\nexit codes: 0 success, 1 host failure, 2 usage, 3 no partition or no answer, 4 power cut,\n"
         "5 damaged store (dump), 6 not a store, 64+N an EFI error status N (EFI_NOT_FOUND 78, EFI_SECURITY_VIOLATION\n"
         "90, EFI_ACCESS_DENIED 79, EFI_INVALID_PARAMETER 66, EFI_WRITE_PROTECTED 72).\n";
}

void PrintCommandHelp(const Command& c, std::ostream& out) {
  out << "usage: spvar " << c.Usage << "\n\n" << c.Summary << ".\n" << c.Details;
}

struct Globals {
  LinkOptions Link;
  RunOptions Run;
  bool Stats = false;
};

// Takes the global options out of Words, wherever they stand.
std::vector<std::string> TakeGlobals(const std::vector<std::string>& words, Globals* globals) {
  std::vector<std::string> rest;
  bool storeSeen = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    auto value = [&](const char* name) -> std::string {
      const std::string prefix = std::string(name) + "=";
      if (w.compare(0, prefix.size(), prefix) == 0) return w.substr(prefix.size());
      if (i + 1 >= words.size()) throw UsageError(std::string(name) + " needs a value");
      return words[++i];
    };
    auto is = [&](const char* name) { return w == name || w.compare(0, std::strlen(name) + 1, std::string(name) + "=") == 0; };
    if (is("--store")) {
      if (storeSeen) throw UsageError("--store given twice");
      storeSeen = true;
      globals->Link.StorePath = value("--store");
      if (globals->Link.StorePath.empty()) throw UsageError("--store needs a file name");
    } else if (is("--fv")) {
      if (globals->Link.VolumePath) throw UsageError("--fv given twice");
      globals->Link.VolumePath = value("--fv");
      if (globals->Link.VolumePath->empty()) throw UsageError("--fv needs a file name");
    } else if (is("--machine")) {
      if (globals->Link.Machine) throw UsageError("--machine given twice");
      globals->Link.Machine = value("--machine");
      if (*globals->Link.Machine != "aarch64" && *globals->Link.Machine != "optee") {
        throw UsageError("--machine " + *globals->Link.Machine + ": aarch64 and optee are known");
      }
    } else if (is("--power-cut-after")) {
      const std::string n = value("--power-cut-after");
      if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 18) {
        throw UsageError("--power-cut-after " + n + " is not a count of write requests");
      }
      globals->Link.PowerCutAfter = std::stoull(n);
    } else if (w == "--stats") {
      globals->Stats = true;
    } else if (w == "--wait") {
      globals->Run.Wait = true;
    } else if (w == "--format") {
      globals->Run.Format = true;
    } else if (w == "--boot-time") {
      globals->Run.BootTime = true;
    } else {
      rest.push_back(w);
    }
  }
  return rest;
}

// A command line checked before anything runs: the command, and its arguments parsed.
struct Checked {
  const Command* Line = nullptr;
  Args Arguments;
  bool Help = false;
};

// Throws UsageError for malformed arguments.
Checked CheckCommand(const std::vector<std::string>& words) {
  Checked c;
  c.Line = FindCommand(words.at(0));
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  for (const std::string& w : rest) {
    if (w == "--help" || w == "-h") c.Help = true;
  }
  if (c.Help) return c;
  c.Arguments = ParseArgs(rest, c.Line->Options);
  if (c.Arguments.Positional.size() < c.Line->MinWords || c.Arguments.Positional.size() > c.Line->MaxWords) {
    throw UsageError(c.Arguments.Positional.size() < c.Line->MinWords ? "missing arguments" : "too many arguments");
  }
  return c;
}

// One checked command within the session; returns its exit code and prints its error, if any.
int Execute(Session& session, const Checked& c, std::ostream& out, std::ostream& err) {
  if (c.Help) {
    PrintCommandHelp(*c.Line, out);
    return kExitOk;
  }
  try {
    c.Line->Run(session, c.Arguments, out);
    out.flush();
    if (session.PowerLost()) throw CommandFailure(kExitPowerCut, "");
    return kExitOk;
  } catch (const UsageError& e) {
    err << "spvar: " << c.Line->Name << ": " << e.what() << "\nusage: spvar " << c.Line->Usage << "\n";
    return kExitUsage;
  } catch (const CommandFailure& e) {
    out.flush();
    // A cut power explains whatever failure the command met after it.
    if (session.PowerLost()) {
      err << "spvar: " << c.Line->Name << ": the storage lost power after "
          << *session.Options().PowerCutAfter << " write request(s); the partition stopped, the next run recovers\n";
      return kExitPowerCut;
    }
    err << "spvar: " << c.Line->Name << ": " << e.what();
    // A failure of the store file is the reason for whatever the partition answered then.
    if (auto trouble = session.StoreTrouble()) err << " (" << *trouble << ")";
    err << "\n";
    return e.ExitCode;
  }
}

// The commands that boot the partition; the others (esl, sign, guids, dump) do their work on the
// host, so a batch does not run them twice to check them.
bool NeedsBoot(const std::string& command) {
  for (const char* name : {"list", "get", "query", "secureboot"}) {
    if (command == name) return true;
  }
  return false;
}

int RunOne(Session& session, const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  Checked c;
  try {
    c = CheckCommand(words);
  } catch (const UsageError& e) {
    const Command* command = FindCommand(words.at(0));
    err << "spvar: " << command->Name << ": " << e.what() << "\nusage: spvar " << command->Usage << "\n";
    return kExitUsage;
  }
  session.SetWritesStore(CommandWritesStore(words.at(0)));
  return Execute(session, c, out, err);
}

int RunBatch(Session& session, const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  if (words.size() == 2 && (words[1] == "--help" || words[1] == "-h")) {
    out << "usage: spvar batch FILE|-\n\nRuns one command per line within one boot. Every line is checked before "
           "the first one runs.\n'-' reads standard input. Blank lines and lines starting with # are skipped; words "
           "may be\n\"quoted\". The output is that of each command in order; the first failing command stops the "
           "batch\nwith its error and exit code. Global options are given on the spvar line, not in the file.\n"
           "A batch with a phase line starts in the firmware's view (as --boot-time), so that the phases\n"
           "apply to the lines after them; any other batch has the OS view.\n";
    return kExitOk;
  }
  if (words.size() != 2) {
    err << "spvar: batch: " << (words.size() < 2 ? "missing the file" : "too many arguments")
        << "\nusage: spvar batch FILE|-\n";
    return kExitUsage;
  }
  std::string text;
  try {
    if (words[1] == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      const std::vector<uint8_t> bytes = ReadFileBytes(words[1]);
      text.assign(bytes.begin(), bytes.end());
    }
  } catch (const CommandFailure& e) {
    err << "spvar: batch: " << e.what() << "\n";
    return e.ExitCode;
  }
  // Every line is checked first: a mistake on a late line must not leave the earlier ones done.
  std::vector<Checked> lines;
  std::vector<size_t> numbers;  // of the lines in the file
  bool phases = false, writes = false;
  std::istringstream in(text);
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    std::vector<std::string> lineWords;
    try {
      lineWords = SplitBatchLine(line);
    } catch (const UsageError& e) {
      err << "spvar: batch: line " << number << ": " << e.what() << "; nothing was run\n";
      return kExitUsage;
    }
    if (lineWords.empty()) continue;
    if (lineWords[0] == "batch" || !FindCommand(lineWords[0])) {
      err << "spvar: batch: line " << number << ": unknown command " << lineWords[0] << "; nothing was run\n";
      return kExitUsage;
    }
    Globals ignored;
    if (TakeGlobals(lineWords, &ignored).size() != lineWords.size()) {
      err << "spvar: batch: line " << number << ": global options belong on the spvar command line; nothing was run\n";
      return kExitUsage;
    }
    try {
      lines.push_back(CheckCommand(lineWords));
    } catch (const UsageError& e) {
      const Command* command = FindCommand(lineWords[0]);
      err << "spvar: batch: line " << number << ": " << command->Name << ": " << e.what()
          << "; nothing was run\nusage: spvar " << command->Usage << "\n";
      return kExitUsage;
    }
    numbers.push_back(number);
    phases |= lineWords[0] == "phase";
    writes |= CommandWritesStore(lineWords[0]);
  }
  // Then each line's own checks of its values and files, up to where it would boot.
  for (size_t i = 0; i < lines.size(); ++i) {
    const Checked& c = lines[i];
    if (c.Help || (!CommandWritesStore(c.Line->Name) && !NeedsBoot(c.Line->Name))) continue;
    Session check(session.Options(), RunOptions{}, err);
    check.CheckOnly();
    if (phases) check.UseFirmwareView();
    std::ostringstream ignored;
    try {
      c.Line->Run(check, c.Arguments, ignored);
    } catch (const NeedsPartition&) {
    } catch (const UsageError& e) {
      err << "spvar: batch: line " << numbers[i] << ": " << c.Line->Name << ": " << e.what()
          << "; nothing was run\nusage: spvar " << c.Line->Usage << "\n";
      return kExitUsage;
    } catch (const CommandFailure& e) {
      err << "spvar: batch: line " << numbers[i] << ": " << c.Line->Name << ": " << e.what() << "; nothing was run\n";
      return e.ExitCode;
    }
  }
  if (phases) session.UseFirmwareView();
  session.SetWritesStore(writes);
  for (const Checked& c : lines) {
    const int code = Execute(session, c, out, err);
    if (code != kExitOk) return code;
  }
  return kExitOk;
}

void PrintStats(const Session& session, std::ostream& err) {
  const auto stats = session.Stats();
  if (!stats) {
    err << "stats: no boot\n";
    return;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", stats->SecondsInPartition * 1000);
  err << "stats: storage reads " << stats->StorageReads << " (" << stats->BytesRead << " bytes), writes "
      << stats->StorageWrites << " (" << stats->BytesWritten << " bytes); requests served " << stats->RequestsServed
      << "; " << seconds << " ms in the partition\n";
}

}  // namespace

std::vector<std::string> SplitBatchLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '#' && !inWord) {
      break;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) throw UsageError("a quote is not closed");
  if (inWord) words.push_back(word);
  return words;
}

int RunSpvar(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  Globals globals;
  globals.Link.StorePath = "rpmb-store.bin";
  std::vector<std::string> words;
  try {
    words = TakeGlobals(argv, &globals);
  } catch (const UsageError& e) {
    err << "spvar: " << e.what() << "\n" << kGlobalUsage;
    return kExitUsage;
  }
  if (words.empty()) {
    err << kGlobalUsage << "Run spvar --help for the commands.\n";
    return kExitUsage;
  }
  if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    if (words.size() > 1 && FindCommand(words[1])) {
      PrintCommandHelp(*FindCommand(words[1]), out);
    } else {
      PrintOverview(out);
    }
    return kExitOk;
  }
  if (words[0] != "batch" && !FindCommand(words[0])) {
    if (words[0].compare(0, 1, "-") == 0) {
      err << "spvar: unknown option " << words[0] << "\n" << kGlobalUsage << "Run spvar --help for the options.\n";
    } else {
      err << "spvar: unknown command " << words[0] << "\n" << kGlobalUsage << "Run spvar --help for the commands.\n";
    }
    return kExitUsage;
  }
  Session session(globals.Link, globals.Run, err);
  int code;
  try {
    code = words[0] == "batch" ? RunBatch(session, words, out, err) : RunOne(session, words, out, err);
  } catch (const std::exception& e) {
    // Nothing a user types may abort the program; whatever escaped a command ends it in words.
    err << "spvar: " << words[0] << ": " << e.what() << "\n";
    code = kExitHostFailure;
  }
  out.flush();
  if (code == kExitOk) {
    if (auto trouble = session.StoreTrouble()) err << "spvar: note: " << *trouble << "\n";
  }
  if (globals.Stats) PrintStats(session, err);
  return code;
}

}  // namespace spvar
