// The settings store: scopes and their hives, fallback reads, nested nodes, guarded removal,
// typed round trips, the two-read string check and concurrent writers in two processes.
#include "common/TestSupport.h"
#include "os/KorvoSettings.h"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>

using namespace kvds;
using KorvoOS::RegistryHive;
using kvtl::RefCountedPtr;

namespace {

// Writes a string straight into one hive at "SOFTWARE\Korvo\<path>".
void PutString(RegistryHive hive, const std::string& path, const std::string& name,
               const std::string& value) {
    // 7 is the open mode this helper uses for the user hive and 9 for the machine hive. The
    // directory checks in the tests below show which hive each one writes.
    int mode = hive == RegistryHive::CurrentUser ? 7 : 9;
    RefCountedPtr<IKorvoSettings> node;
    // An ASSERT that fails inside this void helper returns only from the helper; the calling test
    // carries on.
    ASSERT_TRUE(KorvoSettings::Open(path, mode, node));
    ASSERT_TRUE(node->SetString(name, value));
}

// Maps a slash-separated path below the store root to its directory in the given hive; an empty
// relative path gives the store root itself.
std::string KeyDir(RegistryHive hive, const std::string& relative) {
    return KorvoOS::RegistryHiveRoot(hive) + "/SOFTWARE/Korvo/" + relative;
}

} // namespace

// The same names are seeded in both hives for two scopes, so each read shows which hive won.
// Settings prefers the user value and falls back to the machine. Install reads only the machine
// hive, so a user-only value there is not found and the output is left unchanged.
TEST(SettingsTest, ScopesReadTheRightHive) {
    PutString(RegistryHive::LocalMachine, "Settings/App", "both", "machine");
    PutString(RegistryHive::CurrentUser, "Settings/App", "both", "user");
    PutString(RegistryHive::LocalMachine, "Settings/App", "machineOnly", "m");
    PutString(RegistryHive::CurrentUser, "Install/App", "userOnly", "u");
    PutString(RegistryHive::LocalMachine, "Install/App", "both", "machine");
    PutString(RegistryHive::CurrentUser, "Install/App", "both", "user");

    std::string value;
    EXPECT_TRUE(GetSetting(SettingsScope::Settings, "App", "both", value));
    EXPECT_EQ("user", value);
    EXPECT_TRUE(GetSetting(SettingsScope::Settings, "App", "machineOnly", value));
    EXPECT_EQ("m", value);
    EXPECT_TRUE(GetSetting(SettingsScope::Install, "App", "both", value));
    EXPECT_EQ("machine", value);
    value = "untouched";
    EXPECT_FALSE(GetSetting(SettingsScope::Install, "App", "userOnly", value));
    EXPECT_EQ("untouched", value);

    // Listing merges both hives in the Settings scope, and sees only the machine in Install.
    RefCountedPtr<IKorvoSettings> node;
    // Settings lists the union of both hives with the shared name once. GetValueCount counts that
    // merged list, 2, not the 3 values stored.
    ASSERT_TRUE(OpenSettings(SettingsScope::Settings, SettingsOperation::Get, "App", node));
    std::list<std::string> names;
    ASSERT_TRUE(node->GetValueNames(names));
    EXPECT_EQ((std::list<std::string>{"both", "machineOnly"}), names);
    uint32_t count = 0;
    ASSERT_TRUE(node->GetValueCount(count));
    EXPECT_EQ(2u, count);
    ASSERT_TRUE(OpenSettings(SettingsScope::Install, SettingsOperation::Get, "App", node));
    ASSERT_TRUE(node->GetValueNames(names));
    EXPECT_EQ((std::list<std::string>{"both"}), names);

    // Set writes the user hive in Settings, the machine hive in Install.
    ASSERT_TRUE(SetSetting(SettingsScope::Settings, "App", "machineOnly", "mine"));
    EXPECT_TRUE(GetSetting(SettingsScope::Settings, "App", "machineOnly", value));
    EXPECT_EQ("mine", value);
    EXPECT_TRUE(std::filesystem::exists(KeyDir(RegistryHive::CurrentUser, "Settings/App/.values")));
    // uint64_t{5} selects the 64-bit overload. In Install the key is created only in the machine
    // hive.
    ASSERT_TRUE(SetSetting(SettingsScope::Install, "Tool", "n", uint64_t{5}));
    EXPECT_TRUE(std::filesystem::exists(KeyDir(RegistryHive::LocalMachine, "Install/Tool")));
    EXPECT_FALSE(std::filesystem::exists(KeyDir(RegistryHive::CurrentUser, "Install/Tool")));
    // Delete in the Settings scope removes only the user's value; the machine's shows again.
    ASSERT_TRUE(DeleteSetting(SettingsScope::Settings, "App", "machineOnly"));
    EXPECT_TRUE(GetSetting(SettingsScope::Settings, "App", "machineOnly", value));
    EXPECT_EQ("m", value);
    // Nothing at all under a missing path.
    EXPECT_FALSE(GetSetting(SettingsScope::Settings, "Nowhere", "x", value));
}

// The value is PYRServicePath under Settings/DesktopService. It is missing while neither hive has
// it, comes from the machine alone, and then a user value overrides it.
TEST(SettingsTest, ServicePathAccessor) {
    std::string path;
    EXPECT_FALSE(ReadServicePath(path));
    PutString(RegistryHive::LocalMachine, "Settings/DesktopService", "PYRServicePath",
              "/opt/korvo/host");
    ASSERT_TRUE(ReadServicePath(path));
    EXPECT_EQ("/opt/korvo/host", path);
    PutString(RegistryHive::CurrentUser, "Settings/DesktopService", "PYRServicePath",
              "/home/me/host");
    ASSERT_TRUE(ReadServicePath(path));
    EXPECT_EQ("/home/me/host", path);
}

TEST(SettingsTest, MixedSeparatorsOpenNestedNodes) {
    RefCountedPtr<IKorvoSettings> node;
    ASSERT_TRUE(KorvoSettings::Open(std::string("One/Two\\Three"), 7, node));
    auto* deepest = static_cast<KorvoSettings*>(node.Get());
    EXPECT_EQ(u"SOFTWARE\\Korvo\\One\\Two\\Three", deepest->RegistryPath());
    EXPECT_EQ("Three", node->GetNameA());
    EXPECT_TRUE(std::filesystem::is_directory(KeyDir(RegistryHive::CurrentUser, "One/Two/Three")));

    RefCountedPtr<IKorvoSettings> root;
    ASSERT_TRUE(KorvoSettings::Open(std::string("One"), 7, root));
    RefCountedPtr<IKorvoSettings> two;
    ASSERT_TRUE(root->GetChild(std::string("Two"), two));
    EXPECT_EQ(u"SOFTWARE\\Korvo\\One\\Two", static_cast<KorvoSettings*>(two.Get())->RegistryPath());
    // A narrow and a UTF-16 name reach the same cached child, so the second lookup returns the
    // very same object.
    RefCountedPtr<IKorvoSettings> again;
    ASSERT_TRUE(root->GetChild(std::u16string(u"Two"), again));
    EXPECT_EQ(two.Get(), again.Get()); // from the child cache
    EXPECT_EQ(3, two->GetRefCount());  // two holders here, one in the parent's cache
    std::set<std::u16string> children;
    ASSERT_TRUE(two->GetChildNames(children));
    EXPECT_EQ(std::set<std::u16string>{u"Three"}, children);

    // Empty components and a missing key in a read mode fail.
    EXPECT_FALSE(KorvoSettings::Open(std::string("One//Two"), 7, node));
    EXPECT_FALSE(KorvoSettings::Open(std::string(""), 7, node));
    EXPECT_FALSE(KorvoSettings::Open(std::string("Absent/Key"), 5, node));
    ASSERT_TRUE(node); // the deepest node comes back even so
    EXPECT_FALSE(node->SetString("a", "b"));
    EXPECT_FALSE(KorvoSettings::Open(std::string("One"), 0, node));
    EXPECT_FALSE(KorvoSettings::Open(std::string("One"), 10, node));
}

TEST(SettingsTest, RemovalIsGuarded) {
    // Building a KorvoSettings directly on a path outside SOFTWARE\Korvo gives a node whose writes
    // work but whose RemoveKey is refused, so its value survives.
    RefCountedPtr<IKorvoSettings> outside(new KorvoSettings(u"SOFTWARE\\Other\\App", u"App", 7));
    ASSERT_TRUE(outside->SetString("keep", "me"));
    EXPECT_FALSE(outside->RemoveKey());
    std::string value;
    EXPECT_TRUE(outside->GetString("keep", value));
    EXPECT_EQ("me", value);

    // The store's own root "SOFTWARE\Korvo\" itself is never removed either.
    RefCountedPtr<IKorvoSettings> top(new KorvoSettings(u"SOFTWARE\\Korvo\\", u"", 7));
    EXPECT_FALSE(top->RemoveKey());

    RefCountedPtr<IKorvoSettings> node;
    // Removing a parent takes its child and the child's values with it, while the store root
    // directory remains.
    ASSERT_TRUE(KorvoSettings::Open(std::string("Gone/Child"), 7, node));
    ASSERT_TRUE(node->SetBool("b", true));
    RefCountedPtr<IKorvoSettings> gone;
    ASSERT_TRUE(KorvoSettings::Open(std::string("Gone"), 7, gone));
    EXPECT_TRUE(gone->RemoveKey());
    EXPECT_FALSE(std::filesystem::exists(KeyDir(RegistryHive::CurrentUser, "Gone")));
    EXPECT_TRUE(std::filesystem::exists(KeyDir(RegistryHive::CurrentUser, "")));
}

// Each typed setter is written once, mixing narrow and UTF-16 names and values, and read back. The
// test then checks widening between sizes and refusals across types.
TEST(SettingsTest, TypedValuesRoundTrip) {
    RefCountedPtr<IKorvoSettings> n;
    ASSERT_TRUE(KorvoSettings::Open(std::string("Types"), 7, n));
    ASSERT_TRUE(n->SetQWord("q", 0x1122334455667788ull));
    ASSERT_TRUE(n->SetInt32(u"i32", -5));
    ASSERT_TRUE(n->SetUInt32("u32", 0xFFFFFFF0u));
    ASSERT_TRUE(n->SetInt64("i64", std::numeric_limits<int64_t>::min()));
    ASSERT_TRUE(n->SetUInt64(u"u64", ~uint64_t{0}));
    ASSERT_TRUE(n->SetFloat("f", 1.5f));
    ASSERT_TRUE(n->SetDouble("d", -2.25e300));
    ASSERT_TRUE(n->SetBool("yes", true));
    ASSERT_TRUE(n->SetBool("no", false));
    ASSERT_TRUE(n->SetString(u"ww", u"wide \u00e9"));
    ASSERT_TRUE(n->SetString(u"wn", std::string("narrow \xC3\xA9")));
    ASSERT_TRUE(n->SetString("nw", u"x"));
    ASSERT_TRUE(n->SetString("nn", std::string("")));
    const uint8_t blob[] = {0, 1, 2, 255};
    ASSERT_TRUE(n->SetBinary("bin", blob, sizeof blob));
    // Refused: a null buffer with a non-zero length, an empty name, and a string that is not valid
    // UTF-8.
    EXPECT_FALSE(n->SetBinary("bad", nullptr, 3));
    EXPECT_FALSE(n->SetString("", "empty name"));
    EXPECT_FALSE(n->SetString("bad utf8", std::string("\xC3")));

    uint64_t q = 0;
    ASSERT_TRUE(n->GetQWord(u"q", q));
    EXPECT_EQ(0x1122334455667788ull, q);
    int32_t i32 = 0;
    ASSERT_TRUE(n->GetInt32("i32", i32));
    EXPECT_EQ(-5, i32);
    // -5 read as 64 bits is 0xFFFFFFFFFFFFFFFB, which is 2^64 - 5.
    ASSERT_TRUE(n->GetQWord("i32", q));
    EXPECT_EQ(~uint64_t{0} - 4, q); // sign-extended when stored
    uint32_t u32 = 0;
    ASSERT_TRUE(n->GetUInt32("u32", u32));
    EXPECT_EQ(0xFFFFFFF0u, u32);
    ASSERT_TRUE(n->GetQWord("u32", q));
    EXPECT_EQ(0xFFFFFFF0u, q); // zero-extended
    int64_t i64 = 0;
    ASSERT_TRUE(n->GetInt64("i64", i64));
    EXPECT_EQ(std::numeric_limits<int64_t>::min(), i64);
    uint64_t u64 = 0;
    ASSERT_TRUE(n->GetUInt64(u"u64", u64));
    EXPECT_EQ(~uint64_t{0}, u64);
    float f = 0;
    ASSERT_TRUE(n->GetFloat("f", f));
    EXPECT_EQ(1.5f, f);
    double d = 0;
    ASSERT_TRUE(n->GetDouble("d", d));
    EXPECT_EQ(-2.25e300, d);
    bool b = false;
    ASSERT_TRUE(n->GetBool("yes", b));
    EXPECT_TRUE(b);
    ASSERT_TRUE(n->GetBool("no", b));
    EXPECT_FALSE(b);
    std::u16string ws;
    ASSERT_TRUE(n->GetString("ww", ws));
    EXPECT_EQ(u"wide \u00e9", ws);
    std::string s;
    ASSERT_TRUE(n->GetString(u"wn", s));
    EXPECT_EQ("narrow \xC3\xA9", s);
    ASSERT_TRUE(n->GetString("nw", s));
    EXPECT_EQ("x", s);
    ASSERT_TRUE(n->GetString("nn", s));
    EXPECT_EQ("", s);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(n->GetBinary("bin", bytes));
    EXPECT_EQ(std::vector<uint8_t>(blob, blob + 4), bytes);

    // A 4-byte value read as 64-bit fills the low half; the high half is 0.
    ASSERT_TRUE(n->SetFloat("four", -1.0f)); // bits 0xBF800000
    ASSERT_TRUE(n->GetQWord("four", q));
    EXPECT_EQ(0xBF800000u, q);
    // GetInt64 sees the same zero high half, so the value is the positive 3212836864 (0xBF800000),
    // not a negative number.
    ASSERT_TRUE(n->GetInt64("four", i64));
    EXPECT_EQ(int64_t{0xBF800000}, i64);

    // Type and size checks: each getter refuses what is not its kind.
    EXPECT_FALSE(n->GetFloat("q", f));  // 8 bytes
    EXPECT_FALSE(n->GetDouble("f", d)); // 4 bytes
    EXPECT_FALSE(n->GetBool("q", b));
    EXPECT_FALSE(n->GetString("q", s));
    EXPECT_FALSE(n->GetBinary("ww", bytes));
    EXPECT_FALSE(n->GetQWord("bin", q));
    EXPECT_FALSE(n->GetQWord("missing", q));
    // The zero-length binary write succeeds, but GetBinary reports false for it.
    ASSERT_TRUE(n->SetBinary("emptybin", nullptr, 0));
    EXPECT_FALSE(n->GetBinary("emptybin", bytes));

    // The second delete of the same name fails, so DeleteValue reports whether the value was
    // there.
    ASSERT_TRUE(n->DeleteValue("q"));
    EXPECT_FALSE(n->DeleteValue("q"));
    EXPECT_FALSE(n->GetQWord("q", q));
}

// The hook rewrites the string during GetString's first registry query, once longer and once
// shorter than "medium". The read must then report the value missing and leave the output
// unchanged.
TEST(SettingsTest, StringThatChangesSizeBetweenReadsIsMissing) {
    RefCountedPtr<IKorvoSettings> n;
    ASSERT_TRUE(KorvoSettings::Open(std::string("Race"), 7, n));
    for (const std::string& replacement : {std::string("a much longer text"), std::string("s")}) {
        SCOPED_TRACE(replacement);
        ASSERT_TRUE(n->SetString("s", "medium"));
        bool fired = false;
        // fired limits the rewrite to the first query, so the following query sees a size
        // different from the one first reported.
        KorvoOS::SetRegistryQueryHook([&](const KorvoOS::RegistryKey& key, std::u16string_view) {
            if (fired) {
                return;
            }
            fired = true;
            // Each ASCII byte is widened to one UTF-16 unit and a NUL is added, so the byte length
            // is (characters + 1) * 2; "s" stores 4 bytes.
            std::u16string wide(replacement.begin(), replacement.end());
            wide.push_back(0);
            KorvoOS::RegistryKey writer;
            ASSERT_EQ(KorvoOS::kRegOk,
                      KorvoOS::RegistryOpenKey(key.Hive(), key.Path(), KorvoOS::RegistryAccess::All,
                                               writer));
            ASSERT_EQ(KorvoOS::kRegOk,
                      KorvoOS::RegistrySetValue(writer, u"s", KorvoOS::REG_SZ, wide.data(),
                                                static_cast<uint32_t>(wide.size() * 2)));
        });
        std::string value = "untouched";
        EXPECT_FALSE(n->GetString("s", value));
        EXPECT_TRUE(fired);
        EXPECT_EQ("untouched", value);
        // With the hook cleared, the next read is undisturbed and sees the replacement text.
        KorvoOS::SetRegistryQueryHook(nullptr);
        ASSERT_TRUE(n->GetString("s", value)); // a quiet read sees the new text
        EXPECT_EQ(replacement, value);
    }
}

// Each writer does 150 rounds on one key. A round writes the shared 20000-byte value of its
// letter, then its own counter i, so the last counter is 149.
TEST(SettingsTest, TwoProcessesWritingOneKey) {
    korvo::test::ChildProcess a;
    korvo::test::ChildProcess b;
    ASSERT_TRUE(a.Start(REGISTRY_WRITER_PATH, {"shared", "A", "150"}));
    ASSERT_TRUE(b.Start(REGISTRY_WRITER_PATH, {"shared", "B", "150"}));
    // Read while they write: every read sees one whole value or (before the first write) none.
    for (int i = 0; i < 300; ++i) {
        std::string value;
        if (GetSetting(SettingsScope::Settings, "Race", "shared", value)) {
            ASSERT_EQ(20000u, value.size());
            ASSERT_TRUE(value == std::string(20000, 'A') || value == std::string(20000, 'B'));
        }
    }
    EXPECT_EQ(0, a.Wait(std::chrono::seconds(120)));
    EXPECT_EQ(0, b.Wait(std::chrono::seconds(120)));
    std::string value;
    ASSERT_TRUE(GetSetting(SettingsScope::Settings, "Race", "shared", value));
    EXPECT_TRUE(value == std::string(20000, 'A') || value == std::string(20000, 'B'));
    // The lock keeps both writers' own values: no update was lost.
    uint64_t last = 0;
    ASSERT_TRUE(GetSetting(SettingsScope::Settings, "Race", "shared-ownA", last));
    EXPECT_EQ(149u, last);
    ASSERT_TRUE(GetSetting(SettingsScope::Settings, "Race", "shared-ownB", last));
    EXPECT_EQ(149u, last);
}
