/*
 * Stores a registry-style tree of keys and typed values on the file system. Each key is a
 * directory below a hive root, and all of a key's values live in one ".values" file with a
 * checksummed binary layout. Keys are opened by walking their components with openat without
 * following links, and a RegistryKey keeps the final directory descriptor, through which every
 * value operation works. Reads parse the whole file each time. Writes reload, change and rewrite
 * it under an exclusive flock on the key directory, replacing the file by rename. A process-wide
 * hook is told of each size query.
 */
#include "os/Registry.h"

#include "os/TextConvert.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KorvoOS {

// Gives the free functions below access to RegistryKey's descriptor.
class RegistryAccessor {
public:
    // Returns the key's descriptor, which is -1 when the key is closed.
    static int Fd(const RegistryKey& key) { return key.fd_; }
    // Closes whatever the key held before, then takes ownership of fd, which the key's Close later
    // releases.
    static void Set(RegistryKey& key, int fd, RegistryHive hive, std::u16string path,
                    RegistryAccess access) {
        key.Close();
        key.fd_ = fd;
        key.hive_ = hive;
        key.path_ = std::move(path);
        key.access_ = access;
    }
};

namespace {

// The name starts with '.', which SplitKeyPath refuses in key names, so the values file can never
// collide with a subkey.
constexpr char kValuesFile[] = ".values";
constexpr char kMagic[4] = {'K', 'V', 'R', 'G'};
constexpr uint32_t kVersion = 1;

// Guards g_hook. The hook is copied under this lock and called outside it.
std::mutex g_hookLock;
RegistryQueryHook g_hook;

// 32-bit FNV-1a with its standard offset basis and prime, used as the checksum of the values file.
uint32_t Fnv1a(std::string_view bytes) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

// Little-endian: 0x01020304 is stored as the bytes 04 03 02 01.
void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

bool GetU32(std::string_view bytes, size_t& pos, uint32_t& v) {
    // Requires pos <= bytes.size(), so the subtraction cannot wrap. On failure pos is left
    // unchanged.
    if (bytes.size() - pos < 4) {
        return false;
    }
    v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
    }
    pos += 4;
    return true;
}

// Splits a '\'-separated key path into validated native components. Empty paths are refused.
bool SplitKeyPath(std::u16string_view path, std::vector<std::string>& parts) {
    parts.clear();
    if (path.empty()) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        size_t end = path.find(u'\\', start);
        std::u16string_view wide = path.substr(
            start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        std::string part;
        // Refuses an empty component (from two adjacent backslashes or a trailing one) and an
        // overlong one. It also refuses one starting with '.', which covers ".", ".." and the
        // values file, and one holding '/' or NUL, which would reach beyond a single directory
        // level.
        if (wide.empty() || !kvpm::Utf16ToUtf8(wide, part) || part.size() > kRegMaxComponentBytes ||
            part[0] == '.' || part.find('/') != std::string::npos ||
            part.find('\0') != std::string::npos) {
            return false;
        }
        parts.push_back(std::move(part));
        if (end == std::u16string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

// Creates every missing directory of an absolute path (used for the hive root only).
bool MakeDirectories(const std::string& path, mode_t mode) {
    // Relative paths are refused. pos starts at 1 to skip the leading '/'.
    if (path.empty() || path[0] != '/') {
        return false;
    }
    size_t pos = 1;
    for (;;) {
        size_t next = path.find('/', pos);
        // When next is npos, the prefix is the whole path.
        std::string prefix = path.substr(0, next);
        if (!prefix.empty()) {
            if (mkdir(prefix.c_str(), mode) == 0) {
                chmod(prefix.c_str(), mode); // not left to the umask
            } else if (errno != EEXIST) {
                return false;
            }
        }
        if (next == std::string::npos) {
            break;
        }
        pos = next + 1;
    }
    struct stat st;
    // Succeeds only when the full path is now a directory, not a file of that name.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t HiveMode(RegistryHive hive) {
    // A user's hive is private to its owner. The machine hive is readable by all.
    return hive == RegistryHive::CurrentUser ? 0700 : 0755;
}

// Opens the key directory `path`, creating missing levels when `create`. Returns the descriptor or
// -1 with `result` set.
int WalkKey(RegistryHive hive, std::u16string_view path, bool create, bool* created,
            int32_t& result) {
    std::vector<std::string> parts;
    if (!SplitKeyPath(path, parts)) {
        result = kRegInvalidParam;
        return -1;
    }
    std::string root = RegistryHiveRoot(hive);
    if (root.empty()) {
        result = kRegFileNotFound;
        return -1;
    }
    // Only the creating walk builds the hive root. Opening a key never creates it.
    if (create && !MakeDirectories(root, HiveMode(hive))) {
        result = kRegIoError;
        return -1;
    }
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        result = errno == ENOENT ? kRegFileNotFound : kRegIoError;
        return -1;
    }
    bool madeLast = false;
    for (const auto& part : parts) {
        madeLast = false;
        if (create) {
            // EEXIST means the level is already there, and the walk continues into it.
            if (mkdirat(fd, part.c_str(), HiveMode(hive)) == 0) {
                fchmodat(fd, part.c_str(), HiveMode(hive), 0); // not left to the umask
                madeLast = true;
            } else if (errno != EEXIST) {
                close(fd);
                result = kRegIoError;
                return -1;
            }
        }
        // O_NOFOLLOW makes a symbolic link component fail with ELOOP, which is reported as not
        // found.
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved before close, which may change it.
        int err = errno;
        close(fd);
        if (next < 0) {
            result =
                (err == ENOENT || err == ENOTDIR || err == ELOOP) ? kRegFileNotFound : kRegIoError;
            return -1;
        }
        fd = next;
    }
    // Reports only whether the last component was made. For "A\B" with A present and B new it is
    // true; with both present it is false.
    if (created != nullptr) {
        *created = madeLast;
    }
    result = kRegOk;
    return fd;
}

// Reads and parses the values of the key; a missing, oversized or damaged file gives no values.
void LoadValues(int keyFd, std::vector<RegistryValue>& values) {
    values.clear();
    // A missing values file means a key without values.
    int fd = openat(keyFd, kValuesFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat st;
    // Anything other than a regular file within the cap counts as no values, and is not read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kRegMaxFileBytes) {
        close(fd);
        return;
    }
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An early end of file (the file shrank) keeps what was read. The checksum check in
        // ParseRegistryValues then rejects the truncated file.
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    bytes.resize(done);
    // A damaged file yields an empty list rather than part of one.
    if (!ParseRegistryValues(bytes, values)) {
        values.clear();
    }
}

// Values of the machine hive are readable by every user and writable by the owner only.
mode_t ValuesMode(RegistryHive hive) {
    return hive == RegistryHive::CurrentUser ? 0600 : 0644;
}

// Writes `values` as the key's new ".values" file: temporary file, fsync, rename. A set of values
// that would pass the file cap is refused before anything is written, so what was stored stays.
int32_t StoreValues(int keyFd, RegistryHive hive, const std::vector<RegistryValue>& values) {
    std::string bytes = SerializeRegistryValues(values);
    // Checked before any file is created, so a refused write leaves the stored file untouched.
    if (bytes.size() > kRegMaxFileBytes) {
        return kRegKeyTooLarge;
    }
    // The counter is shared by all threads. With the process id it makes names like
    // ".values.<pid>.<n>", which start with '.', so ListSubKeys skips them.
    static std::atomic<uint32_t> counter{0};
    std::string tempName;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tempName = std::string(kValuesFile) + "." + std::to_string(getpid()) + "." +
                   std::to_string(counter.fetch_add(1));
        fd = openat(keyFd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    ValuesMode(hive));
        // Only a name clash is retried, up to 100 times. Any other open error ends the attempt at
        // once.
        if (fd < 0 && errno != EEXIST) {
            return kRegIoError;
        }
    }
    if (fd < 0) {
        return kRegIoError;
    }
    // Not left to the umask: machine-wide values must stay readable by everyone.
    fchmod(fd, ValuesMode(hive));
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data reaches the disk before the rename makes it visible, so a crash leaves either the
    // old file or the new one.
    if (ok && fsync(fd) != 0) {
        ok = false;
    }
    if (close(fd) != 0) {
        ok = false;
    }
    // rename replaces .values in one step, so readers see either the old or the new content. On
    // any failure the temporary file is removed.
    if (!ok || renameat(keyFd, tempName.c_str(), keyFd, kValuesFile) != 0) {
        unlinkat(keyFd, tempName.c_str(), 0);
        return kRegIoError;
    }
    return kRegOk;
}

// Read-modify-write of a key's values under the key directory's exclusive lock.
template <class Change> int32_t UpdateValues(const RegistryKey& key, Change change) {
    int keyFd = RegistryAccessor::Fd(key);
    if (keyFd < 0) {
        return kRegInvalidHandle;
    }
    // Writes need RegistryAccess::All. A key opened with less can only read.
    if (key.Access() != RegistryAccess::All) {
        return kRegAccessDenied;
    }
    // A descriptor of its own: flock excludes open file descriptions, so this also keeps threads
    // that share `key` apart.
    int lockFd = openat(keyFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockFd < 0) {
        return kRegIoError;
    }
    // Waits for the lock, retrying only when a signal interrupts.
    while (flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(lockFd);
            return kRegIoError;
        }
    }
    std::vector<RegistryValue> values;
    LoadValues(keyFd, values);
    // The change returns its own code, and only kRegOk leads to a rewrite. A delete that finds
    // nothing therefore leaves the file as it was.
    int32_t result = change(values);
    if (result == kRegOk) {
        result = StoreValues(keyFd, key.Hive(), values);
    }
    close(lockFd); // drops the lock
    return result;
}

int32_t ListSubKeys(const RegistryKey& key, std::vector<std::u16string>& names) {
    names.clear();
    int keyFd = RegistryAccessor::Fd(key);
    if (keyFd < 0) {
        return kRegInvalidHandle;
    }
    // fdopendir takes over the descriptor and closedir closes it. A new descriptor is opened here
    // so the key keeps its own.
    int fd = openat(keyFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return kRegIoError;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return kRegIoError;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue; // ".", "..", the values file and its temporaries
        }
        struct stat st;
        // Links and non-directories are skipped, even when their names pass the dot test.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
            continue;
        }
        std::u16string wide;
        // Names that are not valid UTF-8 are left out.
        if (kvpm::Utf8ToUtf16(entry->d_name, wide)) {
            names.push_back(std::move(wide));
        }
    }
    closedir(dir);
    return kRegOk;
}

// Removes everything inside the directory `fd` (which it closes), without following links.
bool RemoveContents(int fd) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    bool ok = true;
    // Names are collected first, so deleting entries does not disturb the ongoing readdir.
    std::vector<std::string> entries;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            entries.emplace_back(entry->d_name);
        }
    }
    for (const auto& name : entries) {
        struct stat st;
        // An entry that vanished in the meantime is skipped and does not count as a failure.
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int child =
                openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The recursive call closes child. The directory is removed once it is empty.
            if (child < 0 || !RemoveContents(child) ||
                unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) {
                ok = false;
            }
        } else if (unlinkat(dirfd(dir), name.c_str(), 0) != 0) {
            ok = false;
        }
    }
    // Closes fd along with the stream.
    closedir(dir);
    return ok;
}

} // namespace

RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : fd_(other.fd_), hive_(other.hive_), path_(std::move(other.path_)), access_(other.access_) {
    // The moved-from key no longer owns the descriptor, so its destructor closes nothing.
    other.fd_ = -1;
}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
    // Without this check, a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        hive_ = other.hive_;
        path_ = std::move(other.path_);
        access_ = other.access_;
        other.fd_ = -1;
    }
    return *this;
}

RegistryKey::~RegistryKey() {
    Close();
}

void RegistryKey::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

std::string RegistryHiveRoot(RegistryHive hive) {
    // An absolute KORVO_REGISTRY_ROOT holds both hives; for example, "/tmp/r" gives
    // "/tmp/r/HKEY_CURRENT_USER". A relative value is ignored.
    const char* base = getenv("KORVO_REGISTRY_ROOT");
    if (base != nullptr && base[0] == '/') {
        return std::string(base) +
               (hive == RegistryHive::CurrentUser ? "/HKEY_CURRENT_USER" : "/HKEY_LOCAL_MACHINE");
    }
    if (hive == RegistryHive::LocalMachine) {
        return "/etc/korvo/registry";
    }
    // For the user hive, XDG_CONFIG_HOME is tried before HOME, and each is used only when
    // absolute.
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
        return std::string(config) + "/korvo/registry";
    }
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.config/korvo/registry";
    }
    // With no root, WalkKey reports kRegFileNotFound.
    return {};
}

int32_t RegistryOpenKey(RegistryHive hive, std::u16string_view path, RegistryAccess access,
                        RegistryKey& key) {
    // The key is closed first, so on failure it is left closed rather than still holding the
    // previous key.
    key.Close();
    int32_t result = kRegOk;
    int fd = WalkKey(hive, path, false, nullptr, result);
    if (fd < 0) {
        return result;
    }
    // access is only recorded here. It is checked when values are written.
    RegistryAccessor::Set(key, fd, hive, std::u16string(path), access);
    return kRegOk;
}

int32_t RegistryCreateKey(RegistryHive hive, std::u16string_view path, RegistryAccess access,
                          RegistryKey& key, bool* created) {
    key.Close();
    int32_t result = kRegOk;
    int fd = WalkKey(hive, path, true, created, result);
    if (fd < 0) {
        return result;
    }
    RegistryAccessor::Set(key, fd, hive, std::u16string(path), access);
    return kRegOk;
}

int32_t RegistryQueryValue(const RegistryKey& key, std::u16string_view name, uint32_t* type,
                           void* data, uint32_t* size) {
    int keyFd = RegistryAccessor::Fd(key);
    if (keyFd < 0) {
        return kRegInvalidHandle;
    }
    // size is required both for the size query and for the copy.
    if (size == nullptr) {
        return kRegInvalidParam;
    }
    std::vector<RegistryValue> values;
    LoadValues(keyFd, values);
    const RegistryValue* found = nullptr;
    // Linear search. ParseRegistryValues refuses duplicate names, so the first match is the only
    // one.
    for (const auto& value : values) {
        if (value.name == name) {
            found = &value;
            break;
        }
    }
    if (found == nullptr) {
        return kRegFileNotFound;
    }
    if (type != nullptr) {
        *type = found->type;
    }
    uint32_t actual = static_cast<uint32_t>(found->data.size());
    // A null data pointer asks for the size only, and only that case calls the hook.
    if (data == nullptr) {
        *size = actual;
        RegistryQueryHook hook;
        {
            std::lock_guard<std::mutex> guard(g_hookLock);
            // The hook is copied under the lock and called outside it, so a hook that calls
            // SetRegistryQueryHook does not deadlock on g_hookLock.
            hook = g_hook;
        }
        if (hook) {
            hook(key, name);
        }
        return kRegOk;
    }
    // A buffer that is too small gets kRegMoreData, with the needed size in *size and nothing
    // copied.
    if (*size < actual) {
        *size = actual;
        return kRegMoreData;
    }
    std::memcpy(data, found->data.data(), actual);
    *size = actual;
    return kRegOk;
}

int32_t RegistrySetValue(const RegistryKey& key, std::u16string_view name, uint32_t type,
                         const void* data, uint32_t size) {
    std::string utf8;
    // Validation happens before the lock is taken. data may be null only when size is 0.
    if (name.empty() || !kvpm::Utf16ToUtf8(name, utf8) || utf8.size() > kRegMaxNameBytes ||
        size > kRegMaxValueBytes || (size != 0 && data == nullptr)) {
        return kRegInvalidParam;
    }
    std::string bytes(static_cast<const char*>(data), size);
    return UpdateValues(key, [&](std::vector<RegistryValue>& values) {
        // An existing name is overwritten in place, keeping the value order. A new name is
        // appended at the end.
        for (auto& value : values) {
            if (value.name == name) {
                value.type = type;
                value.data = bytes;
                return kRegOk;
            }
        }
        values.push_back(RegistryValue{std::u16string(name), type, bytes});
        return kRegOk;
    });
}

int32_t RegistryDeleteValue(const RegistryKey& key, std::u16string_view name) {
    return UpdateValues(key, [&](std::vector<RegistryValue>& values) {
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (it->name == name) {
                values.erase(it);
                return kRegOk;
            }
        }
        // When the name is not found, UpdateValues skips the rewrite.
        return kRegFileNotFound;
    });
}

int32_t RegistryEnumSubKeys(const RegistryKey& key, std::vector<std::u16string>& names) {
    return ListSubKeys(key, names);
}

int32_t RegistryEnumValues(const RegistryKey& key, std::vector<std::u16string>& names) {
    names.clear();
    int keyFd = RegistryAccessor::Fd(key);
    if (keyFd < 0) {
        return kRegInvalidHandle;
    }
    std::vector<RegistryValue> values;
    LoadValues(keyFd, values);
    // Names come out in file order, which is insertion order because RegistrySetValue appends new
    // values.
    for (auto& value : values) {
        names.push_back(std::move(value.name));
    }
    return kRegOk;
}

int32_t RegistryDeleteTree(RegistryHive hive, std::u16string_view path) {
    size_t cut = path.rfind(u'\\');
    std::u16string_view leafWide = cut == std::u16string_view::npos ? path : path.substr(cut + 1);
    std::vector<std::string> leafParts;
    // The whole path is validated first. The second split replaces leafParts with the leaf alone,
    // so leafParts[0] is the last component.
    if (!SplitKeyPath(path, leafParts) || !SplitKeyPath(leafWide, leafParts)) {
        return kRegInvalidParam;
    }
    const std::string leaf = leafParts[0];
    int parent = -1;
    int32_t result = kRegOk;
    // A top-level key's parent is the hive root itself. result is preset because open does not set
    // it.
    if (cut == std::u16string_view::npos) {
        std::string root = RegistryHiveRoot(hive);
        parent = root.empty() ? -1 : open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        result = kRegFileNotFound;
    } else {
        // For "A\B\C", the walked parent is "A\B" and the leaf is "C".
        parent = WalkKey(hive, path.substr(0, cut), false, nullptr, result);
    }
    if (parent < 0) {
        return result;
    }
    int fd = openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        close(parent);
        return kRegFileNotFound;
    }
    // The contents go first because unlinkat with AT_REMOVEDIR removes only empty directories.
    // RemoveContents closes fd.
    bool ok = RemoveContents(fd) && unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0;
    close(parent);
    return ok ? kRegOk : kRegIoError;
}

void SetRegistryQueryHook(RegistryQueryHook hook) {
    std::lock_guard<std::mutex> guard(g_hookLock);
    // Replaces any earlier hook. A hook that converts to false turns the call off.
    g_hook = std::move(hook);
}

bool ParseRegistryValues(std::string_view bytes, std::vector<RegistryValue>& values) {
    values.clear();
    // Layout: magic, version and count; then, per value, its type, name length, data length, name
    // and data; then the checksum of every earlier byte. All numbers are little-endian, and 16
    // bytes is the empty list.
    if (bytes.size() < 16 || bytes.size() > kRegMaxFileBytes ||
        std::memcmp(bytes.data(), kMagic, 4) != 0) {
        return false;
    }
    size_t pos = bytes.size() - 4;
    uint32_t stored = 0;
    // The checksum is checked before any field is trusted.
    if (!GetU32(bytes, pos, stored) || stored != Fnv1a(bytes.substr(0, bytes.size() - 4))) {
        return false;
    }
    std::string_view body = bytes.substr(0, bytes.size() - 4);
    pos = 4;
    uint32_t version = 0;
    uint32_t count = 0;
    if (!GetU32(body, pos, version) || version != kVersion || !GetU32(body, pos, count)) {
        return false;
    }
    // A duplicate name makes the whole file invalid.
    std::set<std::u16string> seen;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t type = 0;
        uint32_t nameBytes = 0;
        uint32_t dataBytes = 0;
        // The name and data lengths are added in size_t, so two large lengths cannot wrap. GetU32
        // has kept pos within body, so the subtraction cannot wrap either.
        if (!GetU32(body, pos, type) || !GetU32(body, pos, nameBytes) ||
            !GetU32(body, pos, dataBytes) || nameBytes == 0 || nameBytes > kRegMaxNameBytes ||
            dataBytes > kRegMaxValueBytes ||
            body.size() - pos < static_cast<size_t>(nameBytes) + dataBytes) {
            values.clear();
            return false;
        }
        RegistryValue value;
        value.type = type;
        if (!kvpm::Utf8ToUtf16(body.substr(pos, nameBytes), value.name) ||
            !seen.insert(value.name).second) {
            values.clear();
            return false;
        }
        pos += nameBytes;
        value.data.assign(body.substr(pos, dataBytes));
        pos += dataBytes;
        values.push_back(std::move(value));
    }
    // Bytes left over after the last value mark the file as damaged.
    if (pos != body.size()) {
        values.clear();
        return false;
    }
    return true;
}

std::string SerializeRegistryValues(const std::vector<RegistryValue>& values) {
    // One value named "ab" with 3 data bytes gives 12 + 12 + 2 + 3 + 4 = 33 bytes.
    std::string out(kMagic, 4);
    PutU32(out, kVersion);
    PutU32(out, static_cast<uint32_t>(values.size()));
    for (const auto& value : values) {
        std::string name;
        // Name lengths are written in UTF-8 bytes, which is what ParseRegistryValues reads back.
        kvpm::Utf16ToUtf8(value.name, name);
        PutU32(out, value.type);
        PutU32(out, static_cast<uint32_t>(name.size()));
        PutU32(out, static_cast<uint32_t>(value.data.size()));
        out += name;
        out += value.data;
    }
    // The checksum covers everything written so far, matching the check in ParseRegistryValues.
    PutU32(out, Fnv1a(out));
    return out;
}

} // namespace KorvoOS
