#include "store_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>

#include "command_support.h"
#include "store_decoder.h"

namespace spvar {

namespace {

bool WriteAll(int fd, const uint8_t* bytes, size_t length, off_t offset) {
  while (length > 0) {
    const ssize_t n = pwrite(fd, bytes, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool ReadAll(int fd, uint8_t* bytes, size_t length, off_t offset) {
  while (length > 0) {
    const ssize_t n = pread(fd, bytes, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file shrank under the lock: someone ignored it
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool SyncData(int fd) {
  while (fdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new name in the directory that only the caller knows, so that no one ever sees half a file.
int CreateTemporary(const std::string& path, std::string* temporary) {
  std::string name = path + ".XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) *temporary = name;
  return fd;
}

// Puts the finished temporary file in place under Path, unless Path exists by now: then the
// other file wins and the temporary goes. True when ours is the one in place.
bool LinkIntoPlace(const std::string& temporary, const std::string& path, bool* exists) {
  *exists = false;
  if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) {
    *exists = true;
    unlink(temporary.c_str());
    return false;
  }
  // File systems without the no-replace rename: a hard link is just as atomic.
  if (errno == EINVAL || errno == ENOSYS) {
    if (link(temporary.c_str(), path.c_str()) == 0) {
      unlink(temporary.c_str());
      return true;
    }
    *exists = errno == EEXIST;
  }
  const int saved = errno;
  unlink(temporary.c_str());
  errno = saved;
  return false;
}

void SyncDirectory(const std::string& path) {
  const int dir = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}

// Writes a new file at Path, whole or not at all: Fill writes its contents into the descriptor.
// False with errno when it could not; *exists is set when Path appeared meanwhile (or was there).
template <typename F>
bool CreateWhole(const std::string& path, mode_t mode, bool* exists, F&& fill) {
  std::string temporary;
  const int fd = CreateTemporary(path, &temporary);
  *exists = false;
  if (fd < 0) return false;
  const bool written = fchmod(fd, mode) == 0 && fill(fd) && SyncData(fd);
  const int saved = errno;
  close(fd);
  if (!written) {
    unlink(temporary.c_str());
    errno = saved;
    return false;
  }
  if (!LinkIntoPlace(temporary, path, exists)) return false;
  SyncDirectory(path);
  return true;
}

[[noreturn]] void Refuse(const std::string& what) { throw CommandFailure(kExitHostFailure, what); }

// What the symbolic link Path points to; empty when Path is no symbolic link.
std::string LinkTarget(const std::string& path) {
  struct stat link = {};
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return "";
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t length = readlink(path.c_str(), target.data(), target.size() - 1);
  return length > 0 ? std::string(target.data(), static_cast<size_t>(length)) : "?";
}

}  // namespace

std::string DescribeFileError(int error) {
  if (error == ENOSPC || error == EDQUOT) return std::string("the disk is full (") + std::strerror(error) + ")";
  if (error == EFBIG) return std::string("the file size limit is reached (") + std::strerror(error) + ")";
  if (error == EROFS) return std::string("the file system is read-only (") + std::strerror(error) + ")";
  return std::strerror(error);
}

std::unique_ptr<StoreFile> StoreFile::Open(const std::string& path, const StoreOpenOptions& options,
                                           std::ostream& notes) {
  bool createdNow = false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat named = {};
    if (stat(path.c_str(), &named) != 0) {
      if (errno != ENOENT) Refuse("cannot use the store " + path + ": " + DescribeFileError(errno));
      // A link to nothing: a new store would have to be made through it, which the creation (a
      // hard link of a finished file onto the name) never does.
      const std::string target = LinkTarget(path);
      if (!target.empty()) {
        Refuse("the store " + path + " is a symbolic link to " + target +
               ", which does not exist; make the store there, or name another with --store");
      }
      if (!options.MayCreate) Refuse("there is no store " + path);
      const std::vector<uint8_t> blank(options.BlankSize, 0xFF);
      bool exists = false;
      if (CreateWhole(path, 0600, &exists, [&](int fd) { return WriteAll(fd, blank.data(), blank.size(), 0); })) {
        createdNow = true;
      } else if (!exists) {
        Refuse("cannot create the store " + path + ": " + DescribeFileError(errno) + "; nothing was created");
      }
      continue;  // open what is there now, ours or another run's
    }
    if (S_ISDIR(named.st_mode)) Refuse(path + " is a directory, not a store");
    if (!S_ISREG(named.st_mode)) Refuse(path + " is not a regular file, so it is not a store");

    // Never block on whatever the name points to by now; only a regular file is kept.
    const bool modeAllowsWriting = (named.st_mode & 0222) != 0;
    int fd = modeAllowsWriting ? open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    bool writable = fd >= 0;
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      Refuse("cannot open the store " + path + ": " + DescribeFileError(errno));
    }
    std::unique_ptr<StoreFile> store(new StoreFile(path, fd));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) Refuse("cannot lock the store " + path + ": " + DescribeFileError(errno));
      if (!options.Wait) {
        Refuse("another spvar run is using the store " + path + "; try again when it ends, or give --wait");
      }
      notes << "spvar: waiting for another run to finish with " << path << "\n";
      while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) Refuse("cannot lock the store " + path + ": " + DescribeFileError(errno));
      }
    }
    // The lock holds the file the name pointed to when it was opened; if the name has moved on
    // since (removed, or replaced), start again with what it names now.
    struct stat held = {}, now = {};
    if (fstat(fd, &held) != 0) Refuse("cannot use the store " + path + ": " + DescribeFileError(errno));
    if (stat(path.c_str(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev) continue;
    if (!S_ISREG(held.st_mode)) Refuse(path + " is not a regular file, so it is not a store");

    store->mode_ = held.st_mode & 07777;
    store->writable_ = writable && (held.st_mode & 0222) != 0;
    store->size_ = static_cast<uint64_t>(held.st_size);
    store->createdNow_ = createdNow;
    store->blankSize_ = options.BlankSize;
    store->Load();
    if (createdNow) {
      notes << "spvar: created a new store " << path << " (" << options.BlankSize
            << " bytes, blank; the partition formats it at this boot)\n";
    }
    return store;
  }
  Refuse("the store " + path + " keeps changing under this run; is something else replacing it?");
}

StoreFile::~StoreFile() {
  if (fd_ >= 0) close(fd_);  // the lock goes with the descriptor
}

void StoreFile::Load() {
  // A file far larger than a store is no store; its first part is enough to say what it is.
  contents_.assign(static_cast<size_t>(std::min<uint64_t>(size_, kMaxContents)), 0);
  if (!contents_.empty() && !ReadAll(fd_, contents_.data(), contents_.size(), 0)) {
    Refuse("cannot read the store " + path_ + ": " + DescribeFileError(errno));
  }
}

std::string StoreFile::ModeText() const {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode_);
  return text;
}

bool StoreFile::Write(uint64_t offset, const uint8_t* bytes, size_t length) {
  if (!writable_) {
    ++refusedWrites_;
    return false;
  }
  if (offset > contents_.size() || length > contents_.size() - offset) {
    writeFailure_ = "a write beyond the end of the store";
    return false;
  }
  ++writes_;
  if (WriteAll(fd_, bytes, length, static_cast<off_t>(offset)) && SyncData(fd_)) {
    std::memcpy(contents_.data() + offset, bytes, length);
    return true;
  }
  writeFailure_ = DescribeFileError(errno);
  // The partition is told the write failed, so the file should hold what it held before. Blocks
  // that were already on the disk take their old bytes again even on a full disk.
  WriteAll(fd_, contents_.data() + offset, length, static_cast<off_t>(offset));
  SyncData(fd_);
  return false;
}

void StoreFile::CheckCanFormat(const std::string& backupPath) const {
  if (!writable_) Refuse("the store " + path_ + " is read-only (mode " + ModeText() + "): it cannot be formatted");
  struct stat existing = {};
  if (lstat(backupPath.c_str(), &existing) == 0) {
    Refuse(backupPath + " exists already: move it away before formatting " + path_);
  }
  // A name that cannot be looked at (too long, a path through a file, no access) is no backup
  // that exists: say what is wrong with it.
  if (errno != ENOENT) {
    Refuse("cannot keep the old contents of " + path_ + " in " + backupPath + ": " + DescribeFileError(errno) +
           "; nothing was changed");
  }
}

void StoreFile::ReplaceWithBlankStore(const std::string& backupPath) {
  CheckCanFormat(backupPath);
  // The old contents go over in pieces: the file may be far larger than any store.
  auto copy = [&](int out) {
    std::vector<uint8_t> piece(1 << 20);
    for (uint64_t at = 0; at < size_;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size_ - at));
      if (!ReadAll(fd_, piece.data(), n, static_cast<off_t>(at)) || !WriteAll(out, piece.data(), n, static_cast<off_t>(at))) {
        return false;
      }
      at += n;
    }
    return true;
  };
  bool exists = false;
  if (!CreateWhole(backupPath, (mode_ & 0666) ? (mode_ & 0666) : 0600, &exists, copy)) {
    Refuse(exists ? backupPath + " exists already: move it away before formatting " + path_
                  : "cannot keep the old contents of " + path_ + " in " + backupPath + ": " +
                        DescribeFileError(errno) + "; nothing was changed");
  }
  const std::vector<uint8_t> blank(blankSize_, 0xFF);
  if (!WriteAll(fd_, blank.data(), blank.size(), 0) || ftruncate(fd_, static_cast<off_t>(blank.size())) != 0 ||
      !SyncData(fd_)) {
    Refuse("cannot format " + path_ + ": " + DescribeFileError(errno) + "; its old contents are in " + backupPath);
  }
  contents_ = blank;
  size_ = blank.size();
}

}  // namespace spvar
