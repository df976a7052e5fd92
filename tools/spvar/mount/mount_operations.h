// The file-system requests of spvar mount, answered at libfuse's inode level from an
// EfivarfsView: what the kernel asks of efivarfs (lookups, attributes, reads and writes, the
// immutable flag) and the refusals of everything efivarfs does not do.
#pragma once

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "mount_view.h"

namespace spvar {

class Session;

struct MountState {
  EfivarfsView* View;
  Session* Boot;
  uid_t Owner;
  gid_t Group;
  time_t MountedAt;
  fuse_session* Served = nullptr;
  // The listings of open directory descriptors, each taken whole when the directory is opened.
  std::map<uint64_t, std::vector<std::string>> Listings;
  uint64_t NextListing = 1;
};

// The requests, each answered from the MountState that the session carries as its user data.
fuse_lowlevel_ops MountOperations();

}  // namespace spvar
