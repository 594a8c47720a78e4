// The cache store against what the disk holds: a save never rewrites what the settings on disk
// name, a load believes only files its downloads made, and forgetting an entry deletes nothing
// else.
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
