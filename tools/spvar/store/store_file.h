// The RPMB store file of a run, held for the whole run: found or created whole, locked against
// every other run, read once, and written through so that each storage write is on the disk
// before the partition is told it is done. A file whose mode forbids writing is never written,
// not even by root. Whatever holds a store for a longer time (a mount) opens it here too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store_decoder.h"

namespace spvar {

struct StoreOpenOptions {
  bool MayCreate = true;  // a missing file becomes a new blank store (else: refused)
  bool Wait = false;      // wait for another run's lock instead of refusing at once
  // Bytes of a new blank store: the volume of the partition's geometry.
  uint64_t BlankSize = kVolumeSize;
};

class StoreFile {
 public:
  // Opens and locks Path (exclusive flock, held until the object goes). A missing store is
  // created whole or not at all: a blank 48 KiB file is written and synced under a temporary name
  // and then linked into place. Refuses, with a CommandFailure saying why: a path that is no
  // regular file, a file another run holds (unless Wait), a file that cannot be read, a store that
  // cannot be created (a full disk is named as such). Notes (a created store, a wait) go to Notes.
  static std::unique_ptr<StoreFile> Open(const std::string& path, const StoreOpenOptions& options,
                                         std::ostream& notes);
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  const std::string& Path() const { return path_; }
  bool CreatedNow() const { return createdNow_; }
  // False when the file mode has no write bit or the file could only be opened for reading.
  bool Writable() const { return writable_; }
  uint64_t Size() const { return size_; }
  // The file's bytes as the run found them and as its writes left them; only the first
  // kMaxContents bytes of a larger file (which is never a store; its size is in Size()).
  const std::vector<uint8_t>& Contents() const { return contents_; }
  static constexpr uint64_t kMaxContents = 16 * 1024 * 1024;
  std::string ModeText() const;  // "0444"

  // Writes Length bytes at Offset and syncs the data to the disk (pwrite, then fdatasync). False
  // when the file is not writable or the write or the sync failed; the bytes the file held there
  // are then put back as far as the disk allows, and the failure is kept for WriteFailure.
  bool Write(uint64_t offset, const uint8_t* bytes, size_t length);
  // The last failed write in words ("the disk is full (No space left on device)"), if any.
  std::optional<std::string> WriteFailure() const { return writeFailure_; }
  // How many writes were refused because the file is not writable.
  uint64_t RefusedWrites() const { return refusedWrites_; }
  uint64_t Writes() const { return writes_; }

  // Keeps the current contents in BackupPath (written whole under a temporary name, synced, then
  // linked into place; an existing BackupPath is refused) and then makes the file a blank store
  // of exactly 48 KiB, synced. CommandFailure when any step fails; the file is unchanged then.
  void ReplaceWithBlankStore(const std::string& backupPath);
  // Refuses, before anything is said or done, what ReplaceWithBlankStore would refuse: a store
  // that may not be written, or a backup name that is taken.
  void CheckCanFormat(const std::string& backupPath) const;

 private:
  StoreFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  void Load();

  std::string path_;
  int fd_ = -1;
  bool createdNow_ = false;
  uint64_t blankSize_ = kVolumeSize;
  bool writable_ = false;
  unsigned mode_ = 0;
  uint64_t size_ = 0;
  std::vector<uint8_t> contents_;
  std::optional<std::string> writeFailure_;
  uint64_t refusedWrites_ = 0;
  uint64_t writes_ = 0;
};

// "the disk is full (No space left on device)", "Permission denied", ... for an errno value.
std::string DescribeFileError(int error);

}  // namespace spvar
