// File-backed registry: two hives (current user, local machine) of keys holding typed values.
//
// On disk a key is a directory below its hive root, one directory level per key-path component
// (key paths separate components with '\'). The values of a key live in the single file
// ".values" in that directory (format below). A writer rewrites the whole file into a temporary
// ".values.XXXXXX" in the same directory and renames it over ".values", so a reader sees either
// the old or the new file, never a torn one; writers of one key (threads or processes) take
// flock(LOCK_EX) on the key directory around read-modify-write, so no update is lost.
//
// Modes: the current-user hive is private (directories 0700, value files 0600); the machine hive is
// readable by every user and writable by its owner (0755, 0644), whatever the umask.
//
// Hive roots: with $KORVO_REGISTRY_ROOT set, "$KORVO_REGISTRY_ROOT/HKEY_CURRENT_USER" and
// "$KORVO_REGISTRY_ROOT/HKEY_LOCAL_MACHINE"; otherwise "${XDG_CONFIG_HOME:-$HOME/.config}/korvo/
// registry" and "/etc/korvo/registry". Nothing is ever created or removed outside them: key-path
// components must be non-empty, at most 255 UTF-8 bytes, must not begin with '.', and must not
// contain '/' or NUL; directories are walked without following symbolic links.
//
// Names are compared exactly (case-sensitive). Results are Windows-style error numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace KorvoOS {

enum class RegistryHive { CurrentUser, LocalMachine };
enum class RegistryAccess { Read, All };

// Value types (the platform's numbering).
enum : uint32_t {
    REG_SZ = 1,     // UTF-16 text with its terminator
    REG_BINARY = 3, // raw bytes
    REG_DWORD = 4,  // 4 bytes, little-endian
    REG_QWORD = 11, // 8 bytes, little-endian
};

// Results.
enum : int32_t {
    kRegOk = 0,
    kRegFileNotFound = 2,  // key or value missing
    kRegAccessDenied = 5,  // key opened for reading only
    kRegInvalidHandle = 6, // key not open
    kRegInvalidParam = 87, // bad name, path or size
    kRegMoreData = 234,    // the buffer is too small; the size was stored
    kRegKeyTooLarge = 1450, // the key's values together would pass kRegMaxFileBytes
    kRegIoError = 1117,    // the file system refused
};

// Caps that keep a damaged or hostile value file from growing buffers without bound.
constexpr uint32_t kRegMaxValueBytes = 16u << 20; // one value's data
constexpr uint32_t kRegMaxNameBytes = 32767;      // one value name, UTF-8
constexpr uint32_t kRegMaxFileBytes = 64u << 20;  // a whole ".values" file
constexpr uint32_t kRegMaxComponentBytes = 255;   // one key-path component, UTF-8

// An open key: a handle on its directory. Move-only; closes on destruction. Usable from one thread
// at a time (writers of the same key still exclude each other through the directory lock).
class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(RegistryKey&& other) noexcept;
    RegistryKey& operator=(RegistryKey&& other) noexcept;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey();

    bool IsOpen() const { return fd_ >= 0; }
    RegistryHive Hive() const { return hive_; }
    const std::u16string& Path() const { return path_; }
    RegistryAccess Access() const { return access_; }
    void Close();

private:
    friend class RegistryAccessor;
    int fd_ = -1; // O_DIRECTORY descriptor of the key's directory
    RegistryHive hive_ = RegistryHive::CurrentUser;
    std::u16string path_; // key path below the hive, '\'-separated
    RegistryAccess access_ = RegistryAccess::Read;
};

// The directory of a hive; empty when it cannot be determined (no $HOME, say).
std::string RegistryHiveRoot(RegistryHive hive);

// Opens an existing key. kRegFileNotFound when it (or the hive) does not exist.
int32_t RegistryOpenKey(RegistryHive hive, std::u16string_view path, RegistryAccess access,
                        RegistryKey& key);
// Opens a key, creating it (and its missing parents and the hive root) when needed. `created`,
// when given, tells whether the key itself was new.
int32_t RegistryCreateKey(RegistryHive hive, std::u16string_view path, RegistryAccess access,
                          RegistryKey& key, bool* created = nullptr);

// Reads a value. `type` (optional) receives its type. With `data` null, *size receives the value's
// size. Otherwise, when *size is smaller than the value, *size receives the needed size and
// kRegMoreData is returned; else the value is copied and *size set to its size.
int32_t RegistryQueryValue(const RegistryKey& key, std::u16string_view name, uint32_t* type,
                           void* data, uint32_t* size);
// Writes (adds or replaces) a value. Needs a key opened with RegistryAccess::All. kRegKeyTooLarge
// when the key's values would no longer fit its file; nothing stored is lost then.
int32_t RegistrySetValue(const RegistryKey& key, std::u16string_view name, uint32_t type,
                         const void* data, uint32_t size);
// Deletes a value; kRegFileNotFound when it is not there.
int32_t RegistryDeleteValue(const RegistryKey& key, std::u16string_view name);
// Names of the sub-keys and of the values, in no particular order.
int32_t RegistryEnumSubKeys(const RegistryKey& key, std::vector<std::u16string>& names);
int32_t RegistryEnumValues(const RegistryKey& key, std::vector<std::u16string>& names);
// Removes the key `path` and everything below it (never the hive root itself).
int32_t RegistryDeleteTree(RegistryHive hive, std::u16string_view path);

// Test seam: when set, called after every RegistryQueryValue that asked for the size only (data
// null), before it returns, with the key and the value name. Tests use it to change a value
// between the size query and the read that follows. Not for production use; not thread-safe
// against concurrent queries while it is being set.
using RegistryQueryHook = std::function<void(const RegistryKey& key, std::u16string_view name)>;
void SetRegistryQueryHook(RegistryQueryHook hook);

// The ".values" file format, exposed for tests. All integers little-endian:
//   "KVRG" | u32 version (1) | u32 record count |
//   count x ( u32 type | u32 name bytes | u32 data bytes | name (UTF-8) | data ) |
//   u32 FNV-1a hash of every byte before it
// A file that is short, long, has a wrong magic, version or hash, a record beyond the caps, an
// invalid or empty name, or a repeated name is rejected as a whole (the key then has no values,
// and the next write replaces the file).
struct RegistryValue {
    std::u16string name;
    uint32_t type = 0;
    std::string data; // raw bytes
};
bool ParseRegistryValues(std::string_view bytes, std::vector<RegistryValue>& values);
std::string SerializeRegistryValues(const std::vector<RegistryValue>& values);

} // namespace KorvoOS
