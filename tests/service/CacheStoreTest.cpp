// The service's cache table, file map, "settings.ddi" and both eviction phases, on real files in a
// private directory.
#include "CacheStoreTestSupport.h"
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

using namespace cache_test;

namespace {

// DirectoryKey drops every trailing '/' and '\\', so "/a/b", "/a/b/", "/a/b///" and "/a/b\\" all
// share the key "/a/b", and a path made only of slashes gives the empty key, the same as an empty
// path.
TEST(CacheStore, DirectoryKeysAndSignedAdditions) {
    struct Case {
        const char16_t* path;
        const char16_t* key;
    } cases[] = {{u"/a/b", u"/a/b"}, {u"/a/b/", u"/a/b"}, {u"/a/b///", u"/a/b"},
                 {u"///", u""},      {u"", u""},          {u"/a/b\\", u"/a/b"}};
    for (const Case& c : cases) {
        EXPECT_EQ(PYRCacheStore::DirectoryKey(c.path), c.key);
    }
    // FileKey keeps the directory part of a file path, so a file's bytes are counted under the
    // record of the directory that holds it.
    EXPECT_EQ(PYRCacheStore::FileKey(u"/a/b/file.bin"), u"/a/b");

    // Each Dirs makes two fresh temporary directories and a store over them, so no record or file
    // carries over from another test.
    Dirs d;
    d.store.Charge(u"/x/y/", 10);
    d.store.Charge(u"/x/y", 5);
    // The three calls reach one record under different spellings: 10 + 5 - 20 = -5, kept as the
    // unsigned 2^64 - 5 and not stopped at zero.
    d.store.AddSize(u"/x/y/f", -20); // wraps modulo 2^64
    const PYRCacheStore::Record r = d.store.Lookup(u"/x/y//");
    EXPECT_EQ(r.current, static_cast<uint64_t>(-5));
    EXPECT_EQ(r.maximum, PYRCacheStore::kDefaultMaximum);
    // Releasing the same wrapped amount brings current back to exactly 0, so Release also works
    // modulo 2^64.
    d.store.Release(u"/x/y", static_cast<uint64_t>(-5));
    EXPECT_EQ(d.store.Lookup(u"/x/y").current, 0u);

    // Looking up an unknown directory reports the default and creates nothing.
    EXPECT_EQ(d.store.Lookup(u"/never").maximum, PYRCacheStore::kDefaultMaximum);
    // HasRecord tells a stored record apart from the default that Lookup reports for an unknown
    // key.
    EXPECT_FALSE(d.store.HasRecord(u"/never"));
}

// A maximum of 0 is treated like the default here: in neither case is "settings.ddi" created,
// while 123 and default + 1 are written.
TEST(CacheStore, SaveWritesOnlyMaximaOtherThanTheDefault) {
    struct Case {
        uint64_t maximum;
        bool written;
    } cases[] = {{0, false},
                 {PYRCacheStore::kDefaultMaximum, false},
                 {123, true},
                 {PYRCacheStore::kDefaultMaximum + 1, true}};
    for (const Case& c : cases) {
        // A fresh Dirs per case, so a file written by an earlier case cannot stand in for one this
        // case should write.
        Dirs d;
        d.store.SetMaximum(u"/media/x/", c.maximum);
        // Save(0, {}) saves with no jobs: the count is zero and the per-job callback is empty.
        ASSERT_EQ(d.store.Save(0, {}), PYR_OK);
        const std::string settings = d.work + "/settings.ddi";
        EXPECT_EQ(FileExists(settings), c.written) << c.maximum;
        if (c.written) {
            DescriptorStore s;
            ASSERT_EQ(s.Load(settings), PYR_OK);
            // The maximum is stored in section "cacheConfigMap" under the directory key, without
            // the trailing slash given to SetMaximum.
            EXPECT_EQ(s.GetU64("cacheConfigMap", "/media/x"), c.maximum);
            // A second store over the same directories reads the value back through Load, closing
            // the round trip.
            PYRCacheStore again(U(d.work), U(d.downloads));
            again.Load();
            EXPECT_EQ(again.Lookup(u"/media/x").maximum, c.maximum);
        }
    }
}

// When there is nothing to write, Save leaves the old settings file exactly as it was, yet still
// clears descriptor files from the download directory and leaves other files there alone.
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

// With the download directory removed, Save reports PYR_FAIL and never creates the settings file
// for the maximum it would have written.
TEST(CacheStore, SaveFailsWhenTheDownloadDirectoryIsGone) {
    Dirs d;
    d.store.SetMaximum(u"/m", 7);
    ASSERT_EQ(::rmdir(d.downloads.c_str()), 0);
    EXPECT_EQ(d.store.Save(0, {}), PYR_FAIL);
    EXPECT_FALSE(FileExists(d.work + "/settings.ddi"));
}

// Save passes each job its index and a path of the form "<generation>-<index>.ddi", starting here
// at generation 1, and lists every written file in "fileMap".
TEST(CacheStore, JobsSavedAndLoadedBackIntoTheFileMap) {
    Dirs d;
    const std::vector<DescriptorStore> jobs = {
        Descriptor("http://h/a", d.downloads + "/a.bin", 100, 1),
        Descriptor("http://h/b", d.downloads + "/b.bin", 50, 2)};
    // The callback converts the chosen UTF-16 path to UTF-8 and returns the job's own save result,
    // which Save takes as that job's outcome.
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
    // Load reads every listed descriptor into the file map, keyed by its source URI.
    EXPECT_EQ(loaded.FileMapSize(), 2u);
    EXPECT_TRUE(loaded.HasFileMapEntry(u"http://h/b"));
    // The two descriptors' totalSize values, 100 + 50 = 150, are charged to the download
    // directory's record.
    EXPECT_EQ(loaded.Lookup(U(d.downloads)).current, 150u);
    // Until the next save the descriptors stay on disk: a host killed now finds them again.
    EXPECT_TRUE(FileExists(d.downloads + "/1-0.ddi"));
    // A second Load over the same files rebuilds the same two entries, so loading does not use the
    // descriptors up.
    PYRCacheStore again(U(d.work), U(d.downloads));
    again.Load();
    EXPECT_EQ(again.FileMapSize(), 2u);

    // A save with no jobs deletes the previous generation's descriptors, 1-0.ddi and 1-1.ddi.
    ASSERT_EQ(loaded.Save(0, {}), PYR_OK); // no job: nothing to remember
    EXPECT_FALSE(FileExists(d.downloads + "/1-0.ddi"));
    EXPECT_FALSE(FileExists(d.downloads + "/1-1.ddi"));
}

// An entry evicted or cleared before the next save takes its descriptor file with it, queued
// ahead of the files it names, so no descriptor outlives its payload.
TEST(CacheStore, EvictedAndClearedEntriesQueueTheirDescriptorFirst) {
    // The same two-job setup is run once with idle eviction and once with the map taken whole.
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
        // PendingDeletions lists the queued paths in order; the first one must be the descriptor
        // of the dropped entry.
        const std::vector<std::u16string> pending = loaded.PendingDeletions();
        ASSERT_FALSE(pending.empty()) << clear;
        EXPECT_EQ(pending.front(), U(d.downloads + (clear ? "/1-0.ddi" : "/1-1.ddi"))) << clear;
        // Only after DeletePending are the files gone: both descriptors when the map was cleared,
        // only b's (1-1.ddi) after eviction.
        loaded.DeletePending();
        EXPECT_EQ(FileExists(d.downloads + "/1-0.ddi"), !clear) << clear;
        EXPECT_FALSE(FileExists(d.downloads + "/1-1.ddi")) << clear;
    }
}

// A host killed in the middle of a save must find, on restart, every descriptor that the settings
// file on disk names: the check runs inside the save, while each job writes its descriptor.
TEST(CacheStore, EverySettingsFileOnDiskNamesDescriptorsThatExist) {
    Dirs d;
    // Reads whatever settings file is on disk at that moment and checks that every "fileMap" key
    // names an existing file; no file, or no "fileMap" section, counts as consistent.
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
        // The check runs inside every job callback, that is at each point mid-save where the
        // process could be killed.
        return d.store.Save(count, [&](size_t i, const std::u16string& path, std::u16string*) {
            EXPECT_TRUE(listedFilesExist()) << "while saving job " << i;
            std::string p;
            kvpm::Utf16ToUtf8(path, p);
            // Each job writes a descriptor with its index as timestamp; all name the same output
            // f.bin.
            return Descriptor("http://h/" + std::to_string(i), d.downloads + "/f.bin", 1, i)
                .Save(p);
        });
    };
    // The first save writes generation 1 (1-0 to 1-2); the second writes generation 2 (2-0 and
    // 2-1) and only then removes generation 1.
    ASSERT_EQ(save(3), PYR_OK);
    ASSERT_EQ(save(2), PYR_OK); // the first generation goes, but only after the new settings
    EXPECT_TRUE(listedFilesExist());
    EXPECT_TRUE(FileExists(d.downloads + "/2-1.ddi"));
    EXPECT_FALSE(FileExists(d.downloads + "/1-2.ddi"));
}

// In order: empty, not JSON, cut off mid-object, the maximum as a bare number rather than quoted
// text, and a quoted maximum padded past DescriptorStore::kMaxTextSize; each must leave both
// tables empty.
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
        // Only the first 40 characters are printed, since the last text is longer than
        // kMaxTextSize.
        EXPECT_FALSE(d.store.HasRecord(u"/m")) << text.substr(0, 40);
        EXPECT_EQ(d.store.FileMapSize(), 0u);
    }

    // The second half lists four descriptors in "fileMap": a broken one, a valid one under the
    // full key, and a file outside the download directory named both directly and through "..".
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
    // "downloads/../<name of outside>" climbs out of the download directory into the outside one
    // by its last path component; Load must not follow it.
    s.Set("fileMap",
          "file://" + d.downloads + "/../" + outside.substr(outside.rfind('/') + 1) + "/victim.ddi",
          "1");
    // A stored maximum of "0" loads back as the default.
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
        // Refused keys leave their descriptor files on disk, unread and undeleted.
        EXPECT_TRUE(FileExists(d.downloads + "/" + c.name + ".ddi")) << c.key;
    }
    EXPECT_EQ(d.store.FileMapSize(), 2u);
    // Two loaded descriptors of totalSize 10 each give a count of 20.
    EXPECT_EQ(d.store.Lookup(U(d.downloads)).current, 20u);

    ASSERT_EQ(d.store.Save(0, {}), PYR_OK); // the two idle downloads, under fresh names
    DescriptorStore saved;
    ASSERT_EQ(saved.Load(d.work + "/settings.ddi"), PYR_OK);
    ASSERT_TRUE(saved.HasSection("fileMap"));
    std::set<std::string> uris;
    for (const auto& [key, value] : saved.All().at("fileMap")) {
        ASSERT_EQ(key.rfind("file:///" + d.downloads + "/", 0), 0u) << key;
        DescriptorStore descriptor;
        // The descriptor behind each key loads, so every rewritten key names a file that exists.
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
    // The text is read before the unlink, so the planted file carries the same content.
    const std::string text = ReadFile(path);
    // Splits at the last '/' into directory and file name; the path must contain a slash.
    const size_t slash = path.rfind('/');
    // The && skips planting when the unlink fails, and the result is true only when both steps
    // succeed.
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
    // Only the untouched case expects its one descriptor in the map; every tampered case expects
    // none.
    const Case cases[] = {
        {"both this user's own", [](const std::string&, const std::string&) { return true; }, 1},
        {"settings planted by another user",
         [](const std::string& settings, const std::string&) { return ReplaceAsNobody(settings); },
         0},
        {"settings others may write",
         [](const std::string& settings, const std::string&) {
             // Mode 0666 lets every user write the settings file.
             return ::chmod(settings.c_str(), 0666) == 0;
         },
         0},
        {"settings a link to this user's own file",
         [](const std::string& settings, const std::string&) {
             // The real file moves to another temporary directory, and a symlink to it takes its
             // place, so the content and its owner stay the same.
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
        // One job, so the save writes the single descriptor 1-0.ddi that the tamper functions are
        // given.
        ASSERT_EQ(d.store.Save(1, [&](size_t, const std::u16string& path,
                                      std::u16string*) { return job.Save(kvpm::ToUtf8(path)); }),
                  PYR_OK);
        // A tamper step that cannot run here returns false and its case is skipped rather than
        // failed.
        if (!c.tamper(d.work + "/settings.ddi", d.downloads + "/1-0.ddi")) {
            continue;
        }
        PYRCacheStore loaded(U(d.work), U(d.downloads));
        loaded.Load();
        EXPECT_EQ(loaded.FileMapSize(), c.loaded);
    }
}

// Counted total: 3 + 2 + 4 = 9 GiB plus 1 GiB charged = 10 GiB against 4 GiB. Newest first, "new"
// goes (6 GiB left, still over), then "mid" (4 GiB, no longer over), and "old" stays.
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
        // validBytes is set to the whole size of each entry.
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
    // Two entries are evicted, each queuing two files, so four deletions are pending.
    EXPECT_EQ(d.store.PendingDeletions().size(), 4u); // each output and ".ddr"
    d.store.DeletePending();
    for (const Entry& e : entries) {
        EXPECT_EQ(FileExists(dl + "/" + e.name), !e.evicted) << e.name;
    }
    // At 4 GiB the total is not above the 4 GiB maximum, so a second pass removes nothing.
    d.store.EvictIdle(); // under the maximum now: nothing more goes
    EXPECT_EQ(d.store.FileMapSize(), 1u);
}

// An entry outside the download directory, 10 bytes against a maximum of 5, is evicted and its
// bytes released, yet none of its files are queued.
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
    // The record that eviction created holds maximum 0, and the entry under it was kept.
    EXPECT_EQ(d.store.Lookup(u"/nowhere").maximum, 0u);
}

// Charged 3 + 2 + 4 = 9 against a maximum of 5; candidates are retired from the highest stamp
// down, so job 2 (stamp 30, 4 units) goes, 9 - 4 = 5 is no longer over, and EvictJobs returns 1.
TEST(CacheStore, JobEvictionRetiresTheMostRecentlyActiveWhileOver) {
    Dirs d;
    const std::u16string dl = U(d.downloads);
    const uint64_t sizes[] = {3, 2, 4};
    for (uint64_t s : sizes) {
        d.store.Charge(dl, s);
    }
    d.store.SetMaximum(dl, 5);
    // Job 0's directory is spelled with a trailing slash and still counts under the same record.
    std::vector<PYRCacheStore::JobCandidate> jobs = {{0, dl + u"/", 10}, {1, dl, 20}, {2, dl, 30}};
    std::vector<size_t> retired;
    // The callback releases the retired job's charge itself; that release is what brings the count
    // down to 5.
    EXPECT_EQ(d.store.EvictJobs(jobs,
                                [&](size_t i) {
                                    retired.push_back(i);
                                    d.store.Release(dl, sizes[i]);
                                }),
              1u);
    EXPECT_EQ(retired, std::vector<size_t>{2});
    EXPECT_EQ(d.store.Lookup(dl).current, 5u);
}

// Four threads each run 10000 rounds of +3 and -1 with idle eviction in between, so the count must
// end at 4 × 10000 × 2 = 80000 with no update lost.
TEST(CacheStore, ConcurrentChargesFromJobThreadsAddUp) {
    Dirs d;
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Every thread spins here until go is set, so all four start their updates together.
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
