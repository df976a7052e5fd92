#include "text_forms.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "guids.h"

namespace spvar {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct AttributeName {
  const char* Name;
  uint32_t Bit;
};
constexpr AttributeName kAttributeNames[] = {
    {"NV", 0x01}, {"BS", 0x02}, {"RT", 0x04}, {"HR", 0x08}, {"AU", 0x10}, {"AT", 0x20}, {"AW", 0x40},
};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> ParseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  uint64_t value = 0;
  for (char c : s) {
    int digit = HexValue(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

}  // namespace

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  if (text.size() != 36) return std::nullopt;
  std::vector<uint8_t> digits;  // 16 bytes in text order
  size_t pos = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    for (size_t i = 0; i < kGroups[g]; i += 2) {
      int hi = HexValue(text[pos + i]);
      int lo = HexValue(text[pos + i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      digits.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    pos += kGroups[g];
  }
  EFI_GUID guid;
  guid.Data1 = (uint32_t{digits[0]} << 24) | (uint32_t{digits[1]} << 16) | (uint32_t{digits[2]} << 8) | digits[3];
  guid.Data2 = static_cast<uint16_t>((digits[4] << 8) | digits[5]);
  guid.Data3 = static_cast<uint16_t>((digits[6] << 8) | digits[7]);
  std::memcpy(guid.Data4, digits.data() + 8, 8);
  return guid;
}

std::string FormatGuid(const EFI_GUID& g) {
  char buffer[37];
  std::snprintf(buffer, sizeof(buffer), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buffer;
}

std::optional<uint32_t> ParseAttributes(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    auto number = ParseNumber(text);
    if (!number || *number > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*number);
  }
  uint32_t attributes = 0;
  while (!text.empty()) {
    size_t cut = text.find_first_of("|,");
    std::string word = Upper(Trim(text.substr(0, cut)));
    bool known = false;
    for (const AttributeName& a : kAttributeNames) {
      if (word == a.Name) {
        attributes |= a.Bit;
        known = true;
      }
    }
    if (!known) return std::nullopt;
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
    if (Trim(text).empty()) return std::nullopt;  // a trailing separator
  }
  return attributes;
}

std::string FormatAttributes(uint32_t attributes) {
  if (attributes == 0) return "0";
  std::string out;
  uint32_t rest = attributes;
  for (const AttributeName& a : kAttributeNames) {
    if (attributes & a.Bit) {
      if (!out.empty()) out += "|";
      out += a.Name;
      rest &= ~a.Bit;
    }
  }
  if (rest) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%x", rest);
    if (!out.empty()) out += "|";
    out += buffer;
  }
  return out;
}

const std::vector<VendorName>& VendorNames() {
  // The names efivar's guid list gives the GUIDs a Secure Boot user meets, and this system's own.
  static const std::vector<VendorName> names = {
      {"global", &EFI_GLOBAL_VARIABLE, "EFI Global Variable"},
      {"security", &EFI_IMAGE_SECURITY_DATABASE_GUID, "EFI Security Database (db, dbx, dbt)"},
      {"db", &EFI_IMAGE_SECURITY_DATABASE_GUID, "the same as security"},
      {"hw_err_rec", &EFI_HARDWARE_ERROR_VARIABLE, "hardware error records"},
      {"secure_boot_enable", &SECURE_BOOT_ENABLE_GUID, "SecureBootEnable"},
      {"custom_mode", &CUSTOM_MODE_GUID, "CustomMode"},
      {"vendor_keys_nv", &VENDOR_KEYS_NV_GUID, "VendorKeysNv"},
      {"cert_db", &CERT_DB_GUID, "certdb and certdbv"},
      {"var_error_flag", &VAR_ERROR_FLAG_GUID, "VarErrorFlag"},
      {"mor_control", &MOR_CONTROL_GUID, "MemoryOverwriteRequestControl"},
      {"mor_lock", &MOR_LOCK_GUID, "MemoryOverwriteRequestControlLock"},
  };
  return names;
}

std::optional<EFI_GUID> ParseVendor(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (auto guid = ParseGuid(text)) return guid;
  for (const VendorName& v : VendorNames()) {
    if (text == v.Name) return *v.Guid;
  }
  return std::nullopt;
}

std::optional<NameAndGuid> SplitNameGuid(std::string_view text) {
  // Name-GUID and Name-{GUID}, as efivarfs and people write them.
  for (size_t length : {size_t{36}, size_t{38}}) {
    if (text.size() < length + 2 || text[text.size() - length - 1] != '-') continue;
    const std::string_view tail = text.substr(text.size() - length);
    if (length == 38 && (tail.front() != '{' || tail.back() != '}')) continue;
    if (auto guid = ParseGuid(length == 38 ? tail.substr(1, 36) : tail)) {
      return NameAndGuid{std::string(text.substr(0, text.size() - length - 1)), *guid};
    }
  }
  // GUID-Name, as efivar writes it.
  if (text.size() >= 38 && text[36] == '-') {
    if (auto guid = ParseGuid(text.substr(0, 36))) return NameAndGuid{std::string(text.substr(37)), *guid};
  }
  return std::nullopt;
}

namespace {

// Hex digits, dashes and braces only, with enough digits and dashes to be a GUID meant.
bool LooksLikeGuid(std::string_view part) {
  size_t digits = 0, dashes = 0;
  for (char c : part) {
    if (HexValue(c) >= 0) {
      ++digits;
    } else if (c == '-') {
      ++dashes;
    } else if (c != '{' && c != '}') {
      return false;
    }
  }
  return digits >= 16 && dashes >= 3;
}

}  // namespace

std::optional<size_t> GuidLookalike(std::string_view text) {
  for (size_t dash = text.find('-'); dash != std::string_view::npos; dash = text.find('-', dash + 1)) {
    if (dash > 0 && LooksLikeGuid(text.substr(dash + 1))) return dash + 1;
  }
  for (size_t dash = text.find('-'); dash != std::string_view::npos; dash = text.find('-', dash + 1)) {
    if (dash > 0 && dash + 1 < text.size() && LooksLikeGuid(text.substr(0, dash))) return 0;
  }
  return std::nullopt;
}

std::optional<size_t> FirstInvalidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    size_t extra;
    uint32_t code, minimum;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, code = c & 0x1F, minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, code = c & 0x0F, minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, code = c & 0x07, minimum = 0x10000;
    } else {
      return i;
    }
    if (n - i <= extra) return i;
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      code = (code << 6) | (p[i + k] & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return i;
    i += extra + 1;
  }
  return std::nullopt;
}

std::string Printable(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::optional<size_t> bad = FirstInvalidUtf8(text);
    const size_t good = bad ? *bad : text.size();
    for (char c : text.substr(0, good)) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\x%02x", u);
        out += buffer;
      } else {
        out += c;
      }
    }
    if (!bad) break;
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(text[good]));
    out += buffer;
    text.remove_prefix(good + 1);
  }
  return out;
}

EFI_GUID DefaultGuidFor(std::string_view name) {
  struct Row {
    const char* Name;
    const EFI_GUID* Guid;
  };
  static const Row kWellKnown[] = {
      {"db", &EFI_IMAGE_SECURITY_DATABASE_GUID},
      {"dbx", &EFI_IMAGE_SECURITY_DATABASE_GUID},
      {"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID},
      {"certdb", &CERT_DB_GUID},
      {"certdbv", &CERT_DB_GUID},
      {"SecureBootEnable", &SECURE_BOOT_ENABLE_GUID},
      {"CustomMode", &CUSTOM_MODE_GUID},
      {"VendorKeysNv", &VENDOR_KEYS_NV_GUID},
      {"VarErrorFlag", &VAR_ERROR_FLAG_GUID},
      {"MemoryOverwriteRequestControl", &MOR_CONTROL_GUID},
      {"MemoryOverwriteRequestControlLock", &MOR_LOCK_GUID},
  };
  for (const Row& row : kWellKnown) {
    if (name == row.Name) return *row.Guid;
  }
  if (name.rfind("HwErrRec", 0) == 0) return EFI_HARDWARE_ERROR_VARIABLE;
  return EFI_GLOBAL_VARIABLE;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view text) {
  std::vector<uint8_t> out;
  int pending = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\n' || c == '\t') continue;
    int v = HexValue(c);
    if (v < 0) return std::nullopt;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  if (pending >= 0) return std::nullopt;
  return out;
}

std::string JsonString(std::string_view text) {
  // Invalid bytes are replaced first, one U+FFFD each.
  std::string utf8;
  while (!text.empty()) {
    const std::optional<size_t> bad = FirstInvalidUtf8(text);
    utf8 += text.substr(0, bad ? *bad : text.size());
    if (!bad) break;
    utf8 += "\xEF\xBF\xBD";
    text.remove_prefix(*bad + 1);
  }
  std::string out = "\"";
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace spvar
