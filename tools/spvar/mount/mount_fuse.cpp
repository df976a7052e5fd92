// spvar mount: one boot of the partition served as a libfuse3 file system that behaves like
// Linux's efivarfs, so efivar, efibootmgr, mokutil and efitools work on it unchanged. It speaks
// libfuse's inode-level protocol, so that a file and its inode are apart as in the kernel: a
// descriptor keeps its inode after the file leaves the directory. The file system is served by
// one thread, so the partition sees one request at a time, in order.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "commands.h"
#include "mount_operations.h"

namespace spvar {

namespace {

// The signals that end the mount are held back from every thread the boot starts, so they
// reach the thread that serves the file system and wake it from its wait for the kernel.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigemptyset(&stops_);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops_, s);
    pthread_sigmask(SIG_BLOCK, &stops_, &before_);
  }
  ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
  // While the file system is served, on this thread only.
  void Release() { pthread_sigmask(SIG_UNBLOCK, &stops_, nullptr); }
  void Hold() { pthread_sigmask(SIG_BLOCK, &stops_, nullptr); }

 private:
  sigset_t stops_;
  sigset_t before_;
};

// Whatever the store file's writes still have in the page cache reaches the disk before the
// command ends.
void SyncStore(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    const std::string reason = std::strerror(errno);
    if (fd >= 0) close(fd);
    FailOnHost("cannot sync the store " + path + ": " + reason);
  }
  close(fd);
}

}  // namespace

void RunMount(Session& session, const Args& args, std::ostream& out) {
  const std::string& dir = args.Positional.at(0);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) FailOnHost(dir + " is not a directory");
  if (access("/dev/fuse", R_OK | W_OK) != 0) FailOnHost("/dev/fuse is not there or not usable: " + std::string(std::strerror(errno)));

  StopSignalsHeld signals;

  // The session holds the store, locked, from here to the end of the run, and boots in the view
  // the run asked for (the OS's unless --boot-time).
  platform::VarClient& client = session.Client();
  uint64_t ceiling = 0;
  const EFI_STATUS status = client.GetPayloadSize(&ceiling);
  if (EFI_ERROR(status)) FailWithStatus(status, "the partition did not tell its largest request");

  EfivarfsView view(client, ceiling);
  MountState state{&view, &session, getuid(), getgid(), time(nullptr), nullptr, {}, 1};
  std::string options = "fsname=spvar,subtype=spvar,default_permissions";
  if (args.Has("--allow-other")) options += ",allow_other";
  std::vector<std::string> words = {"spvar", "-o", options};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  fuse_args fuseArgs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_lowlevel_ops ops = MountOperations();
  fuse_session* fuseSession = fuse_session_new(&fuseArgs, &ops, sizeof ops, &state);
  // libfuse may have copied the arguments into memory of its own.
  fuse_opt_free_args(&fuseArgs);
  if (!fuseSession) FailOnHost("libfuse3 did not accept the mount options " + options);
  state.Served = fuseSession;
  if (fuse_session_mount(fuseSession, dir.c_str()) != 0) {
    fuse_session_destroy(fuseSession);
    FailOnHost("cannot mount on " + dir);
  }
  fuse_set_signal_handlers(fuseSession);
  out << "spvar: the partition's variables are mounted on " << dir << " ("
      << (session.FirmwareView() ? "boot-time view" : "OS view") << "); umount it or press Ctrl-C to end\n";
  out.flush();
  signals.Release();

  const int served = fuse_session_loop(fuseSession);

  signals.Hold();
  fuse_remove_signal_handlers(fuseSession);
  fuse_session_unmount(fuseSession);
  fuse_session_destroy(fuseSession);
  if (!session.PowerLost()) SyncStore(session.Options().StorePath);
  // A positive answer is the signal that ended the loop: a normal end.
  if (served < 0) FailOnHost("serving " + dir + " failed: " + std::strerror(-served));
}

}  // namespace spvar
