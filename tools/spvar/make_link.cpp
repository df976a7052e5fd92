#include <fstream>
#include <iterator>
#include <stdexcept>

#include "partition_link.h"

namespace spvar {

std::unique_ptr<PartitionLink> MakeLink(const LinkOptions& options) {
  if (options.Machine) return MakeQemuLink(options);
  if (options.VolumePath) {
    std::ifstream in(*options.VolumePath, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open the firmware volume " + *options.VolumePath);
    std::vector<uint8_t> volume((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (volume.empty()) throw std::runtime_error("the firmware volume " + *options.VolumePath + " is empty");
    return MakeEmulatorLink(options, std::move(volume));
  }
  std::vector<uint8_t> embedded = EmbeddedVolume();
  if (!embedded.empty()) return MakeEmulatorLink(options, std::move(embedded));
  return MakeInProcessLink(options);
}

}  // namespace spvar
