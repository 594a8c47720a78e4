// The typed values of a settings node: how integers, floats, booleans, strings and bytes are laid
// out in registry values (little-endian) on the way in and checked and decoded on the way out.
#include "os/KorvoSettings.h"
#include "os/KorvoSettingsNarrow.h"
#include "os/TextConvert.h"

#include <cstring>

namespace kvds {
namespace {

using settings_detail::Widen;

// Writes the low `bytes` bytes of `value`, least significant first, whatever the host's byte
// order; for example, 0x0102 with 2 bytes gives out[0] = 0x02 and out[1] = 0x01.
void PutLittleEndian(uint8_t* out, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The inverse of PutLittleEndian. Reading fewer than 8 bytes leaves the high bits 0, which is how
// a 4-byte DWORD becomes a 64-bit value with a zero upper half.
uint64_t GetLittleEndian(const uint8_t* in, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) {
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

} // namespace

// Setters.

bool KorvoSettings::SetQWord(const std::u16string& name, uint64_t value) {
    uint8_t bytes[8];
    PutLittleEndian(bytes, value, 8);
    // Every integer setter, and SetDouble, ends here, so they all share this one 8-byte REG_QWORD
    // layout.
    return SetRaw(name, KorvoOS::REG_QWORD, bytes, 8);
}
bool KorvoSettings::SetQWord(const std::string& name, uint64_t value) {
    // The macro widens the UTF-8 name first; invalid UTF-8 returns false before any registry
    // access.
    KORVO_NARROW_NAME(SetQWord(wide, value))
}
bool KorvoSettings::SetInt32(const std::u16string& name, int32_t value) {
    // Sign-extends through int64_t: -1 is stored as 0xFFFFFFFFFFFFFFFF, so both GetInt32 and
    // GetInt64 read it back as -1.
    return SetQWord(name, static_cast<uint64_t>(static_cast<int64_t>(value)));
}
bool KorvoSettings::SetInt32(const std::string& name, int32_t value) {
    KORVO_NARROW_NAME(SetInt32(wide, value))
}
bool KorvoSettings::SetUInt32(const std::u16string& name, uint32_t value) {
    // Zero-extends: 0xFFFFFFFF is stored as 0x00000000FFFFFFFF, so GetInt64 reads it back as
    // 4294967295, not -1.
    return SetQWord(name, static_cast<uint64_t>(value));
}
bool KorvoSettings::SetUInt32(const std::string& name, uint32_t value) {
    KORVO_NARROW_NAME(SetUInt32(wide, value))
}
bool KorvoSettings::SetInt64(const std::u16string& name, int64_t value) {
    return SetQWord(name, static_cast<uint64_t>(value));
}
bool KorvoSettings::SetInt64(const std::string& name, int64_t value) {
    KORVO_NARROW_NAME(SetInt64(wide, value))
}
bool KorvoSettings::SetUInt64(const std::u16string& name, uint64_t value) {
    return SetQWord(name, value);
}
bool KorvoSettings::SetUInt64(const std::string& name, uint64_t value) {
    KORVO_NARROW_NAME(SetUInt64(wide, value))
}
bool KorvoSettings::SetFloat(const std::u16string& name, float value) {
    uint32_t bits;
    // Copies the float's bit pattern with no numeric conversion, so GetFloat restores the exact
    // value.
    std::memcpy(&bits, &value, 4);
    uint8_t bytes[4];
    PutLittleEndian(bytes, bits, 4);
    return SetRaw(name, KorvoOS::REG_DWORD, bytes, 4);
}
bool KorvoSettings::SetFloat(const std::string& name, float value) {
    KORVO_NARROW_NAME(SetFloat(wide, value))
}
bool KorvoSettings::SetDouble(const std::u16string& name, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    // The double's raw bits go out as a QWORD. GetQWord on this value therefore returns the bit
    // pattern, not a rounded integer.
    return SetQWord(name, bits);
}
bool KorvoSettings::SetDouble(const std::string& name, double value) {
    KORVO_NARROW_NAME(SetDouble(wide, value))
}
bool KorvoSettings::SetBool(const std::u16string& name, bool value) {
    uint8_t bytes[4];
    // Always 1 or 0, while GetBool treats any non-zero DWORD as true.
    PutLittleEndian(bytes, value ? 1 : 0, 4);
    return SetRaw(name, KorvoOS::REG_DWORD, bytes, 4);
}
bool KorvoSettings::SetBool(const std::string& name, bool value) {
    KORVO_NARROW_NAME(SetBool(wide, value))
}
bool KorvoSettings::SetString(const std::u16string& name, const std::u16string& value) {
    // One extra zeroed unit serves as the terminator; "ab" becomes 6 bytes: 61 00 62 00 00 00.
    // Embedded NULs are written, but GetString stops at the first one.
    std::vector<uint8_t> bytes((value.size() + 1) * 2, 0);
    for (size_t i = 0; i < value.size(); ++i) {
        PutLittleEndian(&bytes[2 * i], value[i], 2);
    }
    return SetRaw(name, KorvoOS::REG_SZ, bytes.data(), bytes.size());
}
bool KorvoSettings::SetString(const std::u16string& name, const std::string& value) {
    std::u16string wideValue;
    // Invalid UTF-8 in the value fails here, before anything is written.
    return Widen(value, wideValue) && SetString(name, wideValue);
}
bool KorvoSettings::SetString(const std::string& name, const std::u16string& value) {
    KORVO_NARROW_NAME(SetString(wide, value))
}
bool KorvoSettings::SetString(const std::string& name, const std::string& value) {
    KORVO_NARROW_NAME(SetString(wide, value))
}
bool KorvoSettings::SetBinary(const std::u16string& name, const void* data, size_t length) {
    // GetBinary treats an empty value as missing, so a zero-length value, if stored, reads back as
    // false.
    return SetRaw(name, KorvoOS::REG_BINARY, data, length);
}
bool KorvoSettings::SetBinary(const std::string& name, const void* data, size_t length) {
    KORVO_NARROW_NAME(SetBinary(wide, data, length))
}

// Getters.

// GetQWord converted to a narrower or signed integer (C++20 conversions keep the low bits).
template <typename T> bool KorvoSettings::GetQWordAs(const std::u16string& name, T& value) {
    // `value` is assigned only after a successful read, so it stays unchanged on failure.
    uint64_t raw = 0;
    if (!GetQWord(name, raw)) {
        return false;
    }
    // The conversion keeps the low bits: a raw 0x00000000FFFFFFFF becomes -1 as int32_t and
    // 4294967295 as uint32_t.
    value = static_cast<T>(raw);
    return true;
}

bool KorvoSettings::GetQWord(const std::u16string& name, uint64_t& value) {
    uint8_t bytes[8] = {};
    size_t size = 0;
    // Accepts an 8-byte REG_QWORD or a 4-byte REG_DWORD; `size` reports which one matched.
    // Decoding only `size` bytes turns a DWORD 5 into 5. The zeroed buffer keeps the unread bytes
    // 0.
    if (!ReadFixed(name, KorvoOS::REG_QWORD, KorvoOS::REG_DWORD, 8, 4, bytes, size)) {
        return false;
    }
    value = GetLittleEndian(bytes, size);
    return true;
}
bool KorvoSettings::GetQWord(const std::string& name, uint64_t& value) {
    KORVO_NARROW_NAME(GetQWord(wide, value))
}
bool KorvoSettings::GetInt32(const std::u16string& name, int32_t& value) {
    // Truncation through GetQWordAs keeps only the low 32 bits; a stored 0x100000005 reads as 5.
    return GetQWordAs(name, value);
}
bool KorvoSettings::GetInt32(const std::string& name, int32_t& value) {
    KORVO_NARROW_NAME(GetInt32(wide, value))
}
bool KorvoSettings::GetUInt32(const std::u16string& name, uint32_t& value) {
    return GetQWordAs(name, value);
}
bool KorvoSettings::GetUInt32(const std::string& name, uint32_t& value) {
    KORVO_NARROW_NAME(GetUInt32(wide, value))
}
bool KorvoSettings::GetInt64(const std::u16string& name, int64_t& value) {
    return GetQWordAs(name, value);
}
bool KorvoSettings::GetInt64(const std::string& name, int64_t& value) {
    KORVO_NARROW_NAME(GetInt64(wide, value))
}
bool KorvoSettings::GetUInt64(const std::u16string& name, uint64_t& value) {
    return GetQWord(name, value);
}
bool KorvoSettings::GetUInt64(const std::string& name, uint64_t& value) {
    KORVO_NARROW_NAME(GetUInt64(wide, value))
}
bool KorvoSettings::GetFloat(const std::u16string& name, float& value) {
    uint8_t bytes[8] = {};
    size_t size = 0;
    // Type and size are fixed to DWORD and 4 in both slots, so a QWORD value (as any integer
    // setter writes) is refused rather than narrowed.
    if (!ReadFixed(name, KorvoOS::REG_DWORD, KorvoOS::REG_DWORD, 4, 4, bytes, size)) {
        return false;
    }
    uint32_t bits = static_cast<uint32_t>(GetLittleEndian(bytes, 4));
    std::memcpy(&value, &bits, 4);
    return true;
}
bool KorvoSettings::GetFloat(const std::string& name, float& value) {
    KORVO_NARROW_NAME(GetFloat(wide, value))
}
bool KorvoSettings::GetDouble(const std::u16string& name, double& value) {
    uint8_t bytes[8] = {};
    size_t size = 0;
    // Unlike GetQWord, no DWORD alternative is allowed: a 4-byte value fails instead of being
    // reinterpreted as a double.
    if (!ReadFixed(name, KorvoOS::REG_QWORD, KorvoOS::REG_QWORD, 8, 8, bytes, size)) {
        return false;
    }
    uint64_t bits = GetLittleEndian(bytes, 8);
    std::memcpy(&value, &bits, 8);
    return true;
}
bool KorvoSettings::GetDouble(const std::string& name, double& value) {
    KORVO_NARROW_NAME(GetDouble(wide, value))
}
bool KorvoSettings::GetBool(const std::u16string& name, bool& value) {
    uint8_t bytes[8] = {};
    size_t size = 0;
    if (!ReadFixed(name, KorvoOS::REG_DWORD, KorvoOS::REG_DWORD, 4, 4, bytes, size)) {
        return false;
    }
    // Any non-zero DWORD counts as true; a stored 2 reads as true.
    value = GetLittleEndian(bytes, 4) != 0;
    return true;
}
bool KorvoSettings::GetBool(const std::string& name, bool& value) {
    KORVO_NARROW_NAME(GetBool(wide, value))
}
bool KorvoSettings::GetString(const std::u16string& name, std::u16string& value) {
    std::vector<uint8_t> bytes;
    if (!ReadSized(name, KorvoOS::REG_SZ, bytes)) {
        return false;
    }
    std::u16string text;
    // Only whole 2-byte units are read, so an odd trailing byte is ignored. Decoding stops at the
    // first NUL; a value with no terminator is taken in full.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char16_t unit = static_cast<char16_t>(GetLittleEndian(&bytes[i], 2));
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }
    // Assigned only after the full decode, so `value` is untouched when the read fails.
    value = std::move(text);
    return true;
}
bool KorvoSettings::GetString(const std::string& name, std::u16string& value) {
    KORVO_NARROW_NAME(GetString(wide, value))
}
bool KorvoSettings::GetString(const std::u16string& name, std::string& value) {
    std::u16string wideValue;
    std::string narrow;
    // A wide value that fails conversion makes the call false, and `value` keeps its old contents.
    if (!GetString(name, wideValue) || !kvpm::Utf16ToUtf8(wideValue, narrow)) {
        return false;
    }
    value = std::move(narrow);
    return true;
}
bool KorvoSettings::GetString(const std::string& name, std::string& value) {
    KORVO_NARROW_NAME(GetString(wide, value))
}
bool KorvoSettings::GetBinary(const std::u16string& name, std::vector<uint8_t>& value) {
    std::vector<uint8_t> bytes;
    // An empty REG_BINARY counts as missing, matching the non-zero-size rule of the interface.
    if (!ReadSized(name, KorvoOS::REG_BINARY, bytes) || bytes.empty()) {
        return false;
    }
    value = std::move(bytes);
    return true;
}
bool KorvoSettings::GetBinary(const std::string& name, std::vector<uint8_t>& value) {
    KORVO_NARROW_NAME(GetBinary(wide, value))
}

#undef KORVO_NARROW_NAME

} // namespace kvds
