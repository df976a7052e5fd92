// Byte builders for device paths and load options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace var::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Node(std::uint8_t type, std::uint8_t subType, std::uint16_t length, Bytes body = {}) {
  Bytes node = {type, subType, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
  node.insert(node.end(), body.begin(), body.end());
  return node;
}
inline Bytes EndNode(std::uint16_t length = 4) { return Node(0x7F, 0xFF, length); }
inline Bytes Utf16(const std::u16string& text) {
  Bytes bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}
// A media file-path node holding Text (add the terminator to Text to make it well formed).
inline Bytes FilePathNode(const std::u16string& text) {
  Bytes body = Utf16(text);
  return Node(0x04, 0x04, static_cast<std::uint16_t>(4 + body.size()), body);
}
inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// EFI_LOAD_OPTION: Attributes, FilePathListLength, description (as given), file path list, data.
inline Bytes LoadOption(const std::u16string& description, std::uint16_t filePathListLength, const Bytes& filePath,
                        const Bytes& optionalData = {}) {
  Bytes option = {1, 0, 0, 0, static_cast<std::uint8_t>(filePathListLength),
                  static_cast<std::uint8_t>(filePathListLength >> 8)};
  return Join({option, Utf16(description), filePath, optionalData});
}

}  // namespace var::testing
