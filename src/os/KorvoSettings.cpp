#include "os/KorvoSettings.h"

#include "os/TextConvert.h"

#include <cstring>

namespace kvds {
namespace {

using KorvoOS::RegistryAccess;
using KorvoOS::RegistryHive;
using KorvoOS::RegistryKey;

constexpr char16_t kRootPrefix[] = u"SOFTWARE\\Korvo\\";

enum class KeyAction { None, Open, Create };

struct ModeRow {
    KeyAction user;
    KeyAction machine;
    RegistryAccess access;
};

// Indexed by mode; row 0 is unused (never opens).
constexpr ModeRow kModes[10] = {
    {KeyAction::None, KeyAction::None, RegistryAccess::Read},
    {KeyAction::Open, KeyAction::None, RegistryAccess::All},   // 1
    {KeyAction::Open, KeyAction::Open, RegistryAccess::All},   // 2
    {KeyAction::None, KeyAction::Open, RegistryAccess::All},   // 3
    {KeyAction::Open, KeyAction::None, RegistryAccess::Read},  // 4
    {KeyAction::Open, KeyAction::Open, RegistryAccess::Read},  // 5
    {KeyAction::None, KeyAction::Open, RegistryAccess::Read},  // 6
    {KeyAction::Create, KeyAction::None, RegistryAccess::All}, // 7
    {KeyAction::Create, KeyAction::Open, RegistryAccess::All}, // 8
    {KeyAction::None, KeyAction::Create, RegistryAccess::All}, // 9
};

bool ValidMode(int mode) {
    return mode >= 1 && mode <= 9;
}

bool Widen(const std::string& in, std::u16string& out) {
    return kvpm::Utf8ToUtf16(in, out);
}

// Splits at the first '/' or '\'. False when the first component is empty.
bool SplitFirst(const std::u16string& path, std::u16string& first, std::u16string& rest) {
    size_t cut = path.find_first_of(u"/\\");
    first = path.substr(0, cut);
    rest = cut == std::u16string::npos ? std::u16string() : path.substr(cut + 1);
    return !first.empty();
}

void PutLittleEndian(uint8_t* out, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t GetLittleEndian(const uint8_t* in, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) {
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

bool OpenKey(KeyAction action, RegistryHive hive, const std::u16string& path, RegistryAccess access,
             RegistryKey& key) {
    if (action == KeyAction::Create) {
        return KorvoOS::RegistryCreateKey(hive, path, access, key) == KorvoOS::kRegOk;
    }
    return KorvoOS::RegistryOpenKey(hive, path, access, key) == KorvoOS::kRegOk;
}

} // namespace

// Forwards a narrow-name operation to its wide-name form.
#define KORVO_NARROW_NAME(call)                                                                    \
    std::u16string wide;                                                                           \
    return Widen(name, wide) && (call);

KorvoSettings::KorvoSettings(std::u16string registryPath, std::u16string name, int mode)
    : path_(std::move(registryPath)), name_(std::move(name)), mode_(mode) {}

KorvoSettings::~KorvoSettings() = default;

bool KorvoSettings::Open(const std::u16string& path, int mode,
                         kvtl::RefCountedPtr<IKorvoSettings>& node) {
    node.Reset();
    std::u16string first;
    std::u16string rest;
    if (!SplitFirst(path, first, rest)) {
        return false;
    }
    kvtl::RefCountedPtr<KorvoSettings> root(
        new KorvoSettings(std::u16string(kRootPrefix) + first, first, mode));
    if (!rest.empty()) {
        return root->GetChild(rest, node);
    }
    node = root;
    std::lock_guard<std::mutex> guard(root->lock_);
    return root->EnsureOpenLocked();
}

bool KorvoSettings::Open(const std::string& path, int mode,
                         kvtl::RefCountedPtr<IKorvoSettings>& node) {
    node.Reset();
    std::u16string wide;
    return Widen(path, wide) && Open(wide, mode, node);
}

void KorvoSettings::Destroy() {
    delete this;
}

int32_t KorvoSettings::AddRef() {
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t KorvoSettings::Release() {
    int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        Destroy();
    }
    return left;
}

int32_t KorvoSettings::GetRefCount() const {
    return refs_.load(std::memory_order_acquire);
}

std::u16string KorvoSettings::GetName() const {
    return name_;
}

std::string KorvoSettings::GetNameA() const {
    return kvpm::ToUtf8(name_);
}

bool KorvoSettings::EnsureOpenLocked() {
    if (!ValidMode(mode_)) {
        return false;
    }
    const ModeRow& row = kModes[mode_];
    if (row.user != KeyAction::None && !user_.IsOpen()) {
        OpenKey(row.user, RegistryHive::CurrentUser, path_, row.access, user_);
    }
    // In mode 8 the machine key is only tried once the user key is there.
    bool machineAllowed = mode_ != 8 || user_.IsOpen();
    if (row.machine != KeyAction::None && !machine_.IsOpen() && machineAllowed) {
        OpenKey(row.machine, RegistryHive::LocalMachine, path_, row.access, machine_);
    }
    switch (mode_) {
    case 2:
    case 5:
        return user_.IsOpen() || machine_.IsOpen();
    case 3:
    case 6:
    case 9:
        return machine_.IsOpen();
    default:
        return user_.IsOpen();
    }
}

KorvoOS::RegistryHive KorvoSettings::PrimaryHive() const {
    return (mode_ == 3 || mode_ == 6 || mode_ == 9) ? RegistryHive::LocalMachine
                                                    : RegistryHive::CurrentUser;
}

RegistryKey* KorvoSettings::PrimaryLocked() {
    RegistryKey* key = PrimaryHive() == RegistryHive::LocalMachine ? &machine_ : &user_;
    return key->IsOpen() ? key : nullptr;
}

RegistryKey* KorvoSettings::FallbackLocked() {
    if ((mode_ == 2 || mode_ == 5 || mode_ == 8) && machine_.IsOpen()) {
        return &machine_;
    }
    return nullptr;
}

bool KorvoSettings::ListNames(bool children, std::set<std::u16string>& names) {
    std::lock_guard<std::mutex> guard(lock_);
    names.clear();
    if (!EnsureOpenLocked()) {
        return false;
    }
    for (RegistryKey* key : {&user_, &machine_}) {
        if (!key->IsOpen()) {
            continue;
        }
        std::vector<std::u16string> found;
        int32_t rc = children ? KorvoOS::RegistryEnumSubKeys(*key, found)
                              : KorvoOS::RegistryEnumValues(*key, found);
        if (rc == KorvoOS::kRegOk) {
            names.insert(found.begin(), found.end());
        }
    }
    return true;
}

bool KorvoSettings::CountNames(bool children, uint32_t& count) {
    std::set<std::u16string> names;
    if (!ListNames(children, names)) {
        return false;
    }
    count = static_cast<uint32_t>(names.size());
    return true;
}

bool KorvoSettings::ListNarrowNames(bool children, std::list<std::string>& names) {
    std::set<std::u16string> wide;
    names.clear();
    if (!ListNames(children, wide)) {
        return false;
    }
    for (const auto& name : wide) {
        names.push_back(kvpm::ToUtf8(name));
    }
    return true;
}

bool KorvoSettings::GetChildCount(uint32_t& count) { return CountNames(true, count); }

bool KorvoSettings::GetChildNames(std::set<std::u16string>& names) {
    return ListNames(true, names);
}

bool KorvoSettings::GetChildNames(std::list<std::string>& names) {
    return ListNarrowNames(true, names);
}

bool KorvoSettings::GetValueCount(uint32_t& count) { return CountNames(false, count); }

bool KorvoSettings::GetValueNames(std::set<std::u16string>& names) {
    return ListNames(false, names);
}

bool KorvoSettings::GetValueNames(std::list<std::string>& names) {
    return ListNarrowNames(false, names);
}

bool KorvoSettings::GetChild(const std::u16string& path,
                             kvtl::RefCountedPtr<IKorvoSettings>& child) {
    child.Reset();
    std::u16string first;
    std::u16string rest;
    if (!SplitFirst(path, first, rest)) {
        return false;
    }
    kvtl::RefCountedPtr<KorvoSettings> node;
    bool opened = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = children_.find(first);
        if (it != children_.end()) {
            node = it->second;
        } else {
            node.Reset(new KorvoSettings(path_ + u"\\" + first, first, mode_));
            children_.emplace(first, node);
        }
        if (rest.empty()) {
            std::lock_guard<std::mutex> childGuard(node->lock_);
            opened = node->EnsureOpenLocked();
        }
    }
    if (!rest.empty()) {
        return node->GetChild(rest, child);
    }
    child = node;
    return opened;
}

bool KorvoSettings::GetChild(const std::string& path, kvtl::RefCountedPtr<IKorvoSettings>& child) {
    child.Reset();
    std::u16string wide;
    return Widen(path, wide) && GetChild(wide, child);
}

bool KorvoSettings::SetRaw(const std::u16string& name, uint32_t type, const void* data,
                           size_t length) {
    if (name.empty() || length > KorvoOS::kRegMaxValueBytes || (length != 0 && data == nullptr)) {
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (!EnsureOpenLocked()) {
        return false;
    }
    RegistryKey* key = PrimaryLocked();
    return key != nullptr &&
           KorvoOS::RegistrySetValue(*key, name, type, data, static_cast<uint32_t>(length)) ==
               KorvoOS::kRegOk;
}

bool KorvoSettings::ReadFixed(const std::u16string& name, uint32_t typeA, uint32_t typeB,
                              size_t sizeA, size_t sizeB, uint8_t* out, size_t& size) {
    if (name.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (!EnsureOpenLocked()) {
        return false;
    }
    for (RegistryKey* key : {PrimaryLocked(), FallbackLocked()}) {
        if (key == nullptr) {
            continue;
        }
        uint8_t buffer[8] = {};
        uint32_t type = 0;
        uint32_t got = sizeof buffer;
        if (KorvoOS::RegistryQueryValue(*key, name, &type, buffer, &got) != KorvoOS::kRegOk) {
            continue;
        }
        if ((type != typeA && type != typeB) || (got != sizeA && got != sizeB)) {
            continue;
        }
        std::memcpy(out, buffer, got);
        size = got;
        return true;
    }
    return false;
}

bool KorvoSettings::ReadSized(const std::u16string& name, uint32_t type,
                              std::vector<uint8_t>& out) {
    if (name.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (!EnsureOpenLocked()) {
        return false;
    }
    for (RegistryKey* key : {PrimaryLocked(), FallbackLocked()}) {
        if (key == nullptr) {
            continue;
        }
        uint32_t firstType = 0;
        uint32_t size = 0;
        if (KorvoOS::RegistryQueryValue(*key, name, &firstType, nullptr, &size) !=
                KorvoOS::kRegOk ||
            firstType != type) {
            continue;
        }
        std::vector<uint8_t> buffer(size + 1); // +1: never a null data pointer
        uint32_t secondType = 0;
        uint32_t got = size;
        if (KorvoOS::RegistryQueryValue(*key, name, &secondType, buffer.data(), &got) !=
                KorvoOS::kRegOk ||
            secondType != type || got != size) {
            continue; // changed between the reads
        }
        buffer.resize(size);
        out = std::move(buffer);
        return true;
    }
    return false;
}

// Setters.

bool KorvoSettings::SetQWord(const std::u16string& name, uint64_t value) {
    uint8_t bytes[8];
    PutLittleEndian(bytes, value, 8);
    return SetRaw(name, KorvoOS::REG_QWORD, bytes, 8);
}
bool KorvoSettings::SetQWord(const std::string& name, uint64_t value) {
    KORVO_NARROW_NAME(SetQWord(wide, value))
}
bool KorvoSettings::SetInt32(const std::u16string& name, int32_t value) {
    return SetQWord(name, static_cast<uint64_t>(static_cast<int64_t>(value)));
}
bool KorvoSettings::SetInt32(const std::string& name, int32_t value) {
    KORVO_NARROW_NAME(SetInt32(wide, value))
}
bool KorvoSettings::SetUInt32(const std::u16string& name, uint32_t value) {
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
    return SetQWord(name, bits);
}
bool KorvoSettings::SetDouble(const std::string& name, double value) {
    KORVO_NARROW_NAME(SetDouble(wide, value))
}
bool KorvoSettings::SetBool(const std::u16string& name, bool value) {
    uint8_t bytes[4];
    PutLittleEndian(bytes, value ? 1 : 0, 4);
    return SetRaw(name, KorvoOS::REG_DWORD, bytes, 4);
}
bool KorvoSettings::SetBool(const std::string& name, bool value) {
    KORVO_NARROW_NAME(SetBool(wide, value))
}
bool KorvoSettings::SetString(const std::u16string& name, const std::u16string& value) {
    std::vector<uint8_t> bytes((value.size() + 1) * 2, 0);
    for (size_t i = 0; i < value.size(); ++i) {
        PutLittleEndian(&bytes[2 * i], value[i], 2);
    }
    return SetRaw(name, KorvoOS::REG_SZ, bytes.data(), bytes.size());
}
bool KorvoSettings::SetString(const std::u16string& name, const std::string& value) {
    std::u16string wideValue;
    return Widen(value, wideValue) && SetString(name, wideValue);
}
bool KorvoSettings::SetString(const std::string& name, const std::u16string& value) {
    KORVO_NARROW_NAME(SetString(wide, value))
}
bool KorvoSettings::SetString(const std::string& name, const std::string& value) {
    KORVO_NARROW_NAME(SetString(wide, value))
}
bool KorvoSettings::SetBinary(const std::u16string& name, const void* data, size_t length) {
    return SetRaw(name, KorvoOS::REG_BINARY, data, length);
}
bool KorvoSettings::SetBinary(const std::string& name, const void* data, size_t length) {
    KORVO_NARROW_NAME(SetBinary(wide, data, length))
}

// Getters.

// GetQWord converted to a narrower or signed integer (C++20 conversions keep the low bits).
template <typename T> bool KorvoSettings::GetQWordAs(const std::u16string& name, T& value) {
    uint64_t raw = 0;
    if (!GetQWord(name, raw)) {
        return false;
    }
    value = static_cast<T>(raw);
    return true;
}

bool KorvoSettings::GetQWord(const std::u16string& name, uint64_t& value) {
    uint8_t bytes[8] = {};
    size_t size = 0;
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
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char16_t unit = static_cast<char16_t>(GetLittleEndian(&bytes[i], 2));
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }
    value = std::move(text);
    return true;
}
bool KorvoSettings::GetString(const std::string& name, std::u16string& value) {
    KORVO_NARROW_NAME(GetString(wide, value))
}
bool KorvoSettings::GetString(const std::u16string& name, std::string& value) {
    std::u16string wideValue;
    std::string narrow;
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
    if (!ReadSized(name, KorvoOS::REG_BINARY, bytes) || bytes.empty()) {
        return false;
    }
    value = std::move(bytes);
    return true;
}
bool KorvoSettings::GetBinary(const std::string& name, std::vector<uint8_t>& value) {
    KORVO_NARROW_NAME(GetBinary(wide, value))
}

bool KorvoSettings::RemoveKey() {
    const std::u16string prefix = kRootPrefix;
    if (path_.size() <= prefix.size() || path_.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    std::map<std::u16string, kvtl::RefCountedPtr<KorvoSettings>> dropped;
    std::lock_guard<std::mutex> guard(lock_);
    if (!EnsureOpenLocked()) {
        return false;
    }
    user_.Close();
    machine_.Close();
    dropped.swap(children_); // released after the lock, below
    return KorvoOS::RegistryDeleteTree(PrimaryHive(), path_) == KorvoOS::kRegOk;
}

bool KorvoSettings::DeleteValue(const std::u16string& name) {
    if (name.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (!EnsureOpenLocked()) {
        return false;
    }
    RegistryKey* key = PrimaryLocked();
    return key != nullptr && KorvoOS::RegistryDeleteValue(*key, name) == KorvoOS::kRegOk;
}
bool KorvoSettings::DeleteValue(const std::string& name) {
    KORVO_NARROW_NAME(DeleteValue(wide))
}

#undef KORVO_NARROW_NAME

// Free accessors.

int SettingsMode(SettingsScope scope, SettingsOperation operation) {
    bool install = scope == SettingsScope::Install;
    switch (operation) {
    case SettingsOperation::Set:
        return install ? 9 : 8;
    case SettingsOperation::Get:
        return install ? 6 : 5;
    case SettingsOperation::Delete:
        return install ? 3 : 2;
    }
    return 0;
}

bool OpenSettings(SettingsScope scope, SettingsOperation operation, const std::string& path,
                  kvtl::RefCountedPtr<IKorvoSettings>& node) {
    std::string full = scope == SettingsScope::Install ? "Install" : "Settings";
    if (!path.empty()) {
        full += "/" + path;
    }
    return KorvoSettings::Open(full, SettingsMode(scope, operation), node);
}

bool GetSetting(SettingsScope scope, const std::string& path, const std::string& name,
                std::string& value) {
    kvtl::RefCountedPtr<IKorvoSettings> node;
    return OpenSettings(scope, SettingsOperation::Get, path, node) && node->GetString(name, value);
}

bool GetSetting(SettingsScope scope, const std::string& path, const std::string& name,
                uint64_t& value) {
    kvtl::RefCountedPtr<IKorvoSettings> node;
    return OpenSettings(scope, SettingsOperation::Get, path, node) && node->GetUInt64(name, value);
}

bool SetSetting(SettingsScope scope, const std::string& path, const std::string& name,
                const std::string& value) {
    kvtl::RefCountedPtr<IKorvoSettings> node;
    return OpenSettings(scope, SettingsOperation::Set, path, node) && node->SetString(name, value);
}

bool SetSetting(SettingsScope scope, const std::string& path, const std::string& name,
                uint64_t value) {
    kvtl::RefCountedPtr<IKorvoSettings> node;
    return OpenSettings(scope, SettingsOperation::Set, path, node) && node->SetUInt64(name, value);
}

bool DeleteSetting(SettingsScope scope, const std::string& path, const std::string& name) {
    kvtl::RefCountedPtr<IKorvoSettings> node;
    return OpenSettings(scope, SettingsOperation::Delete, path, node) && node->DeleteValue(name);
}

bool ReadServicePath(std::string& path) {
    return GetSetting(SettingsScope::Settings, kServicePathKey, kServicePathValue, path);
}

} // namespace kvds
