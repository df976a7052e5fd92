#include "mount_operations.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "command_support.h"

namespace spvar {

namespace {

MountState& State(fuse_req_t request) { return *static_cast<MountState*>(fuse_req_userdata(request)); }

// A write that cut the storage's power stopped the partition: the mount ends after answering
// it, and the command ends as every command does after a cut (the next boot recovers).
void EndIfPowerLost(MountState& state) {
  if (state.Boot->PowerLost()) fuse_session_exit(state.Served);
}

bool IsFileIn(fuse_ino_t parent) { return parent == FUSE_ROOT_ID; }

struct stat Attributes(const MountState& s, fuse_ino_t inode, const VariableFile& file) {
  struct stat st {};
  st.st_ino = inode;
  st.st_uid = file.Owner ? *file.Owner : s.Owner;
  st.st_gid = file.Group ? *file.Group : s.Group;
  st.st_atime = st.st_mtime = st.st_ctime = s.MountedAt;
  st.st_mode = S_IFREG | file.Mode;
  st.st_nlink = file.Linked ? 1 : 0;
  st.st_size = static_cast<off_t>(file.Size);
  return st;
}

struct stat DirectoryAttributes(const MountState& s) {
  struct stat st {};
  st.st_ino = FUSE_ROOT_ID;
  st.st_uid = s.Owner;
  st.st_gid = s.Group;
  st.st_atime = st.st_mtime = st.st_ctime = s.MountedAt;
  st.st_mode = S_IFDIR | 0755;
  st.st_nlink = 2;
  return st;
}

// Every answer comes from the partition: the kernel keeps no name, attribute or page, so that
// no descriptor sees a value another one replaced, and every write reaches the file system as
// the one write the tool made.
fuse_entry_param Entry(const MountState& s, uint64_t inode, const VariableFile& file) {
  fuse_entry_param e{};
  e.ino = inode;
  e.generation = 1;
  e.attr = Attributes(s, inode, file);
  e.attr_timeout = 0;
  e.entry_timeout = 0;
  return e;
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  if (!IsFileIn(parent)) return void(fuse_reply_err(request, ENOTDIR));
  MountState& s = State(request);
  uint64_t inode = 0;
  VariableFile file;
  if (const int failure = s.View->Lookup(name, &inode, &file)) return void(fuse_reply_err(request, failure));
  const fuse_entry_param e = Entry(s, inode, file);
  // The kernel forgets a reference it never took: the lookup is undone if the answer is lost.
  if (fuse_reply_entry(request, &e) != 0) s.View->Forget(inode, 1);
}

void Forget(fuse_req_t request, fuse_ino_t inode, uint64_t references) {
  State(request).View->Forget(inode, references);
  fuse_reply_none(request);
}

void ForgetMany(fuse_req_t request, size_t count, struct fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) State(request).View->Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(request);
}

void GetAttr(fuse_req_t request, fuse_ino_t inode, struct fuse_file_info*) {
  MountState& s = State(request);
  if (inode == FUSE_ROOT_ID) {
    const struct stat st = DirectoryAttributes(s);
    return void(fuse_reply_attr(request, &st, 0));
  }
  VariableFile file;
  if (const int failure = s.View->Stat(inode, &file)) return void(fuse_reply_err(request, failure));
  const struct stat st = Attributes(s, inode, file);
  fuse_reply_attr(request, &st, 0);
}

// chmod, chown, utimes and truncate, by name or through a descriptor.
void SetAttr(fuse_req_t request, fuse_ino_t inode, struct stat* attr, int valid, struct fuse_file_info*) {
  MountState& s = State(request);
  if (inode == FUSE_ROOT_ID) return GetAttr(request, inode, nullptr);
  AttributeChange change;
  if (valid & FUSE_SET_ATTR_MODE) change.Mode = attr->st_mode;
  if (valid & FUSE_SET_ATTR_UID) change.Owner = attr->st_uid;
  if (valid & FUSE_SET_ATTR_GID) change.Group = attr->st_gid;
  change.Times = (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                           FUSE_SET_ATTR_MTIME_NOW)) != 0;
  change.Size = (valid & FUSE_SET_ATTR_SIZE) != 0;
  if (const int failure = s.View->ChangeAttributes(inode, change)) return void(fuse_reply_err(request, failure));
  GetAttr(request, inode, nullptr);
}

void OpenDir(fuse_req_t request, fuse_ino_t inode, struct fuse_file_info* info) {
  if (inode != FUSE_ROOT_ID) return void(fuse_reply_err(request, ENOTDIR));
  MountState& s = State(request);
  std::vector<std::string> names;
  if (const int failure = s.View->List(&names)) return void(fuse_reply_err(request, failure));
  names.insert(names.begin(), {".", ".."});
  info->fh = s.NextListing++;
  s.Listings.emplace(info->fh, std::move(names));
  if (fuse_reply_open(request, info) != 0) s.Listings.erase(info->fh);
}

void ReadDir(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, struct fuse_file_info* info) {
  MountState& s = State(request);
  auto listing = s.Listings.find(info->fh);
  if (listing == s.Listings.end()) return void(fuse_reply_err(request, EBADF));
  const std::vector<std::string>& names = listing->second;
  std::vector<char> buffer(size);
  size_t used = 0;
  for (size_t i = offset < 0 ? 0 : static_cast<size_t>(offset); i < names.size(); ++i) {
    // A listing names no inode (a file has one only once it is looked up), but an entry with
    // inode 0 is skipped by readers: each entry gets a number of its own, above every inode.
    struct stat st {};
    st.st_ino = i < 2 ? FUSE_ROOT_ID : (uint64_t{1} << 48) + i;
    st.st_mode = i < 2 ? S_IFDIR : S_IFREG;
    const size_t entry = fuse_add_direntry(request, buffer.data() + used, size - used, names[i].c_str(), &st,
                                           static_cast<off_t>(i + 1));
    if (entry > size - used) break;
    used += entry;
  }
  fuse_reply_buf(request, buffer.data(), used);
}

void ReleaseDir(fuse_req_t request, fuse_ino_t, struct fuse_file_info* info) {
  State(request).Listings.erase(info->fh);
  fuse_reply_err(request, 0);
}

void Open(fuse_req_t request, fuse_ino_t inode, struct fuse_file_info* info) {
  const bool forWriting = (info->flags & O_ACCMODE) != O_RDONLY || (info->flags & O_TRUNC);
  MountState& s = State(request);
  if (const int failure = s.View->Open(inode, forWriting)) return void(fuse_reply_err(request, failure));
  info->direct_io = 1;
  info->keep_cache = 0;
  if (fuse_reply_open(request, info) != 0) s.View->Release(inode);
}

void Create(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* info) {
  if (!IsFileIn(parent)) return void(fuse_reply_err(request, ENOTDIR));
  MountState& s = State(request);
  uint64_t inode = 0;
  VariableFile file;
  if (const int failure = s.View->Create(name, mode, &inode, &file)) return void(fuse_reply_err(request, failure));
  const fuse_entry_param e = Entry(s, inode, file);
  info->direct_io = 1;
  if (fuse_reply_create(request, &e, info) != 0) {
    s.View->Release(inode);
    s.View->Forget(inode, 1);
  }
}

// mknod of a regular file creates it, as on efivarfs; every other kind is refused.
void MakeNode(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  if (!S_ISREG(mode)) return void(fuse_reply_err(request, EPERM));
  if (!IsFileIn(parent)) return void(fuse_reply_err(request, ENOTDIR));
  MountState& s = State(request);
  uint64_t inode = 0;
  VariableFile file;
  if (const int failure = s.View->Create(name, mode, &inode, &file)) return void(fuse_reply_err(request, failure));
  s.View->Release(inode);
  const fuse_entry_param e = Entry(s, inode, file);
  if (fuse_reply_entry(request, &e) != 0) s.View->Forget(inode, 1);
}

void Release(fuse_req_t request, fuse_ino_t inode, struct fuse_file_info*) {
  State(request).View->Release(inode);
  fuse_reply_err(request, 0);
}

void Read(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, struct fuse_file_info*) {
  if (offset < 0) return void(fuse_reply_err(request, EINVAL));
  std::vector<uint8_t> bytes;
  if (const int failure = State(request).View->Read(inode, static_cast<uint64_t>(offset), size, &bytes)) {
    return void(fuse_reply_err(request, failure));
  }
  fuse_reply_buf(request, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void Write(fuse_req_t request, fuse_ino_t inode, const char* buffer, size_t size, off_t, struct fuse_file_info*) {
  MountState& s = State(request);
  const long taken = s.View->Write(inode, reinterpret_cast<const uint8_t*>(buffer), size);
  if (taken < 0) {
    fuse_reply_err(request, static_cast<int>(-taken));
  } else {
    fuse_reply_write(request, static_cast<size_t>(taken));
  }
  EndIfPowerLost(s);
}

void Unlink(fuse_req_t request, fuse_ino_t parent, const char* name) {
  if (!IsFileIn(parent)) return void(fuse_reply_err(request, ENOTDIR));
  MountState& s = State(request);
  fuse_reply_err(request, s.View->Unlink(name));
  EndIfPowerLost(s);
}

// efivarfs has no directories, links, special files or renames: the kernel refuses them all.
void NoRename(fuse_req_t request, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned int) {
  fuse_reply_err(request, EPERM);
}
void NoLink(fuse_req_t request, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(request, EPERM); }
void NoSymlink(fuse_req_t request, const char*, fuse_ino_t, const char*) { fuse_reply_err(request, EPERM); }
void NoDirectory(fuse_req_t request, fuse_ino_t, const char*, mode_t) { fuse_reply_err(request, EPERM); }
void NoRemoveDirectory(fuse_req_t request, fuse_ino_t, const char*) { fuse_reply_err(request, EPERM); }
// Its files have no fsync, and no extended attributes: the list of them is empty, and every other
// extended-attribute request is left unanswered here, which the kernel gives as EOPNOTSUPP (and
// then stops asking).
void NoSync(fuse_req_t request, fuse_ino_t, int, struct fuse_file_info*) { fuse_reply_err(request, EINVAL); }
void NoAttributeList(fuse_req_t request, fuse_ino_t, size_t size) {
  if (size == 0) return void(fuse_reply_xattr(request, 0));
  fuse_reply_buf(request, nullptr, 0);
}

// Sizes in bytes: the storage the partition has for non-volatile variables, and what is left.
void StatFs(fuse_req_t request, fuse_ino_t) {
  platform::VarQueryInfo info;
  if (const int failure = State(request).View->StorageInfo(&info)) return void(fuse_reply_err(request, failure));
  struct statvfs st {};
  st.f_bsize = st.f_frsize = 1;
  st.f_blocks = info.MaximumVariableStorageSize;
  st.f_bfree = st.f_bavail = info.RemainingVariableStorageSize;
  st.f_namemax = kLongestFileName;
  fuse_reply_statfs(request, &st);
}

// The immutable flag, as FS_IOC_GETFLAGS / FS_IOC_SETFLAGS (and their extended forms) see it;
// the kernel passes the flags as a 32-bit word whatever size the request code names. The
// directory has no flags on efivarfs: every request on it is one it does not know.
void Ioctl(fuse_req_t request, fuse_ino_t inode, unsigned int command, void*, struct fuse_file_info*,
           unsigned int flags, const void* in, size_t inSize, size_t outSize) {
  if ((flags & FUSE_IOCTL_DIR) || inode == FUSE_ROOT_ID) return void(fuse_reply_err(request, ENOTTY));
  EfivarfsView& view = *State(request).View;
  auto reply = [&](const void* bytes, size_t size) {
    std::vector<uint8_t> out(outSize, 0);
    std::memcpy(out.data(), bytes, std::min(size, outSize));
    fuse_reply_ioctl(request, 0, out.data(), out.size());
  };
  uint32_t fileFlags = 0;
  if (command == static_cast<unsigned int>(FS_IOC_GETFLAGS) || command == static_cast<unsigned int>(FS_IOC32_GETFLAGS)) {
    if (const int failure = view.GetFlags(inode, &fileFlags)) return void(fuse_reply_err(request, failure));
    return reply(&fileFlags, sizeof fileFlags);
  }
  if (command == static_cast<unsigned int>(FS_IOC_SETFLAGS) || command == static_cast<unsigned int>(FS_IOC32_SETFLAGS)) {
    if (inSize < sizeof fileFlags) return void(fuse_reply_err(request, EINVAL));
    std::memcpy(&fileFlags, in, sizeof fileFlags);
    if (const int failure = view.SetFlags(inode, fileFlags)) return void(fuse_reply_err(request, failure));
    return void(fuse_reply_ioctl(request, 0, nullptr, 0));
  }
  // The kernel reads the extended form before it changes the flags.
  if (command == static_cast<unsigned int>(FS_IOC_FSGETXATTR)) {
    if (const int failure = view.GetFlags(inode, &fileFlags)) return void(fuse_reply_err(request, failure));
    fsxattr extended{};
    extended.fsx_xflags = (fileFlags & FS_IMMUTABLE_FL) ? FS_XFLAG_IMMUTABLE : 0;
    return reply(&extended, sizeof extended);
  }
  if (command == static_cast<unsigned int>(FS_IOC_FSSETXATTR)) {
    fsxattr extended{};
    if (inSize < sizeof extended) return void(fuse_reply_err(request, EINVAL));
    std::memcpy(&extended, in, sizeof extended);
    if (extended.fsx_xflags & ~static_cast<uint32_t>(FS_XFLAG_IMMUTABLE)) return void(fuse_reply_err(request, EOPNOTSUPP));
    const int failure = view.SetFlags(inode, (extended.fsx_xflags & FS_XFLAG_IMMUTABLE) ? FS_IMMUTABLE_FL : 0);
    if (failure) return void(fuse_reply_err(request, failure));
    return void(fuse_reply_ioctl(request, 0, nullptr, 0));
  }
  fuse_reply_err(request, ENOTTY);
}

}  // namespace

fuse_lowlevel_ops MountOperations() {
  fuse_lowlevel_ops ops{};
  ops.lookup = Lookup;
  ops.forget = Forget;
  ops.forget_multi = ForgetMany;
  ops.getattr = GetAttr;
  ops.setattr = SetAttr;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.open = Open;
  ops.create = Create;
  ops.mknod = MakeNode;
  ops.release = Release;
  ops.read = Read;
  ops.write = Write;
  ops.unlink = Unlink;
  ops.rename = NoRename;
  ops.link = NoLink;
  ops.symlink = NoSymlink;
  ops.mkdir = NoDirectory;
  ops.rmdir = NoRemoveDirectory;
  ops.fsync = NoSync;
  ops.listxattr = NoAttributeList;
  ops.statfs = StatFs;
  ops.ioctl = Ioctl;
  return ops;
}

}  // namespace spvar
