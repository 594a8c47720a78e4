// A settings node's storage: opening its keys in the two hives by access mode, the child cache,
// listings, raw value reads and writes, deletes; and the free accessors by scope. The typed values
// are in KorvoSettingsValues.cpp.
#include "os/KorvoSettings.h"

#include "os/KorvoSettingsNarrow.h"
#include "os/TextConvert.h"

#include <cstring>

namespace kvds {
namespace {

using KorvoOS::RegistryAccess;
using KorvoOS::RegistryHive;
using KorvoOS::RegistryKey;
using settings_detail::Widen;

// Every node path starts with this prefix; RemoveKey refuses the prefix alone or any path outside
// it.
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

// Other modes open no key, so every operation on such a node fails, including on SettingsMode's
// fallback 0.
bool ValidMode(int mode) {
    return mode >= 1 && mode <= 9;
}

// Splits at the first '/' or '\'. False when the first component is empty.
bool SplitFirst(const std::u16string& path, std::u16string& first, std::u16string& rest) {
    // For "Settings/a\\b", first is "Settings" and rest is "a\\b"; with no separator, first is the
    // whole path; "/x" gives an empty first and false.
    size_t cut = path.find_first_of(u"/\\");
    first = path.substr(0, cut);
    rest = cut == std::u16string::npos ? std::u16string() : path.substr(cut + 1);
    return !first.empty();
}

// Create opens the key or makes it when missing; Open requires the key to exist. True only when
// the call reports kRegOk.
bool OpenKey(KeyAction action, RegistryHive hive, const std::u16string& path, RegistryAccess access,
             RegistryKey& key) {
    if (action == KeyAction::Create) {
        return KorvoOS::RegistryCreateKey(hive, path, access, key) == KorvoOS::kRegOk;
    }
    return KorvoOS::RegistryOpenKey(hive, path, access, key) == KorvoOS::kRegOk;
}

} // namespace

// No key is opened here; EnsureOpenLocked opens them on first use.
KorvoSettings::KorvoSettings(std::u16string registryPath, std::u16string name, int mode)
    : path_(std::move(registryPath)), name_(std::move(name)), mode_(mode) {}

KorvoSettings::~KorvoSettings() = default;

// Builds an uncached root for the first component under kRootPrefix, so each Open starts a
// separate tree; when opening fails, the node is still handed back and false is returned.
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
    // Deeper paths go straight to GetChild, which opens only the final node; the root's own keys
    // stay closed.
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
    // The acq_rel decrement lets the thread that destroys the node see every write made before the
    // other references were released.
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

// Caller holds lock_. Opens the keys the mode's row asks for that are not open yet, so an earlier
// failure is retried; the result says whether the key the mode needs is open.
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
    // Modes 2 and 5 accept either hive; 3, 6 and 9 need the machine key; 1, 4, 7 and 8 need the
    // user key, so a missing machine key never fails mode 8.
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

// Writes and deletes go here: local machine for modes 3, 6 and 9, current user otherwise.
KorvoOS::RegistryHive KorvoSettings::PrimaryHive() const {
    return (mode_ == 3 || mode_ == 6 || mode_ == 9) ? RegistryHive::LocalMachine
                                                    : RegistryHive::CurrentUser;
}

// Null when the primary key is not open, e.g. in mode 5 with only the machine key present; writes
// then fail.
RegistryKey* KorvoSettings::PrimaryLocked() {
    RegistryKey* key = PrimaryHive() == RegistryHive::LocalMachine ? &machine_ : &user_;
    return key->IsOpen() ? key : nullptr;
}

// Only the modes that may open both hives (2, 5, 8) fall back to the machine key; elsewhere reads
// use the primary key alone.
RegistryKey* KorvoSettings::FallbackLocked() {
    if ((mode_ == 2 || mode_ == 5 || mode_ == 8) && machine_.IsOpen()) {
        return &machine_;
    }
    return nullptr;
}

// Merges both open keys into one set, so a name found in both hives appears once; a failed
// enumeration adds nothing and does not fail the call.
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

bool KorvoSettings::GetChildCount(uint32_t& count) {
    return CountNames(true, count);
}

bool KorvoSettings::GetChildNames(std::set<std::u16string>& names) {
    return ListNames(true, names);
}

bool KorvoSettings::GetChildNames(std::list<std::string>& names) {
    return ListNarrowNames(true, names);
}

bool KorvoSettings::GetValueCount(uint32_t& count) {
    return CountNames(false, count);
}

bool KorvoSettings::GetValueNames(std::set<std::u16string>& names) {
    return ListNames(false, names);
}

bool KorvoSettings::GetValueNames(std::list<std::string>& names) {
    return ListNarrowNames(false, names);
}

// Walks one component per call and reuses cached children, so repeated lookups return the same
// node with its keys already open; children take this node's mode, and only the final node is
// opened.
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
        // Keyed by the component exactly as given, so names that differ only in case get separate
        // nodes.
        auto it = children_.find(first);
        if (it != children_.end()) {
            node = it->second;
        } else {
            node.Reset(new KorvoSettings(path_ + u"\\" + first, first, mode_));
            children_.emplace(first, node);
        }
        if (rest.empty()) {
            // Taken under the parent's lock; the shown code always nests the parent's lock before
            // the child's.
            std::lock_guard<std::mutex> childGuard(node->lock_);
            opened = node->EnsureOpenLocked();
        }
    }
    // The recursion runs after the parent's lock is released, so a walk holds at most two node
    // locks at once.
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

// Rejects an empty name, a value above kRegMaxValueBytes, or missing data for a nonzero length
// before taking the lock. Writes go only to the primary key.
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

// Tries the primary key, then the fallback, reading at most 8 bytes; a value with another type, or
// a size other than sizeA or sizeB, is skipped. `out` must hold the larger of sizeA and sizeB.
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

// The first query gets only the type and size, and the second fills a buffer of that size; a key
// whose value changes between them is skipped.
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
        // Drops the spare byte, so an empty value yields an empty vector.
        buffer.resize(size);
        out = std::move(buffer);
        return true;
    }
    return false;
}

// Closes both keys, drops the cached children and deletes the tree in the primary hive only; a
// later call reopens the key, or recreates it in modes 7 to 9.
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

// Deletes from the primary key only; in mode 2, a value present only in the machine hive stays.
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
    // Set creates keys (9 the machine key; 8 the user key, then opens the machine key), Get opens
    // read-only (6 machine, 5 both), and Delete opens with full access but creates nothing (3
    // machine, 2 both).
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
    // A path "a/b" becomes "Settings/a/b", which Open roots at kRootPrefix plus "Settings", with
    // children a and b.
    std::string full = scope == SettingsScope::Install ? "Install" : "Settings";
    if (!path.empty()) {
        full += "/" + path;
    }
    return KorvoSettings::Open(full, SettingsMode(scope, operation), node);
}

bool GetSetting(SettingsScope scope, const std::string& path, const std::string& name,
                std::string& value) {
    kvtl::RefCountedPtr<IKorvoSettings> node;
    // Each call opens a fresh node tree; in Settings scope the user value is read first and the
    // machine value is the fallback.
    return OpenSettings(scope, SettingsOperation::Get, path, node) && node->GetString(name, value);
}

bool GetSetting(SettingsScope scope, const std::string& path, const std::string& name,
                uint64_t& value) {
    kvtl::RefCountedPtr<IKorvoSettings> node;
    return OpenSettings(scope, SettingsOperation::Get, path, node) && node->GetUInt64(name, value);
}

bool SetSetting(SettingsScope scope, const std::string& path, const std::string& name,
                const std::string& value) {
    // Settings scope creates the user key if it is missing and writes there; Install scope creates
    // and writes the machine key.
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

// Read in Settings scope, so a current-user value takes precedence over the machine one.
bool ReadServicePath(std::string& path) {
    return GetSetting(SettingsScope::Settings, kServicePathKey, kServicePathValue, path);
}

} // namespace kvds
