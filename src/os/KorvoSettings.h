// Hierarchical settings over the registry's two hives: per-user values that override machine-wide
// ones, reached through counted settings nodes.
//
// A node stands for one registry key, "SOFTWARE\Korvo\<root>\<child>\...", opened in the user
// hive, the machine hive or both according to its access mode (1 to 9):
//
//   mode  user key        machine key     opens when           primary   fallback
//   1     open, all       -               user key opened      user      -
//   2     open, all       open, all       either opened        user      machine
//   3     -               open, all       machine key opened   machine   -
//   4     open, read      -               user key opened      user      -
//   5     open, read      open, read      either opened        user      machine
//   6     -               open, read      machine key opened   machine   -
//   7     create, all     -               user key opened      user      -
//   8     create, all     open, all       user key opened      user      machine
//   9     -               create, all     machine key opened   machine   -
//
// Writes and deletes go to the primary key only; reads try the primary key, then the fallback key
// (missing value, wrong type or wrong size count as a failed read). Listings merge the names of
// both keys. Keys open lazily before each operation and a failed open is retried by the next one.
// Every operation returns false when a name is empty or the key cannot be opened.
//
// Narrow strings (names, paths, values) are UTF-8; one that is not valid UTF-8 fails the operation.
//
// Locking: each node has its own mutex around its keys and child cache; a parent's mutex may be
// held while a child's is taken, never the other way round. Reference counts are atomic.
#pragma once

#include "os/RefCounted.h"
#include "os/Registry.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kvds {

class IKorvoSettings : public kvtl::IRefCounted {
public:
    virtual std::u16string GetName() const = 0;
    virtual std::string GetNameA() const = 0;

    virtual bool GetChildCount(uint32_t& count) = 0;
    virtual bool GetChildNames(std::set<std::u16string>& names) = 0;
    virtual bool GetChildNames(std::list<std::string>& names) = 0;
    // The node at `path` below this one ('/' or '\' between components), from the child cache or
    // newly created, opened and cached. `child` receives the deepest node even when its key does
    // not open; true only when it opens.
    virtual bool GetChild(const std::u16string& path,
                          kvtl::RefCountedPtr<IKorvoSettings>& child) = 0;
    virtual bool GetChild(const std::string& path, kvtl::RefCountedPtr<IKorvoSettings>& child) = 0;

    virtual bool GetValueCount(uint32_t& count) = 0;
    virtual bool GetValueNames(std::set<std::u16string>& names) = 0;
    virtual bool GetValueNames(std::list<std::string>& names) = 0;

    // Setters. Integers are stored as REG_QWORD (8 bytes; 32-bit ones sign- or zero-extended),
    // a float as its 4 bytes in a REG_DWORD, a double as its 8 bytes in a REG_QWORD, a boolean as
    // REG_DWORD 1 or 0, a string as REG_SZ (UTF-16 with terminator), bytes as REG_BINARY.
    virtual bool SetQWord(const std::u16string& name, uint64_t value) = 0;
    virtual bool SetQWord(const std::string& name, uint64_t value) = 0;
    virtual bool SetInt32(const std::u16string& name, int32_t value) = 0;
    virtual bool SetInt32(const std::string& name, int32_t value) = 0;
    virtual bool SetUInt32(const std::u16string& name, uint32_t value) = 0;
    virtual bool SetUInt32(const std::string& name, uint32_t value) = 0;
    virtual bool SetInt64(const std::u16string& name, int64_t value) = 0;
    virtual bool SetInt64(const std::string& name, int64_t value) = 0;
    virtual bool SetUInt64(const std::u16string& name, uint64_t value) = 0;
    virtual bool SetUInt64(const std::string& name, uint64_t value) = 0;
    virtual bool SetFloat(const std::u16string& name, float value) = 0;
    virtual bool SetFloat(const std::string& name, float value) = 0;
    virtual bool SetDouble(const std::u16string& name, double value) = 0;
    virtual bool SetDouble(const std::string& name, double value) = 0;
    virtual bool SetBool(const std::u16string& name, bool value) = 0;
    virtual bool SetBool(const std::string& name, bool value) = 0;
    virtual bool SetString(const std::u16string& name, const std::u16string& value) = 0;
    virtual bool SetString(const std::u16string& name, const std::string& value) = 0;
    virtual bool SetString(const std::string& name, const std::u16string& value) = 0;
    virtual bool SetString(const std::string& name, const std::string& value) = 0;
    // A non-zero `length` with null `data` is refused.
    virtual bool SetBinary(const std::u16string& name, const void* data, size_t length) = 0;
    virtual bool SetBinary(const std::string& name, const void* data, size_t length) = 0;

    // Getters; on false the output is unchanged.
    // A REG_QWORD or REG_DWORD of 8 or 4 bytes; a 4-byte value fills the low 32 bits, the high
    // 32 bits are 0.
    virtual bool GetQWord(const std::u16string& name, uint64_t& value) = 0;
    virtual bool GetQWord(const std::string& name, uint64_t& value) = 0;
    // The low 32 bits of GetQWord.
    virtual bool GetInt32(const std::u16string& name, int32_t& value) = 0;
    virtual bool GetInt32(const std::string& name, int32_t& value) = 0;
    virtual bool GetUInt32(const std::u16string& name, uint32_t& value) = 0;
    virtual bool GetUInt32(const std::string& name, uint32_t& value) = 0;
    virtual bool GetInt64(const std::u16string& name, int64_t& value) = 0;
    virtual bool GetInt64(const std::string& name, int64_t& value) = 0;
    virtual bool GetUInt64(const std::u16string& name, uint64_t& value) = 0;
    virtual bool GetUInt64(const std::string& name, uint64_t& value) = 0;
    // REG_DWORD of exactly 4 bytes.
    virtual bool GetFloat(const std::u16string& name, float& value) = 0;
    virtual bool GetFloat(const std::string& name, float& value) = 0;
    // REG_QWORD of exactly 8 bytes.
    virtual bool GetDouble(const std::u16string& name, double& value) = 0;
    virtual bool GetDouble(const std::string& name, double& value) = 0;
    // REG_DWORD of exactly 4 bytes; true when non-zero.
    virtual bool GetBool(const std::u16string& name, bool& value) = 0;
    virtual bool GetBool(const std::string& name, bool& value) = 0;
    // REG_SZ, as UTF-8 (through the UTF-16 form).
    virtual bool GetString(const std::u16string& name, std::string& value) = 0;
    virtual bool GetString(const std::string& name, std::string& value) = 0;
    // REG_SZ, up to its first NUL. The size is read first and then the value into a buffer of that
    // size; a value whose size changed between the two reads counts as missing.
    virtual bool GetString(const std::u16string& name, std::u16string& value) = 0;
    virtual bool GetString(const std::string& name, std::u16string& value) = 0;
    // REG_BINARY of non-zero size, with the same two-read check.
    virtual bool GetBinary(const std::u16string& name, std::vector<uint8_t>& value) = 0;
    virtual bool GetBinary(const std::string& name, std::vector<uint8_t>& value) = 0;

    // Removes the node's key and everything below it from the primary hive, after closing the
    // keys and emptying the child cache. Refused (false, nothing done) unless the node's registry
    // path lies below "SOFTWARE\Korvo\".
    virtual bool RemoveKey() = 0;
    virtual bool DeleteValue(const std::u16string& name) = 0;
    virtual bool DeleteValue(const std::string& name) = 0;
};

// The registry-backed node.
class KorvoSettings final : public IKorvoSettings {
public:
    // Opens `path` ('/' or '\' between components): the first component names a root node
    // ("SOFTWARE\Korvo\" + component), the rest is opened below it. `node` receives the deepest
    // node; true only when its key opens in `mode`.
    static bool Open(const std::u16string& path, int mode,
                     kvtl::RefCountedPtr<IKorvoSettings>& node);
    static bool Open(const std::string& path, int mode, kvtl::RefCountedPtr<IKorvoSettings>& node);

    // A node for the registry path `registryPath` ('\'-separated, below the hive) named `name`.
    // Starts with a count of 0 and no key open. Open() is the usual way in.
    KorvoSettings(std::u16string registryPath, std::u16string name, int mode);

    const std::u16string& RegistryPath() const { return path_; }
    int Mode() const { return mode_; }

    void Destroy() override;
    int32_t AddRef() override;
    int32_t Release() override;
    int32_t GetRefCount() const override;

    std::u16string GetName() const override;
    std::string GetNameA() const override;
    bool GetChildCount(uint32_t& count) override;
    bool GetChildNames(std::set<std::u16string>& names) override;
    bool GetChildNames(std::list<std::string>& names) override;
    bool GetChild(const std::u16string& path, kvtl::RefCountedPtr<IKorvoSettings>& child) override;
    bool GetChild(const std::string& path, kvtl::RefCountedPtr<IKorvoSettings>& child) override;
    bool GetValueCount(uint32_t& count) override;
    bool GetValueNames(std::set<std::u16string>& names) override;
    bool GetValueNames(std::list<std::string>& names) override;

    bool SetQWord(const std::u16string& name, uint64_t value) override;
    bool SetQWord(const std::string& name, uint64_t value) override;
    bool SetInt32(const std::u16string& name, int32_t value) override;
    bool SetInt32(const std::string& name, int32_t value) override;
    bool SetUInt32(const std::u16string& name, uint32_t value) override;
    bool SetUInt32(const std::string& name, uint32_t value) override;
    bool SetInt64(const std::u16string& name, int64_t value) override;
    bool SetInt64(const std::string& name, int64_t value) override;
    bool SetUInt64(const std::u16string& name, uint64_t value) override;
    bool SetUInt64(const std::string& name, uint64_t value) override;
    bool SetFloat(const std::u16string& name, float value) override;
    bool SetFloat(const std::string& name, float value) override;
    bool SetDouble(const std::u16string& name, double value) override;
    bool SetDouble(const std::string& name, double value) override;
    bool SetBool(const std::u16string& name, bool value) override;
    bool SetBool(const std::string& name, bool value) override;
    bool SetString(const std::u16string& name, const std::u16string& value) override;
    bool SetString(const std::u16string& name, const std::string& value) override;
    bool SetString(const std::string& name, const std::u16string& value) override;
    bool SetString(const std::string& name, const std::string& value) override;
    bool SetBinary(const std::u16string& name, const void* data, size_t length) override;
    bool SetBinary(const std::string& name, const void* data, size_t length) override;

    bool GetQWord(const std::u16string& name, uint64_t& value) override;
    bool GetQWord(const std::string& name, uint64_t& value) override;
    bool GetInt32(const std::u16string& name, int32_t& value) override;
    bool GetInt32(const std::string& name, int32_t& value) override;
    bool GetUInt32(const std::u16string& name, uint32_t& value) override;
    bool GetUInt32(const std::string& name, uint32_t& value) override;
    bool GetInt64(const std::u16string& name, int64_t& value) override;
    bool GetInt64(const std::string& name, int64_t& value) override;
    bool GetUInt64(const std::u16string& name, uint64_t& value) override;
    bool GetUInt64(const std::string& name, uint64_t& value) override;
    bool GetFloat(const std::u16string& name, float& value) override;
    bool GetFloat(const std::string& name, float& value) override;
    bool GetDouble(const std::u16string& name, double& value) override;
    bool GetDouble(const std::string& name, double& value) override;
    bool GetBool(const std::u16string& name, bool& value) override;
    bool GetBool(const std::string& name, bool& value) override;
    bool GetString(const std::u16string& name, std::string& value) override;
    bool GetString(const std::string& name, std::string& value) override;
    bool GetString(const std::u16string& name, std::u16string& value) override;
    bool GetString(const std::string& name, std::u16string& value) override;
    bool GetBinary(const std::u16string& name, std::vector<uint8_t>& value) override;
    bool GetBinary(const std::string& name, std::vector<uint8_t>& value) override;

    bool RemoveKey() override;
    bool DeleteValue(const std::u16string& name) override;
    bool DeleteValue(const std::string& name) override;

private:
    ~KorvoSettings() override;

    // Opens what the mode needs and is not open yet; true when the node counts as open.
    // Caller holds lock_.
    bool EnsureOpenLocked();
    KorvoOS::RegistryKey* PrimaryLocked();
    KorvoOS::RegistryKey* FallbackLocked();
    KorvoOS::RegistryHive PrimaryHive() const;
    bool SetRaw(const std::u16string& name, uint32_t type, const void* data, size_t length);
    // A fixed-size value of `type` (and, for GetQWord, the DWORD alternative) from the primary
    // key, else the fallback key.
    bool ReadFixed(const std::u16string& name, uint32_t typeA, uint32_t typeB, size_t sizeA,
                   size_t sizeB, uint8_t* out, size_t& size);
    // A variable-size value read with the size-then-data protocol.
    bool ReadSized(const std::u16string& name, uint32_t type, std::vector<uint8_t>& out);
    bool ListNames(bool children, std::set<std::u16string>& names);
    bool CountNames(bool children, uint32_t& count);
    template <typename T> bool GetQWordAs(const std::u16string& name, T& value);
    bool ListNarrowNames(bool children, std::list<std::string>& names);

    std::atomic<int32_t> refs_{0};
    std::u16string path_;          // registry path of this node's key, '\'-separated
    std::u16string name_;          // the node's own path component
    int mode_;                     // access mode, 1 to 9 (any other value never opens)
    std::mutex lock_;              // guards the keys and the child cache
    KorvoOS::RegistryKey user_;    // HKEY_CURRENT_USER key, closed until first needed
    KorvoOS::RegistryKey machine_; // HKEY_LOCAL_MACHINE key, closed until first needed
    std::map<std::u16string, kvtl::RefCountedPtr<KorvoSettings>> children_; // opened children
};

// Scopes of the free accessors: "Install" is machine-wide, "Settings" per user with machine-wide
// fallback. The caller's path is put below "Install/" or "Settings/".
enum class SettingsScope { Install, Settings };
enum class SettingsOperation { Set, Get, Delete };

// The access mode of an operation in a scope: Install 9/6/3, Settings 8/5/2 (set/get/delete;
// listing counts as get).
int SettingsMode(SettingsScope scope, SettingsOperation operation);

// Opens the scope's root, then `path` below it, in the operation's mode.
bool OpenSettings(SettingsScope scope, SettingsOperation operation, const std::string& path,
                  kvtl::RefCountedPtr<IKorvoSettings>& node);

// One setting read, written or deleted: open the path in the operation's mode, apply, release.
bool GetSetting(SettingsScope scope, const std::string& path, const std::string& name,
                std::string& value);
bool GetSetting(SettingsScope scope, const std::string& path, const std::string& name,
                uint64_t& value);
bool SetSetting(SettingsScope scope, const std::string& path, const std::string& name,
                const std::string& value);
bool SetSetting(SettingsScope scope, const std::string& path, const std::string& name,
                uint64_t value);
bool DeleteSetting(SettingsScope scope, const std::string& path, const std::string& name);

// Where the program that hosts the download service is registered.
inline constexpr char kServicePathKey[] = "DesktopService";
inline constexpr char kServicePathValue[] = "PYRServicePath";

// Reads the narrow string "PYRServicePath" at "DesktopService" in the Settings scope.
bool ReadServicePath(std::string& path);

} // namespace kvds
