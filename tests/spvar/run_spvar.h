// Runs the built spvar binary as a user would, in a scratch directory of its own, and captures
// what it printed and how it ended.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace spvar::test {

struct RunResult {
  int ExitCode = -1;  // -1: ended by a signal
  int Signal = 0;
  std::string Out;
  std::string Err;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A scratch directory that is removed afterwards; spvar runs with it as the working directory.
class Scratch {
 public:
  Scratch() {
    char templ[] = "/tmp/spvar-test-XXXXXX";
    dir_ = mkdtemp(templ);
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Dir() const { return dir_; }

  // Runs spvar with Args; Input, when given, is its standard input. Runs that go on at the same
  // time need a Tag each (it names their output files). FileSizeLimit, when not 0, is the largest
  // file the run may write (RLIMIT_FSIZE), as a nearly full disk would have it.
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "", const std::string& tag = "",
                uint64_t fileSizeLimit = 0) const {
    const std::string out = Path(".out" + tag), err = Path(".err" + tag), in = Path(".in" + tag);
    { std::ofstream(in, std::ios::binary) << input; }
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      if (fileSizeLimit != 0) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        const struct rlimit limit = {fileSizeLimit, fileSizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
      }
      if (!freopen(in.c_str(), "rb", stdin) || !freopen(out.c_str(), "wb", stdout) || !freopen(err.c_str(), "wb", stderr)) {
        _exit(127);
      }
      std::vector<char*> argv;
      std::string binary = SPVAR_BINARY;
      argv.push_back(binary.data());
      std::vector<std::string> copies(args);
      for (std::string& a : copies) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult r;
    if (WIFEXITED(status)) r.ExitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.Signal = WTERMSIG(status);
    r.Out = Slurp(out);
    r.Err = Slurp(err);
    return r;
  }

 private:
  std::string dir_;
};

// True when Text is valid JSON (checked by Python's parser; nullopt when there is no python3).
inline std::optional<bool> IsValidJson(const Scratch& scratch, const std::string& text) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) return std::nullopt;
  const std::string file = scratch.Path(".json");
  { std::ofstream(file, std::ios::binary) << text; }
  const std::string command = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + file + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

}  // namespace spvar::test
