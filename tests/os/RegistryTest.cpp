// The file-backed registry: value-file format, damaged files, key-path safety, access rights and
// tree removal.
#include "os/Registry.h"

#include "common/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace KorvoOS;
using korvo::test::TestRoot;
using korvo::test::WriteFile;

namespace {

// Filesystem directory of the current-user hive; tests build file paths under it to inspect what
// the registry wrote.
std::string UserRoot() {
    return RegistryHiveRoot(RegistryHive::CurrentUser);
}

// Stores the bytes as a REG_BINARY value and returns the registry status unchanged, so callers can
// compare it with kRegOk, kRegAccessDenied or kRegKeyTooLarge.
int32_t Set(const RegistryKey& key, std::u16string_view name, const std::string& bytes) {
    return RegistrySetValue(key, name, REG_BINARY, bytes.data(),
                            static_cast<uint32_t>(bytes.size()));
}

// Reads a value in two calls: a null buffer first asks only for the size, then a buffer of that
// size receives the data. Any status other than kRegOk, such as a missing value or an unreadable
// file, yields false.
bool Get(const RegistryKey& key, std::u16string_view name, std::string& bytes) {
    uint32_t size = 0;
    if (RegistryQueryValue(key, name, nullptr, nullptr, &size) != kRegOk) {
        return false;
    }
    // The spare byte keeps the buffer non-empty for a zero-length value; resize then trims to the
    // length the second query writes back.
    bytes.assign(size + 1, '\0');
    if (RegistryQueryValue(key, name, nullptr, bytes.data(), &size) != kRegOk) {
        return false;
    }
    bytes.resize(size);
    return true;
}

} // namespace

// Each hive is a directory named after the hive under TestRoot()/registry; for example,
// CurrentUser maps to HKEY_CURRENT_USER.
TEST(RegistryTest, HiveRootsFollowTheEnvironment) {
    EXPECT_EQ(TestRoot() + "/registry/HKEY_CURRENT_USER", UserRoot());
    EXPECT_EQ(TestRoot() + "/registry/HKEY_LOCAL_MACHINE",
              RegistryHiveRoot(RegistryHive::LocalMachine));
}

// The three values cover a string with embedded NULs, a non-ASCII name and an empty payload. After
// the round trip, every proper prefix, every single-bit change and one trailing extra byte must
// each be rejected.
TEST(RegistryTest, FormatRejectsEveryTruncationAndCorruption) {
    std::vector<RegistryValue> values = {
        {u"alpha", REG_SZ, std::string("a\0b\0\0\0", 6)},
        {u"\u00e9t\u00e9", REG_QWORD, std::string(8, '\x7f')},
        {u"empty", REG_BINARY, ""},
    };
    std::string bytes = SerializeRegistryValues(values);
    std::vector<RegistryValue> parsed;
    ASSERT_TRUE(ParseRegistryValues(bytes, parsed));
    ASSERT_EQ(3u, parsed.size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(values[i].name, parsed[i].name);
        EXPECT_EQ(values[i].type, parsed[i].type);
        EXPECT_EQ(values[i].data, parsed[i].data);
    }
    // parsed still holds three entries from the good parse, so each cut from 0 to size-1 must both
    // fail and clear it; a failed parse never hands back a partial or stale list.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_FALSE(ParseRegistryValues(bytes.substr(0, cut), parsed)) << "cut at " << cut;
        EXPECT_TRUE(parsed.empty());
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::string flipped = bytes;
        // XOR 0x20 flips one bit of each byte in turn, so a change in any length, type, name or
        // data byte must be detected.
        flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
        EXPECT_FALSE(ParseRegistryValues(flipped, parsed)) << "flip at " << i;
    }
    EXPECT_FALSE(ParseRegistryValues(bytes + "x", parsed));
    // A repeated name is a damaged file too.
    std::vector<RegistryValue> twice = {{u"a", REG_SZ, "x"}, {u"a", REG_SZ, "y"}};
    EXPECT_FALSE(ParseRegistryValues(SerializeRegistryValues(twice), parsed));
}

// The good file is overwritten with half of itself, with text that is not the format, and with
// nothing. Each time the key reads as having no values, yet a new Set still succeeds and reads
// back.
TEST(RegistryTest, DamagedValueFileReadsEmptyAndIsReplaced) {
    RegistryKey key;
    ASSERT_EQ(kRegOk, RegistryCreateKey(RegistryHive::CurrentUser, u"SOFTWARE\\Korvo\\T",
                                        RegistryAccess::All, key));
    ASSERT_EQ(kRegOk, Set(key, u"v", "one"));
    // All of a key's values live in one .values file inside the key's directory, whose path
    // mirrors the backslash-separated key path.
    std::string file = UserRoot() + "/SOFTWARE/Korvo/T/.values";
    std::string good = korvo::test::ReadFile(file);
    for (const std::string& damage :
         {good.substr(0, good.size() / 2), std::string("garbage"), std::string()}) {
        WriteFile(file, damage);
        std::string out;
        EXPECT_FALSE(Get(key, u"v", out));
        std::vector<std::u16string> names;
        EXPECT_EQ(kRegOk, RegistryEnumValues(key, names));
        EXPECT_TRUE(names.empty());
        ASSERT_EQ(kRegOk, Set(key, u"w", "two"));
        ASSERT_TRUE(Get(key, u"w", out));
        EXPECT_EQ("two", out);
    }
    // No temporary files are left behind.
    int entries = 0;
    // Only .values may remain, so any file a write stages its data in must be gone once the write
    // returns.
    for (const auto& e : std::filesystem::directory_iterator(UserRoot() + "/SOFTWARE/Korvo/T")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(1, entries);
}

// Both create and delete-tree must answer kRegInvalidParam for each of these: an empty path, empty
// components, a leading or trailing separator, . and .. components, a leading dot, a forward
// slash, an embedded NUL, and a 300-character name.
TEST(RegistryTest, KeyPathsNeverLeaveTheHive) {
    const std::u16string bad[] = {
        u"",
        u"a\\\\b",
        u"\\a",
        u"a\\",
        u"..\\x",
        u"a\\..\\..\\x",
        u".hidden",
        u"a/b",
        u"a\\.",
        std::u16string(u"a\0b", 3),
        std::u16string(300, u'n'),
    };
    for (const auto& path : bad) {
        RegistryKey key;
        EXPECT_EQ(kRegInvalidParam,
                  RegistryCreateKey(RegistryHive::CurrentUser, path, RegistryAccess::All, key));
        // A refused create leaves the handle closed, so nothing can be written through it.
        EXPECT_FALSE(key.IsOpen());
        EXPECT_EQ(kRegInvalidParam, RegistryDeleteTree(RegistryHive::CurrentUser, path));
    }
    // A symbolic link planted inside the hive is not followed.
    std::string outside = korvo::test::MakeTempDir("outside");
    // mkdir must succeed here, so the hive directory did not exist yet. That lets the link be
    // planted before the registry has made anything.
    ASSERT_EQ(0, mkdir(UserRoot().c_str(), 0700));
    ASSERT_EQ(0, symlink(outside.c_str(), (UserRoot() + "/link").c_str()));
    RegistryKey key;
    // Both creating below the link and deleting the link as a tree must fail. The outside
    // directory staying empty shows that neither went through the link.
    EXPECT_NE(kRegOk,
              RegistryCreateKey(RegistryHive::CurrentUser, u"link\\sub", RegistryAccess::All, key));
    EXPECT_NE(kRegOk, RegistryDeleteTree(RegistryHive::CurrentUser, u"link"));
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// A full-access writer and a read-only reader share one machine key. The test covers rights, the
// size query, sub-key listing, recursive deletion, and a handle that outlives its key.
TEST(RegistryTest, AccessQueryProtocolAndTreeRemoval) {
    RegistryKey writer;
    bool created = false;
    ASSERT_EQ(kRegOk, RegistryCreateKey(RegistryHive::LocalMachine, u"SOFTWARE\\Korvo\\A\\B",
                                        RegistryAccess::All, writer, &created));
    EXPECT_TRUE(created);
    ASSERT_EQ(kRegOk, Set(writer, u"v", "12345"));

    RegistryKey reader;
    ASSERT_EQ(kRegOk, RegistryOpenKey(RegistryHive::LocalMachine, u"SOFTWARE\\Korvo\\A\\B",
                                      RegistryAccess::Read, reader));
    EXPECT_EQ(kRegAccessDenied, Set(reader, u"v", "x"));
    EXPECT_EQ(kRegAccessDenied, RegistryDeleteValue(reader, u"v"));
    char small[2];
    uint32_t size = sizeof small;
    uint32_t type = 0;
    // The value "12345" needs 5 bytes but the buffer has 2. The query answers kRegMoreData and
    // still writes back the needed size and the type, so a caller can retry with a larger buffer.
    EXPECT_EQ(kRegMoreData, RegistryQueryValue(reader, u"v", &type, small, &size));
    EXPECT_EQ(5u, size);
    EXPECT_EQ(REG_BINARY, type);
    EXPECT_EQ(kRegFileNotFound, RegistryQueryValue(reader, u"nope", nullptr, nullptr, &size));
    // The same path is absent in the user hive; the two hives are separate trees.
    EXPECT_EQ(kRegFileNotFound, RegistryOpenKey(RegistryHive::CurrentUser, u"SOFTWARE\\Korvo\\A\\B",
                                                RegistryAccess::Read, reader));

    RegistryKey parent;
    ASSERT_EQ(kRegOk, RegistryOpenKey(RegistryHive::LocalMachine, u"SOFTWARE\\Korvo\\A",
                                      RegistryAccess::Read, parent));
    std::vector<std::u16string> names;
    ASSERT_EQ(kRegOk, RegistryEnumSubKeys(parent, names));
    EXPECT_EQ(std::vector<std::u16string>{u"B"}, names);

    // Deleting A also removes its child B and B's values, so a second delete finds nothing.
    EXPECT_EQ(kRegOk, RegistryDeleteTree(RegistryHive::LocalMachine, u"SOFTWARE\\Korvo\\A"));
    EXPECT_EQ(kRegFileNotFound,
              RegistryDeleteTree(RegistryHive::LocalMachine, u"SOFTWARE\\Korvo\\A"));
    // A key whose directory is gone refuses writes; nothing is recreated.
    EXPECT_NE(kRegOk, Set(writer, u"v", "x"));
    EXPECT_FALSE(std::filesystem::exists(RegistryHiveRoot(RegistryHive::LocalMachine) +
                                         "/SOFTWARE/Korvo/A"));
}

TEST(RegistryTest, MachineValuesAreReadableByEveryUser) {
    mode_t oldMask = umask(077); // a strict umask must not make machine-wide values private
    RegistryKey key;
    ASSERT_EQ(kRegOk, RegistryCreateKey(RegistryHive::LocalMachine, u"SOFTWARE\\Korvo\\Settings",
                                        RegistryAccess::All, key));
    ASSERT_EQ(kRegOk, Set(key, u"PYRServicePath", "/usr/bin/korvo-host"));
    RegistryKey user;
    ASSERT_EQ(kRegOk, RegistryCreateKey(RegistryHive::CurrentUser, u"SOFTWARE\\Korvo\\Settings",
                                        RegistryAccess::All, user));
    ASSERT_EQ(kRegOk, Set(user, u"private", "x"));
    umask(oldMask);

    std::string machine = RegistryHiveRoot(RegistryHive::LocalMachine);
    struct stat st;
    // Every level from the machine hive root down to the key must be 0755, so other users can
    // enter and list it despite the 077 umask used above.
    for (const std::string& dir : {machine, machine + "/SOFTWARE", machine + "/SOFTWARE/Korvo",
                                   machine + "/SOFTWARE/Korvo/Settings"}) {
        ASSERT_EQ(0, stat(dir.c_str(), &st)) << dir;
        EXPECT_EQ(0755u, st.st_mode & 0777) << dir;
    }
    // Machine values are 0644, readable by all and writable by the owner; the user value below is
    // 0600.
    ASSERT_EQ(0, stat((machine + "/SOFTWARE/Korvo/Settings/.values").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((UserRoot() + "/SOFTWARE/Korvo/Settings/.values").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << "per-user values stay private";

    // Another user reads the machine-wide value and cannot change it.
    ASSERT_EQ(0, chmod(TestRoot().c_str(), 0755));
    ASSERT_EQ(0, chmod((TestRoot() + "/registry").c_str(), 0755));
    // The child returns one code per failed step: 1 open, 2 read, 3 an overwrite that succeeded, 4
    // the user hive opened. -1 is treated as "not root" and skips the test.
    int rc = korvo::test::RunUnprivileged([] {
        RegistryKey view;
        if (RegistryOpenKey(RegistryHive::LocalMachine, u"SOFTWARE\\Korvo\\Settings",
                            RegistryAccess::All, view) != kRegOk) {
            return 1;
        }
        std::string value;
        if (!Get(view, u"PYRServicePath", value) || value != "/usr/bin/korvo-host") {
            return 2;
        }
        // Opening with All succeeds, so the refusal here comes from the file's permissions, not
        // from the handle's rights.
        if (Set(view, u"PYRServicePath", "/tmp/evil") == kRegOk) {
            return 3;
        }
        RegistryKey other;
        if (RegistryOpenKey(RegistryHive::CurrentUser, u"SOFTWARE\\Korvo\\Settings",
                            RegistryAccess::Read, other) == kRegOk) {
            return 4; // another user's hive stays closed
        }
        return 0;
    });
    ASSERT_EQ(0, chmod(TestRoot().c_str(), 0700));
    if (rc == -1) {
        GTEST_SKIP() << "not root: no other user to read as";
    }
    EXPECT_EQ(0, rc);
}

// Three values of kRegMaxValueBytes plus a small one fill the key. A fourth full-size value would
// push the key past its file cap, so it gets kRegKeyTooLarge and the four stored values stay
// intact.
TEST(RegistryTest, KeySizeIsCappedOnWriteAndNothingStoredIsLost) {
    RegistryKey key;
    ASSERT_EQ(kRegOk, RegistryCreateKey(RegistryHive::CurrentUser, u"SOFTWARE\\Korvo\\Big",
                                        RegistryAccess::All, key));
    const std::string big(kRegMaxValueBytes, 'b');
    ASSERT_EQ(kRegOk, Set(key, u"one", big));
    ASSERT_EQ(kRegOk, Set(key, u"two", big));
    ASSERT_EQ(kRegOk, Set(key, u"three", big));
    ASSERT_EQ(kRegOk, Set(key, u"small", "s"));
    // Each value is under its own cap, but the key would pass the file's.
    EXPECT_EQ(kRegKeyTooLarge, Set(key, u"four", big));
    std::vector<std::u16string> names;
    ASSERT_EQ(kRegOk, RegistryEnumValues(key, names));
    EXPECT_EQ(4u, names.size()) << "every stored value is still there";
    std::string value;
    ASSERT_TRUE(Get(key, u"three", value));
    EXPECT_EQ(big.size(), value.size());
    ASSERT_TRUE(Get(key, u"small", value));
    EXPECT_EQ("s", value);
    // Replacing a value by a smaller one, and deleting, still work at the cap.
    EXPECT_EQ(kRegOk, Set(key, u"one", "1"));
    EXPECT_EQ(kRegOk, Set(key, u"four", big));
    EXPECT_EQ(kRegOk, RegistryDeleteValue(key, u"two"));
    ASSERT_EQ(kRegOk, RegistryEnumValues(key, names));
    EXPECT_EQ(4u, names.size());
}
