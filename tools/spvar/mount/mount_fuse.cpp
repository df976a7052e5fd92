// spvar mount: one boot of the partition served as a libfuse3 file system that behaves like
// Linux's efivarfs, so efivar, efibootmgr, mokutil and efitools work on it unchanged. The file
// system is served by one thread, so the partition sees one request at a time, in order.
#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <ostream>

#include "commands.h"
#include "mount_view.h"

namespace spvar {

namespace {

struct MountState {
  EfivarfsView* View;
  Session* Boot;
  uid_t Owner;
  gid_t Group;
  time_t MountedAt;
};

MountState& State() { return *static_cast<MountState*>(fuse_get_context()->private_data); }

// A write that cut the storage's power stopped the partition: the mount ends after answering
// it, and the command ends as every command does after a cut (the next boot recovers).
int EndIfPowerLost(int result) {
  if (State().Boot->PowerLost()) fuse_exit(fuse_get_context()->fuse);
  return result;
}

// "/Name-GUID" → "Name-GUID"; the file system has no subdirectories.
bool FileNameOf(const char* path, std::string* fileName) {
  if (path[0] != '/' || path[1] == '\0' || std::strchr(path + 1, '/')) return false;
  *fileName = path + 1;
  return true;
}

void FillCommon(struct stat* st) {
  const MountState& s = State();
  st->st_uid = s.Owner;
  st->st_gid = s.Group;
  st->st_atime = st->st_mtime = st->st_ctime = s.MountedAt;
}

void* Init(struct fuse_conn_info*, struct fuse_config* config) {
  // Every answer comes from the partition at the moment it is asked: nothing is cached, and
  // every write reaches the file system as the one write the tool made.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->direct_io = 1;
  config->kernel_cache = 0;
  // A file deleted while a tool holds it open is gone at once, as on efivarfs.
  config->hard_remove = 1;
  return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  FillCommon(st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  std::string name;
  if (!FileNameOf(path, &name)) return -ENOENT;
  VariableFile file;
  if (const int failure = State().View->Stat(name, &file)) return -failure;
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(file.Size);
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  std::vector<std::string> names;
  if (const int failure = State().View->List(&names)) return -failure;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const std::string& name : names) {
    if (fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  return 0;
}

int Open(const char* path, struct fuse_file_info* info) {
  std::string name;
  if (!FileNameOf(path, &name)) return -ENOENT;
  VariableFile file;
  if (const int failure = State().View->Stat(name, &file)) return -failure;
  if ((info->flags & O_ACCMODE) != O_RDONLY || (info->flags & O_TRUNC)) {
    if (const int failure = State().View->CheckMutable(name)) return -failure;
  }
  return 0;
}

int Create(const char* path, mode_t, struct fuse_file_info*) {
  std::string name;
  if (!FileNameOf(path, &name)) return -EINVAL;
  return -State().View->Create(name);
}

int Read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info*) {
  std::string name;
  if (!FileNameOf(path, &name) || offset < 0) return -ENOENT;
  std::vector<uint8_t> bytes;
  if (const int failure = State().View->Read(name, static_cast<uint64_t>(offset), size, &bytes)) return -failure;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return static_cast<int>(bytes.size());
}

int Write(const char* path, const char* buffer, size_t size, off_t, struct fuse_file_info*) {
  std::string name;
  if (!FileNameOf(path, &name)) return -ENOENT;
  return EndIfPowerLost(static_cast<int>(State().View->Write(name, reinterpret_cast<const uint8_t*>(buffer), size)));
}

int Unlink(const char* path) {
  std::string name;
  if (!FileNameOf(path, &name)) return -ENOENT;
  return EndIfPowerLost(-State().View->Unlink(name));
}

// Truncation changes nothing in the partition (only a write does), but an immutable file
// refuses it as efivarfs does.
int Truncate(const char* path, off_t, struct fuse_file_info*) {
  std::string name;
  if (!FileNameOf(path, &name)) return -ENOENT;
  return -State().View->CheckMutable(name);
}

int UpdateTimes(const char*, const struct timespec*, struct fuse_file_info*) { return 0; }

// Sizes in bytes: the storage the partition has for non-volatile variables, and what is left.
int StatFs(const char*, struct statvfs* st) {
  platform::VarQueryInfo info;
  if (const int failure = State().View->StorageInfo(&info)) return -failure;
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = 1;
  st->f_blocks = info.MaximumVariableStorageSize;
  st->f_bfree = st->f_bavail = info.RemainingVariableStorageSize;
  st->f_namemax = 255;
  return 0;
}

// The immutable flag, as FS_IOC_GETFLAGS / FS_IOC_SETFLAGS (and their extended forms) see it;
// the kernel passes the flags as a 32-bit word whatever size the request code names.
int Ioctl(const char* path, unsigned int command, void*, struct fuse_file_info*, unsigned int, void* data) {
  std::string name;
  if (!FileNameOf(path, &name)) return -ENOTTY;
  if (command == static_cast<unsigned int>(FS_IOC_GETFLAGS) || command == static_cast<unsigned int>(FS_IOC32_GETFLAGS)) {
    uint32_t flags = 0;
    if (const int failure = State().View->GetFlags(name, &flags)) return -failure;
    std::memcpy(data, &flags, sizeof flags);
    return 0;
  }
  if (command == static_cast<unsigned int>(FS_IOC_SETFLAGS) || command == static_cast<unsigned int>(FS_IOC32_SETFLAGS)) {
    uint32_t flags = 0;
    std::memcpy(&flags, data, sizeof flags);
    return -State().View->SetFlags(name, flags);
  }
  // The kernel reads the extended form before it changes the flags.
  if (command == static_cast<unsigned int>(FS_IOC_FSGETXATTR)) {
    uint32_t flags = 0;
    if (const int failure = State().View->GetFlags(name, &flags)) return -failure;
    fsxattr extended{};
    extended.fsx_xflags = (flags & FS_IMMUTABLE_FL) ? FS_XFLAG_IMMUTABLE : 0;
    std::memcpy(data, &extended, sizeof extended);
    return 0;
  }
  if (command == static_cast<unsigned int>(FS_IOC_FSSETXATTR)) {
    fsxattr extended;
    std::memcpy(&extended, data, sizeof extended);
    if (extended.fsx_xflags & ~static_cast<uint32_t>(FS_XFLAG_IMMUTABLE)) return -EOPNOTSUPP;
    return -State().View->SetFlags(name, (extended.fsx_xflags & FS_XFLAG_IMMUTABLE) ? FS_IMMUTABLE_FL : 0);
  }
  return -ENOTTY;
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.unlink = Unlink;
  ops.truncate = Truncate;
  ops.utimens = UpdateTimes;
  ops.statfs = StatFs;
  ops.ioctl = Ioctl;
  return ops;
}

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
  MountState state{&view, &session, getuid(), getgid(), time(nullptr)};
  std::string options = "fsname=spvar,subtype=spvar,default_permissions";
  if (args.Has("--allow-other")) options += ",allow_other";
  std::vector<std::string> words = {"spvar", "-o", options};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  fuse_args fuseArgs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_operations ops = Operations();
  struct fuse* fs = fuse_new(&fuseArgs, &ops, sizeof ops, &state);
  // libfuse may have copied the arguments into memory of its own.
  fuse_opt_free_args(&fuseArgs);
  if (!fs) FailOnHost("libfuse3 did not accept the mount options " + options);
  if (fuse_mount(fs, dir.c_str()) != 0) {
    fuse_destroy(fs);
    FailOnHost("cannot mount on " + dir);
  }
  fuse_session* fuseSession = fuse_get_session(fs);
  fuse_set_signal_handlers(fuseSession);
  out << "spvar: the partition's variables are mounted on " << dir << " ("
      << (session.FirmwareView() ? "boot-time view" : "OS view") << "); umount it or press Ctrl-C to end\n";
  out.flush();
  signals.Release();

  const int served = fuse_loop(fs);

  signals.Hold();
  fuse_remove_signal_handlers(fuseSession);
  fuse_unmount(fs);
  fuse_destroy(fs);
  if (!session.PowerLost()) SyncStore(session.Options().StorePath);
  // A positive answer is the signal that ended the loop: a normal end.
  if (served < 0) FailOnHost("serving " + dir + " failed: " + std::strerror(-served));
}

}  // namespace spvar
