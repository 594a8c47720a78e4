// The service's cache table, file map, "settings.ddi" and both eviction phases, on real files in a
// private directory.
#include "common/TestSupport.h"
#include "engine/descriptors/DescriptorStore.h"
#include "engine/descriptors/UrlFile.h"
#include "os/TextConvert.h"
#include "service/PYRCacheStore.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using korvo::test::MakeTempDir;
using korvo::test::ReadFile;
using korvo::test::WriteFile;

constexpr uint64_t GiB = 1ull << 30;

std::u16string U(const std::string& s) {
    std::u16string out;
    kvpm::Utf8ToUtf16(s, out);
    return out;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

DescriptorStore Descriptor(const std::string& uri, const std::string& out, uint64_t total,
                           uint64_t timestamp) {
    DescriptorStore d;
    d.Set("header", "fileType", "ddi");
    d.Set("header", "version", "1.0");
    d.Set("ddi-1.0", "src_uri", uri);
    d.Set("ddi-1.0", "out_filename", out);
    d.Set("ddi-1.0", "ddp_filename", out + ".ddp");
    d.Set("ddi-1.0", "ddr_filename", out + ".ddr");
    d.SetU64("ddi-1.0", "totalSize", total);
    d.SetU64("ddi-1.0", "timestamp", timestamp);
    return d;
}

struct Dirs {
    std::string work = MakeTempDir("work");
    std::string downloads = MakeTempDir("dl");
    PYRCacheStore store{U(work), U(downloads)};
};

TEST(CacheStore, DirectoryKeysAndSignedAdditions) {
    struct Case {
        const char16_t* path;
        const char16_t* key;
    } cases[] = {{u"/a/b", u"/a/b"}, {u"/a/b/", u"/a/b"}, {u"/a/b///", u"/a/b"},
                 {u"///", u""},      {u"", u""},          {u"/a/b\\", u"/a/b"}};
    for (const Case& c : cases) {
        EXPECT_EQ(PYRCacheStore::DirectoryKey(c.path), c.key);
    }
    EXPECT_EQ(PYRCacheStore::FileKey(u"/a/b/file.bin"), u"/a/b");

    Dirs d;
    d.store.Charge(u"/x/y/", 10);
    d.store.Charge(u"/x/y", 5);
    d.store.AddSize(u"/x/y/f", -20); // wraps modulo 2^64
    const PYRCacheStore::Record r = d.store.Lookup(u"/x/y//");
    EXPECT_EQ(r.current, static_cast<uint64_t>(-5));
    EXPECT_EQ(r.maximum, PYRCacheStore::kDefaultMaximum);
    d.store.Release(u"/x/y", static_cast<uint64_t>(-5));
    EXPECT_EQ(d.store.Lookup(u"/x/y").current, 0u);

    // Looking up an unknown directory reports the default and creates nothing.
    EXPECT_EQ(d.store.Lookup(u"/never").maximum, PYRCacheStore::kDefaultMaximum);
    EXPECT_FALSE(d.store.HasRecord(u"/never"));
}

TEST(CacheStore, SaveWritesOnlyMaximaOtherThanTheDefault) {
    struct Case {
        uint64_t maximum;
        bool written;
    } cases[] = {{0, false},
                 {PYRCacheStore::kDefaultMaximum, false},
                 {123, true},
                 {PYRCacheStore::kDefaultMaximum + 1, true}};
    for (const Case& c : cases) {
        Dirs d;
        d.store.SetMaximum(u"/media/x/", c.maximum);
        ASSERT_EQ(d.store.Save(0, {}), PYR_OK);
        const std::string settings = d.work + "/settings.ddi";
        EXPECT_EQ(FileExists(settings), c.written) << c.maximum;
        if (c.written) {
            DescriptorStore s;
            ASSERT_EQ(s.Load(settings), PYR_OK);
            EXPECT_EQ(s.GetU64("cacheConfigMap", "/media/x"), c.maximum);
            PYRCacheStore again(U(d.work), U(d.downloads));
            again.Load();
            EXPECT_EQ(again.Lookup(u"/media/x").maximum, c.maximum);
        }
    }
}

TEST(CacheStore, SaveWithNothingToWriteKeepsTheOldFile) {
    Dirs d;
    WriteFile(d.work + "/settings.ddi", "old");
    WriteFile(d.downloads + "/stale.DDI", "x");
    WriteFile(d.downloads + "/payload.bin", "x");
    ASSERT_EQ(d.store.Save(0, {}), PYR_OK);
    EXPECT_EQ(ReadFile(d.work + "/settings.ddi"), "old");
    EXPECT_FALSE(FileExists(d.downloads + "/stale.DDI")); // every ".ddi" goes, whatever its case
    EXPECT_TRUE(FileExists(d.downloads + "/payload.bin"));
}

TEST(CacheStore, SaveFailsWhenTheDownloadDirectoryIsGone) {
    Dirs d;
    d.store.SetMaximum(u"/m", 7);
    ASSERT_EQ(::rmdir(d.downloads.c_str()), 0);
    EXPECT_EQ(d.store.Save(0, {}), PYR_FAIL);
    EXPECT_FALSE(FileExists(d.work + "/settings.ddi"));
}

TEST(CacheStore, JobsSavedAndLoadedBackIntoTheFileMap) {
    Dirs d;
    const std::vector<DescriptorStore> jobs = {
        Descriptor("http://h/a", d.downloads + "/a.bin", 100, 1),
        Descriptor("http://h/b", d.downloads + "/b.bin", 50, 2)};
    ASSERT_EQ(d.store.Save(jobs.size(),
                           [&](size_t i, const std::u16string& path, std::u16string*) {
                               std::string p;
                               kvpm::Utf16ToUtf8(path, p);
                               return jobs[i].Save(p);
                           }),
              PYR_OK);
    EXPECT_TRUE(FileExists(d.downloads + "/1-0.ddi"));
    EXPECT_TRUE(FileExists(d.downloads + "/1-1.ddi"));
    DescriptorStore s;
    ASSERT_EQ(s.Load(d.work + "/settings.ddi"), PYR_OK);
    EXPECT_EQ(s.GetText("fileMap", "file:///" + d.downloads + "/1-0.ddi"), "1");

    PYRCacheStore loaded(U(d.work), U(d.downloads));
    loaded.Load();
    EXPECT_EQ(loaded.FileMapSize(), 2u);
    EXPECT_TRUE(loaded.HasFileMapEntry(u"http://h/b"));
    EXPECT_EQ(loaded.Lookup(U(d.downloads)).current, 150u);
    // Until the next save the descriptors stay on disk: a host killed now finds them again.
    EXPECT_TRUE(FileExists(d.downloads + "/1-0.ddi"));
    PYRCacheStore again(U(d.work), U(d.downloads));
    again.Load();
    EXPECT_EQ(again.FileMapSize(), 2u);

    ASSERT_EQ(loaded.Save(0, {}), PYR_OK); // no job: nothing to remember
    EXPECT_FALSE(FileExists(d.downloads + "/1-0.ddi"));
    EXPECT_FALSE(FileExists(d.downloads + "/1-1.ddi"));
}

// An entry evicted or cleared before the next save takes its descriptor file with it, queued
// ahead of the files it names, so no descriptor outlives its payload.
TEST(CacheStore, EvictedAndClearedEntriesQueueTheirDescriptorFirst) {
    for (const bool clear : {false, true}) {
        Dirs d;
        const std::vector<DescriptorStore> jobs = {
            Descriptor("http://h/a", d.downloads + "/a.bin", 3 * GiB, 1),
            Descriptor("http://h/b", d.downloads + "/b.bin", 3 * GiB, 2)};
        ASSERT_EQ(d.store.Save(jobs.size(),
                               [&](size_t i, const std::u16string& path, std::u16string*) {
                                   std::string p;
                                   kvpm::Utf16ToUtf8(path, p);
                                   return jobs[i].Save(p);
                               }),
                  PYR_OK);
        PYRCacheStore loaded(U(d.work), U(d.downloads));
        loaded.Load();
        if (clear) {
            loaded.TakeFileMap();
        } else {
            loaded.EvictIdle(); // 6 GiB over the default 4 GiB: the newer one ("b", 1-1.ddi) goes
        }
        const std::vector<std::u16string> pending = loaded.PendingDeletions();
        ASSERT_FALSE(pending.empty()) << clear;
        EXPECT_EQ(pending.front(), U(d.downloads + (clear ? "/1-0.ddi" : "/1-1.ddi"))) << clear;
        loaded.DeletePending();
        EXPECT_EQ(FileExists(d.downloads + "/1-0.ddi"), !clear) << clear;
        EXPECT_FALSE(FileExists(d.downloads + "/1-1.ddi")) << clear;
    }
}

// A host killed in the middle of a save must find, on restart, every descriptor that the settings
// file on disk names: the check runs inside the save, while each job writes its descriptor.
TEST(CacheStore, EverySettingsFileOnDiskNamesDescriptorsThatExist) {
    Dirs d;
    auto listedFilesExist = [&] {
        DescriptorStore s;
        if (s.Load(d.work + "/settings.ddi") != PYR_OK || !s.HasSection("fileMap")) {
            return true; // nothing saved yet
        }
        for (const auto& [key, value] : s.All().at("fileMap")) {
            if (!FileExists(key.substr(std::string("file:///").size()))) {
                ADD_FAILURE() << key << " is named but missing";
                return false;
            }
        }
        return true;
    };
    auto save = [&](size_t count) {
        return d.store.Save(count, [&](size_t i, const std::u16string& path, std::u16string*) {
            EXPECT_TRUE(listedFilesExist()) << "while saving job " << i;
            std::string p;
            kvpm::Utf16ToUtf8(path, p);
            return Descriptor("http://h/" + std::to_string(i), d.downloads + "/f.bin", 1, i)
                .Save(p);
        });
    };
    ASSERT_EQ(save(3), PYR_OK);
    ASSERT_EQ(save(2), PYR_OK); // the first generation goes, but only after the new settings
    EXPECT_TRUE(listedFilesExist());
    EXPECT_TRUE(FileExists(d.downloads + "/2-1.ddi"));
    EXPECT_FALSE(FileExists(d.downloads + "/1-2.ddi"));
}

TEST(CacheStore, LoadOfBadSettingsAndDescriptors) {
    // Settings files that start the service with empty tables.
    const std::string bad[] = {"", "not json", "{\"cacheConfigMap\": {\"/m\": 5",
                               "{\"cacheConfigMap\": {\"/m\": 5}}",
                               "{\"cacheConfigMap\": {\"/m\": \"5\"}," +
                                   std::string(DescriptorStore::kMaxTextSize, ' ') + "}"};
    for (const std::string& text : bad) {
        Dirs d;
        WriteFile(d.work + "/settings.ddi", text);
        d.store.Load();
        EXPECT_FALSE(d.store.HasRecord(u"/m")) << text.substr(0, 40);
        EXPECT_EQ(d.store.FileMapSize(), 0u);
    }

    Dirs d;
    const std::string outside = MakeTempDir("outside");
    WriteFile(outside + "/victim.ddi", "{}");
    WriteFile(d.downloads + "/broken.ddi", "{ broken");
    ASSERT_EQ(
        Descriptor("http://h/p", d.downloads + "/p.bin", 10, 0).Save(d.downloads + "/plain.ddi"),
        PYR_OK);
    DescriptorStore s;
    s.Set("fileMap", "file://" + d.downloads + "/broken.ddi", "1");
    s.Set("fileMap", "file:///" + d.downloads + "/plain.ddi", "1");
    s.Set("fileMap", "file://" + outside + "/victim.ddi", "1");
    s.Set("fileMap",
          "file://" + d.downloads + "/../" + outside.substr(outside.rfind('/') + 1) + "/victim.ddi",
          "1");
    s.Set("cacheConfigMap", "/zero", "0");
    ASSERT_EQ(s.Save(d.work + "/settings.ddi"), PYR_OK);
    d.store.Load();
    EXPECT_FALSE(FileExists(d.downloads + "/broken.ddi")); // unreadable: deleted and skipped
    EXPECT_TRUE(d.store.HasFileMapEntry(u"http://h/p"));
    EXPECT_EQ(d.store.FileMapSize(), 1u);
    EXPECT_TRUE(FileExists(outside + "/victim.ddi")); // never touched outside the downloads
    EXPECT_EQ(d.store.Lookup(u"/zero").maximum, PYRCacheStore::kDefaultMaximum);
}

// A descriptor's key is "file:///" and its full path ("file:////dir/n.ddi"); settings written
// before have "file://" and the path. Both name the same file, a save writes the first form, and
// any other key is refused without its file being read or deleted.
TEST(CacheStore, FileMapKeysOfBothFormsLoadAndASaveWritesTheFullForm) {
    Dirs d;
    struct Case {
        std::string name; // of the descriptor file in the download directory
        std::string key;
        bool loads;
    };
    const Case cases[] = {
        {"full", "file:///" + d.downloads + "/full.ddi", true},
        {"earlier", "file://" + d.downloads + "/earlier.ddi", true},
        {"plain", d.downloads + "/plain.ddi", false},
        {"host", "file://localhost" + d.downloads + "/host.ddi", false},
        {"slashes", "file:////" + d.downloads + "/slashes.ddi", false},
        {"other", "http://h" + d.downloads + "/other.ddi", false},
    };
    DescriptorStore s;
    for (const Case& c : cases) {
        ASSERT_EQ(Descriptor("http://h/" + c.name, d.downloads + "/" + c.name + ".bin", 10, 1)
                      .Save(d.downloads + "/" + c.name + ".ddi"),
                  PYR_OK);
        s.Set("fileMap", c.key, "1");
    }
    ASSERT_EQ(s.Save(d.work + "/settings.ddi"), PYR_OK);
    d.store.Load();
    for (const Case& c : cases) {
        EXPECT_EQ(d.store.HasFileMapEntry(U("http://h/" + c.name)), c.loads) << c.key;
        EXPECT_TRUE(FileExists(d.downloads + "/" + c.name + ".ddi")) << c.key;
    }
    EXPECT_EQ(d.store.FileMapSize(), 2u);
    EXPECT_EQ(d.store.Lookup(U(d.downloads)).current, 20u);

    ASSERT_EQ(d.store.Save(0, {}), PYR_OK); // the two idle downloads, under fresh names
    DescriptorStore saved;
    ASSERT_EQ(saved.Load(d.work + "/settings.ddi"), PYR_OK);
    ASSERT_TRUE(saved.HasSection("fileMap"));
    std::set<std::string> uris;
    for (const auto& [key, value] : saved.All().at("fileMap")) {
        ASSERT_EQ(key.rfind("file:///" + d.downloads + "/", 0), 0u) << key;
        DescriptorStore descriptor;
        ASSERT_EQ(descriptor.Load(key.substr(std::string("file:///").size())), PYR_OK) << key;
        uris.insert(descriptor.GetText("ddi-1.0", "src_uri"));
    }
    EXPECT_EQ(uris, (std::set<std::string>{"http://h/earlier", "http://h/full"}));
    PYRCacheStore again(U(d.work), U(d.downloads));
    again.Load();
    EXPECT_EQ(again.FileMapSize(), 2u);
    EXPECT_TRUE(again.HasFileMapEntry(u"http://h/earlier"));
}

// Replaces `path` by a file of the same content that the user "nobody" wrote.
bool ReplaceAsNobody(const std::string& path) {
    const std::string text = ReadFile(path);
    const size_t slash = path.rfind('/');
    return ::unlink(path.c_str()) == 0 &&
           korvo::test::PlantAsUnprivileged(path.substr(0, slash), path.substr(slash + 1), text);
}

// What the service loads back steers where it writes: a settings file or descriptor another user
// planted, that others may write, or that is a link, is never read.
TEST(CacheStore, LoadsOnlySettingsAndDescriptorsThisUserWrote) {
    struct Case {
        const char* what;
        // Replaces the good settings file or descriptor; false when it cannot be done here.
        std::function<bool(const std::string& settings, const std::string& ddi)> tamper;
        size_t loaded;
    };
    const Case cases[] = {
        {"both this user's own", [](const std::string&, const std::string&) { return true; }, 1},
        {"settings planted by another user",
         [](const std::string& settings, const std::string&) { return ReplaceAsNobody(settings); },
         0},
        {"settings others may write",
         [](const std::string& settings, const std::string&) {
             return ::chmod(settings.c_str(), 0666) == 0;
         },
         0},
        {"settings a link to this user's own file",
         [](const std::string& settings, const std::string&) {
             const std::string real = MakeTempDir("real") + "/settings.ddi";
             return ::rename(settings.c_str(), real.c_str()) == 0 &&
                    ::symlink(real.c_str(), settings.c_str()) == 0;
         },
         0},
        {"descriptor planted by another user",
         [](const std::string&, const std::string& ddi) { return ReplaceAsNobody(ddi); }, 0},
        {"descriptor its group may write",
         [](const std::string&, const std::string& ddi) { return ::chmod(ddi.c_str(), 0660) == 0; },
         0},
        {"descriptor a link to this user's own file",
         [](const std::string&, const std::string& ddi) {
             const std::string real = MakeTempDir("real") + "/1-0.ddi";
             return ::rename(ddi.c_str(), real.c_str()) == 0 &&
                    ::symlink(real.c_str(), ddi.c_str()) == 0;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dirs d;
        const DescriptorStore job = Descriptor("http://h/a", d.downloads + "/a.bin", 100, 1);
        ASSERT_EQ(d.store.Save(1, [&](size_t, const std::u16string& path,
                                      std::u16string*) { return job.Save(kvpm::ToUtf8(path)); }),
                  PYR_OK);
        if (!c.tamper(d.work + "/settings.ddi", d.downloads + "/1-0.ddi")) {
            continue;
        }
        PYRCacheStore loaded(U(d.work), U(d.downloads));
        loaded.Load();
        EXPECT_EQ(loaded.FileMapSize(), c.loaded);
    }
}

TEST(CacheStore, IdleEvictionRemovesTheMostRecentUntilUnderTheMaximum) {
    Dirs d;
    const std::string dl = d.downloads;
    // Oldest first: 3 GiB, 2 GiB, 4 GiB; 1 GiB more counted by a job.
    struct Entry {
        const char* name;
        uint64_t size;
        uint64_t stamp;
        bool evicted;
    } entries[] = {
        {"old", 3 * GiB, 100, false}, {"mid", 2 * GiB, 200, true}, {"new", 4 * GiB, 300, true}};
    for (const Entry& e : entries) {
        WriteFile(dl + "/" + e.name, "payload");
        d.store.AddSize(U(dl + "/" + e.name), static_cast<int64_t>(e.size));
        DescriptorStore finished =
            Descriptor(std::string("http://h/") + e.name, dl + "/" + e.name, e.size, e.stamp);
        finished.SetU64("ddi-1.0", "validBytes", e.size);
        d.store.PutFileMapEntry(U(std::string("http://h/") + e.name), finished);
    }
    d.store.Charge(U(dl), GiB);
    d.store.SetMaximum(U(dl), 4 * GiB);
    d.store.EvictIdle();
    for (const Entry& e : entries) {
        EXPECT_EQ(d.store.HasFileMapEntry(U(std::string("http://h/") + e.name)), !e.evicted)
            << e.name;
    }
    EXPECT_EQ(d.store.Lookup(U(dl)).current, 4 * GiB);
    EXPECT_EQ(d.store.PendingDeletions().size(), 4u); // each output and ".ddr"
    d.store.DeletePending();
    for (const Entry& e : entries) {
        EXPECT_EQ(FileExists(dl + "/" + e.name), !e.evicted) << e.name;
    }
    d.store.EvictIdle(); // under the maximum now: nothing more goes
    EXPECT_EQ(d.store.FileMapSize(), 1u);
}

TEST(CacheStore, IdleEvictionNeverDeletesOutsideTheDownloadDirectory) {
    Dirs d;
    const std::string outside = MakeTempDir("elsewhere");
    WriteFile(outside + "/precious", "keep");
    d.store.AddSize(U(outside + "/precious"), 10);
    d.store.SetMaximum(U(outside), 5);
    d.store.PutFileMapEntry(u"http://h/x", Descriptor("http://h/x", outside + "/precious", 10, 1));
    d.store.EvictIdle();
    // Counted and evicted under its own directory, but its files are not this service's to delete.
    EXPECT_EQ(d.store.FileMapSize(), 0u);
    EXPECT_EQ(d.store.Lookup(U(outside)).current, 0u);
    EXPECT_TRUE(d.store.PendingDeletions().empty());
    d.store.DeletePending();
    EXPECT_TRUE(FileExists(outside + "/precious"));

    // A directory first met by eviction gets maximum 0 and is never evicted.
    d.store.PutFileMapEntry(u"http://h/y", Descriptor("http://h/y", "/nowhere/y", 10, 1));
    d.store.EvictIdle();
    EXPECT_EQ(d.store.FileMapSize(), 1u);
    EXPECT_EQ(d.store.Lookup(u"/nowhere").maximum, 0u);
}

TEST(CacheStore, JobEvictionRetiresTheMostRecentlyActiveWhileOver) {
    Dirs d;
    const std::u16string dl = U(d.downloads);
    const uint64_t sizes[] = {3, 2, 4};
    for (uint64_t s : sizes) {
        d.store.Charge(dl, s);
    }
    d.store.SetMaximum(dl, 5);
    std::vector<PYRCacheStore::JobCandidate> jobs = {{0, dl + u"/", 10}, {1, dl, 20}, {2, dl, 30}};
    std::vector<size_t> retired;
    EXPECT_EQ(d.store.EvictJobs(jobs,
                                [&](size_t i) {
                                    retired.push_back(i);
                                    d.store.Release(dl, sizes[i]);
                                }),
              1u);
    EXPECT_EQ(retired, std::vector<size_t>{2});
    EXPECT_EQ(d.store.Lookup(dl).current, 5u);
}

TEST(CacheStore, ConcurrentChargesFromJobThreadsAddUp) {
    Dirs d;
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            for (int i = 0; i < 10000; ++i) {
                d.store.Charge(u"/c/", 3);
                d.store.Release(u"/c", 1);
                d.store.EvictIdle();
            }
        });
    }
    go = true;
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(d.store.Lookup(u"/c").current, 4u * 10000u * 2u);
}

} // namespace

namespace {

// The source addresses of the descriptors that the settings file on disk names, read from them.
std::set<std::string> AddressesOnDisk(const Dirs& d) {
    std::set<std::string> uris;
    DescriptorStore s;
    if (s.Load(d.work + "/settings.ddi") != PYR_OK || !s.HasSection("fileMap")) {
        return uris;
    }
    for (const auto& [key, value] : s.All().at("fileMap")) {
        DescriptorStore descriptor;
        if (descriptor.Load(key.substr(std::string("file:///").size())) == PYR_OK) {
            uris.insert(descriptor.GetText("ddi-1.0", "src_uri"));
        }
    }
    return uris;
}

} // namespace

// A host killed at any point of a save restarts with the downloads that one settings file knew:
// the save in progress never writes over a descriptor the settings on disk still name.
TEST(CacheStore, ASaveNeverRewritesWhatTheSettingsOnDiskName) {
    Dirs d;
    auto save = [&](const std::vector<std::string>& uris, const std::set<std::string>& before) {
        return d.store.Save(uris.size(), [&](size_t i, const std::u16string& path, auto&&...) {
            std::string p;
            kvpm::Utf16ToUtf8(path, p);
            const PYRResult r =
                Descriptor(uris[i], d.downloads + "/" + std::to_string(i), 1, i).Save(p);
            EXPECT_EQ(AddressesOnDisk(d), before) << "after writing job " << i;
            return r;
        });
    };
    ASSERT_EQ(save({"http://h/a", "http://h/b"}, {}), PYR_OK);
    ASSERT_EQ(AddressesOnDisk(d), (std::set<std::string>{"http://h/a", "http://h/b"}));
    ASSERT_EQ(save({"http://h/b", "http://h/c"}, {"http://h/a", "http://h/b"}), PYR_OK);
    EXPECT_EQ(AddressesOnDisk(d), (std::set<std::string>{"http://h/b", "http://h/c"}));
    // Only the descriptors of the latest settings stay.
    size_t ddi = 0;
    for (const auto& e : std::filesystem::directory_iterator(d.downloads)) {
        ddi += e.path().extension() == ".ddi";
    }
    EXPECT_EQ(ddi, 2u);
}

namespace {

// Saves `descriptors` through the store as the service does, and loads them into a new store.
void SaveAll(Dirs& d, const std::vector<DescriptorStore>& descriptors) {
    ASSERT_EQ(d.store.Save(descriptors.size(),
                           [&](size_t i, const std::u16string& path, auto&&...) {
                               std::string p;
                               kvpm::Utf16ToUtf8(path, p);
                               return descriptors[i].Save(p);
                           }),
              PYR_OK);
}

DescriptorStore Finished(const std::string& uri, const std::string& out, uint64_t total) {
    DescriptorStore d = Descriptor(uri, out, total, 1);
    d.SetU64("ddi-1.0", "validBytes", total);
    return d;
}

} // namespace

// The load believes the disk: a finished download whose output is gone or changed size is not
// listed or counted (opening its address fetches it afresh); an unfinished one is kept.
TEST(CacheStore, LoadDropsFinishedDownloadsWhoseOutputIsGone) {
    Dirs d;
    const std::string dl = d.downloads;
    WriteFile(dl + "/whole.bin", std::string(10, 'w'));
    WriteFile(dl + "/cut.bin", std::string(4, 'c'));
    // Saved finished, the host died before its payload was renamed: kept, it finishes again.
    WriteFile(dl + "/pending.bin.ddp", std::string(10, 'p'));
    std::string pendingId;
    ASSERT_TRUE(UrlFileIdentity(U(dl + "/pending.bin.ddp"), &pendingId));
    DescriptorStore pending = Finished("http://h/pending", dl + "/pending.bin", 10);
    pending.Set("ddi-1.0", "ddp_id", pendingId);
    SaveAll(d, {pending, Finished("http://h/whole", dl + "/whole.bin", 10),
                Finished("http://h/deleted", dl + "/deleted.bin", 10),
                Finished("http://h/cut", dl + "/cut.bin", 10),
                Descriptor("http://h/partial", dl + "/partial.bin", 10, 1)});
    PYRCacheStore loaded(U(d.work), U(dl));
    loaded.Load();
    const std::vector<std::u16string> uris = loaded.FileMapUris();
    EXPECT_EQ(
        std::set<std::u16string>(uris.begin(), uris.end()),
        (std::set<std::u16string>{u"http://h/partial", u"http://h/pending", u"http://h/whole"}));
    EXPECT_EQ(loaded.Lookup(U(dl)).current, 30u);
    loaded.DeletePending();
    EXPECT_TRUE(FileExists(dl + "/pending.bin.ddp"));
    EXPECT_TRUE(FileExists(dl + "/whole.bin"));
}

// One file is one download's. A settings file older than the disk (a clear or an eviction deleted
// a finished download's files, and the host died before its next save) still names that
// download's descriptor, whose output name another download may have finished under since, on
// the very inode number too. The download whose payload the file is keeps it; the stale entry
// goes, touching nothing of the other's.
TEST(CacheStore, LoadGivesAnOutputOnlyToTheDownloadWhoseFileItIs) {
    struct Case {
        const char* name;
        bool otherSavedFinished; // else it finished after its last save (payload renamed)
        uint64_t staleTotal;     // the size the stale entry finished at
    };
    const Case cases[] = {
        {"renamed after the other's last save", false, 10},
        {"the other saved finished", true, 10},
        {"the stale entry of another size", true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dirs d;
        const std::string out = d.downloads + "/file.bin";
        std::string staleId, otherId;
        WriteFile(out, std::string(c.staleTotal, 'a'));
        ASSERT_TRUE(UrlFileIdentity(U(out), &staleId));
        ASSERT_EQ(::unlink(out.c_str()), 0);
        WriteFile(out, std::string(10, 'b')); // likely on the inode number just freed
        ASSERT_TRUE(UrlFileIdentity(U(out), &otherId));

        DescriptorStore stale = Finished("http://h/a", out, c.staleTotal);
        stale.Set("ddi-1.0", "companions_owned", "1");
        stale.Set("ddi-1.0", "ddp_id", staleId);
        DescriptorStore other = Descriptor("http://h/b", out, 10, 2);
        other.Set("ddi-1.0", "ddp_filename", d.downloads + "/file(1).bin.ddp");
        other.Set("ddi-1.0", "ddr_filename", d.downloads + "/file(1).bin.ddr");
        other.Set("ddi-1.0", "companions_owned", "1");
        other.Set("ddi-1.0", "ddp_id", otherId);
        WriteFile(d.downloads + "/file(1).bin.ddr", "\x01"); // completion claimed the one chunk
        if (c.otherSavedFinished) {
            other.SetU64("ddi-1.0", "validBytes", 10);
        }
        SaveAll(d, {stale, other});

        PYRCacheStore loaded(U(d.work), U(d.downloads));
        loaded.Load();
        loaded.DeletePending();
        const std::vector<std::u16string> uris = loaded.FileMapUris();
        EXPECT_EQ(std::set<std::u16string>(uris.begin(), uris.end()),
                  std::set<std::u16string>{u"http://h/b"});
        EXPECT_EQ(loaded.Lookup(U(d.downloads)).current, 10u);
        ASSERT_TRUE(FileExists(out));
        EXPECT_EQ(ReadFile(out), std::string(10, 'b'));
    }
}

// The ".ddp"/".ddr" files that a crash left without a descriptor are reclaimed at load, each with a
// log line, but only those a job recorded as its own: files the descriptors name, a user's files
// of those extensions, a recorded name that holds another file now, other files and links stay.
TEST(CacheStore, LoadReclaimsOnlyItsOwnCompanionFilesNoDescriptorNames) {
    Dirs d;
    const std::string dl = d.downloads;
    // "b" names a ".ddr" it did not make (another identity): that file is not kept for it.
    DescriptorStore b = Descriptor("http://h/b", dl + "/b.bin", 10, 1);
    b.Set("ddi-1.0", "ddr_id", "1:1");
    SaveAll(d, {Descriptor("http://h/a", dl + "/a.bin", 10, 1), b});
    const std::string outside = MakeTempDir("outside") + "/keep.ddp";
    WriteFile(outside, "k");
    struct Entry {
        const char* name;
        bool recorded; // a job of this service made it (RecordOwnFile)
        bool stays;
    } entries[] = {
        {"a.bin.ddp", true, true},     // named by "a"
        {"a.bin.ddr", false, true},    // named by "a" (a service from before recorded nothing)
        {"a.bin(1).ddp", true, false}, // cut off before its first save
        {"a.bin(1).ddr", true, false}, //
        {"b.bin.DDP", true, false},    // any case of the extension
        {"b.bin.ddr", true, false},    // named by "b", but not the file "b" saved
        {"notes.ddp", false, true},    // the user's own
        {"thesis.ddr", false, true},   //
        {"movie.bin", true, true},     // no companion's extension
        {"x.ddi.123.4.5f.tmp", false, false}, // a descriptor writer's temporary
        {"plan.ddi.draft.tmp", false, true},  // not one
    };
    std::map<std::string, std::string> ids;
    for (const Entry& e : entries) {
        const std::string path = dl + "/" + e.name;
        WriteFile(path, std::string("contents of ") + e.name);
        std::string id;
        ASSERT_TRUE(UrlFileIdentity(U(path), &id));
        ids[e.name] = id;
        if (e.recorded) {
            d.store.RecordOwnFile(U(path), id);
        }
    }
    // A recorded file deleted, and a user's file of the same name made since: not the one made.
    WriteFile(dl + "/gone.ddp", "x");
    std::string goneId;
    ASSERT_TRUE(UrlFileIdentity(U(dl + "/gone.ddp"), &goneId));
    d.store.RecordOwnFile(U(dl + "/gone.ddp"), goneId);
    std::filesystem::remove(dl + "/gone.ddp");
    WriteFile(dl + "/gone.ddp", "the user's");
    d.store.RecordOwnFile(U(outside), "1:1"); // outside the download directory: never recorded
    ASSERT_EQ(::symlink(outside.c_str(), (dl + "/link.ddp").c_str()), 0);

    PYRCacheStore loaded(U(d.work), U(dl));
    testing::internal::CaptureStderr();
    loaded.Load();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded.FileMapSize(), 2u);
    for (const Entry& e : entries) {
        const std::string path = dl + "/" + e.name;
        ASSERT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)), e.stays)
            << e.name;
        EXPECT_EQ(log.find("reclaimed " + path + ":") == std::string::npos, e.stays) << log;
        if (e.stays) {
            std::string id;
            EXPECT_EQ(ReadFile(path), std::string("contents of ") + e.name);
            EXPECT_TRUE(UrlFileIdentity(U(path), &id) && id == ids[e.name]) << e.name;
        }
    }
    EXPECT_EQ(ReadFile(dl + "/gone.ddp"), "the user's");
    EXPECT_TRUE(std::filesystem::is_symlink(dl + "/link.ddp"));
    EXPECT_EQ(ReadFile(outside), "k");

    // The record now holds the files still named; a file reclaimed or gone is no longer in it,
    // so a user's file that a later load finds is left alone.
    const std::string record = ReadFile(d.work + "/companions.ids");
    EXPECT_NE(record.find(ids["a.bin.ddp"] + "\n"), std::string::npos);
    EXPECT_NE(record.find(ids["a.bin.ddr"] + "\n"), std::string::npos);
    EXPECT_EQ(record.find(ids["a.bin(1).ddp"]), std::string::npos);
    EXPECT_EQ(record.find(goneId), std::string::npos);
}

// Clearing or evicting an entry deletes the files the service made for that download wherever
// they are (as it would have before a restart), and nothing else: not a finished download's old
// payload name, which another download may use now, not a name a live job holds, not a link.
TEST(CacheStore, ForgettingAnEntryDeletesOnlyTheFilesItsDownloadMade) {
    struct Case {
        const char* name;
        bool owned; // saved by a job of this service
        bool finished;
        bool outputLink;  // the output name is a link to a file elsewhere
        const char* held; // a name a live job holds ("" none)
        bool outGone, ddpGone, ddrGone;
        bool auxGone; // the stored auxiliary file (a torrent) beside the output
        // The descriptor names the auxiliary file by the identity of the one the download
        // stored; without it (or with another file's) the name alone deletes nothing.
        const char* auxId = "own";
        // Identities the descriptor saved for its payload (and the output it became) and its
        // ".ddr" ("" none: the names alone count, as in a descriptor from before).
        const char* ddpId = "";
        const char* ddrId = "";
    };
    const Case cases[] = {
        // Unfinished: the output name is not its file yet.
        {"its own download, saved elsewhere", true, false, false, "", false, true, true, true},
        {"a descriptor it did not save", false, false, false, "", false, false, false, false},
        {"finished: the payload name is free", true, true, false, "", true, false, true, true},
        {"a name a live job holds", true, false, false, ".ddp", false, false, true, true},
        {"an output that is a link", true, true, true, "", false, false, true, true},
        {"an auxiliary file it did not store", true, false, false, "", false, true, true, false,
         "1:1"},
        {"an auxiliary file named without identity", true, false, false, "", false, true, true,
         false, ""},
        {"names that hold other files now", true, false, false, "", false, false, false, true,
         "own", "1:1", "1:1"},
        {"finished, its output another file now", true, true, false, "", false, false, true, true,
         "own", "1:1"},
    };
    for (const Case& c : cases) {
        for (const bool clear : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (clear ? ", cleared" : ", evicted"));
            Dirs d;
            const std::string other = MakeTempDir("other");
            const std::string out = other + "/x.bin";
            const std::string target = MakeTempDir("target") + "/precious";
            WriteFile(target, "keep");
            if (c.outputLink) {
                ASSERT_EQ(::symlink(target.c_str(), out.c_str()), 0);
            } else {
                WriteFile(out, "o");
            }
            WriteFile(out + ".ddp", "p");
            WriteFile(out + ".ddr", "r");
            WriteFile(out + ".torrent", "t");
            DescriptorStore descriptor = Descriptor("http://h/x", out, 10, 1);
            descriptor.Set("ddi-1.0", "dep_src", "http://h/x.torrent");
            descriptor.Set("ddi-1.0", "dep_dst", "x.bin.torrent");
            std::string auxId = c.auxId;
            if (auxId == "own") {
                ASSERT_TRUE(UrlFileIdentity(U(out + ".torrent"), &auxId));
            }
            descriptor.Set("ddi-1.0", "dep_id", auxId);
            descriptor.Set("ddi-1.0", "ddp_id", c.ddpId);
            descriptor.Set("ddi-1.0", "ddr_id", c.ddrId);
            if (c.owned) {
                descriptor.Set("ddi-1.0", "companions_owned", "1");
            }
            if (c.finished) {
                descriptor.SetU64("ddi-1.0", "validBytes", 10);
            }
            d.store.PutFileMapEntry(u"http://h/x", descriptor);
            d.store.AddSize(U(out), 10);
            if (clear) {
                for (auto& [uri, entry] : d.store.TakeFileMap()) {
                    d.store.QueueDescriptorFiles(entry);
                }
            } else {
                d.store.SetMaximum(U(other), 5);
                d.store.EvictIdle();
                EXPECT_EQ(d.store.FileMapSize(), 0u);
            }
            const std::u16string held = std::string(c.held).empty() ? u"" : U(out + c.held);
            d.store.DeletePending([&](const std::u16string& p) { return p == held; });
            EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(out)), c.outGone);
            EXPECT_EQ(!FileExists(out + ".ddp"), c.ddpGone);
            EXPECT_EQ(!FileExists(out + ".ddr"), c.ddrGone);
            EXPECT_EQ(!FileExists(out + ".torrent"), c.auxGone);
            EXPECT_TRUE(FileExists(target));
        }
    }
}

// The idle downloads of the file map are part of every save: a service restarted, saving, and
// restarted again still lists them (and their size), and evicting one afterwards deletes the
// descriptor that stands for it now.
TEST(CacheStore, IdleDownloadsSurviveEverySave) {
    Dirs d;
    SaveAll(d, {Descriptor("http://h/a", d.downloads + "/a.bin", 10, 1),
                Descriptor("http://h/b", d.downloads + "/b.bin", 20, 2)});
    for (int restart = 0; restart < 3; ++restart) {
        PYRCacheStore loaded(U(d.work), U(d.downloads));
        loaded.Load();
        ASSERT_EQ(loaded.FileMapSize(), 2u) << "restart " << restart;
        EXPECT_EQ(loaded.Lookup(U(d.downloads)).current, 30u);
        ASSERT_EQ(loaded.Save(0, {}), PYR_OK); // no job running
    }
    PYRCacheStore loaded(U(d.work), U(d.downloads));
    loaded.Load();
    ASSERT_EQ(loaded.Save(0, {}), PYR_OK);
    loaded.TakeFileMap(); // cleared: the descriptors written by the last save go first
    const std::vector<std::u16string> pending = loaded.PendingDeletions();
    ASSERT_GE(pending.size(), 2u);
    loaded.DeletePending();
    size_t ddi = 0;
    for (const auto& e : std::filesystem::directory_iterator(d.downloads)) {
        ddi += e.path().extension() == ".ddi";
    }
    EXPECT_EQ(ddi, 0u);
}
