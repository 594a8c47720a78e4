// Faults around a running service and the files of its downloads, with real processes: failed
// downloads that leave, hosts killed before their first save, restarts that reclaim only their
// own files, eviction per directory, clearing, an outage of the source and removals that leave
// the user's file of the same name. The host is service_host (RecoveryFixture.h).
#include "RecoveryFixture.h"

using namespace recovery_test;

namespace {

size_t FilesWithExtension(const std::string& dir, const std::string& extension) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        n += e.path().extension() == extension;
    }
    return n;
}

} // namespace

// Downloads that failed and that nobody holds leave the service: not listed, not saved, nothing
// of theirs left on disk, and a restart does not bring them back.
TEST_F(Recovery, FailedDownloadsWithoutClientsLeave) {
    HttpFixtureServer missing; // every address answers 404
    missing.SetHandler(
        [](const FixtureRequest&) { return HttpFixtureServer::Status("HTTP/1.1 404 Not Found"); });
    ASSERT_TRUE(missing.Start());
    const HostTimings timings{.saveMs = 200, .sweepMs = 200, .idleMs = 30000};
    ASSERT_TRUE(StartHost(timings));
    std::vector<std::u16string> uris;
    for (int i = 0; i < 4; ++i) {
        uris.push_back(U(missing.Url("/gone" + std::to_string(i) + ".bin")));
        ASSERT_TRUE(Started(proto::SendOpen(uris.back(), u"", u"", false)));
    }
    DescriptorStore info;
    for (const std::u16string& uri : uris) {
        ASSERT_TRUE(WaitUntil(
            [&] {
                const PYRResult r = proto::SendFileInfo(uri, info);
                return r != PYR_OK && r != PYR_WOULD_BLOCK;
            },
            10s));
        EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
    }
    for (const std::u16string& uri : uris) {
        EXPECT_TRUE(
            WaitUntil([&] { return proto::SendFileInfo(uri, info) == PYR_INVALID_DDI; }, 5s))
            << "a failed job without clients stays";
    }
    ASSERT_EQ(PYRServiceStop(), PYR_OK);
    ASSERT_EQ(host_.Wait(10s), 0);
    ASSERT_TRUE(StartHost(timings));
    std::vector<std::u16string> listed;
    ASSERT_EQ(proto::SendFileList(listed), PYR_OK);
    EXPECT_TRUE(listed.empty()) << listed.size() << " failed downloads came back";
    EXPECT_EQ(FilesWithExtension(downloads_, ".ddi"), 0u);
    EXPECT_EQ(FilesWithExtension(downloads_, ".ddp"), 0u);
}

// A host killed right after a download began, long before its periodic save: the download was
// saved when it was published, so the next host resumes the same files instead of leaving them
// behind and starting a second set.
TEST_F(Recovery, HostKilledBeforeItsFirstSaveLeavesNoOrphans) {
    const uint64_t size = 4u << 20;
    PacedSource source(size, 32 * 1024, 10);
    ASSERT_TRUE(source.Start());
    const HostTimings slowSave{.saveMs = 60000, .sweepMs = 200, .idleMs = 30000};
    const std::u16string uri = U(source.Url());
    DescriptorStore info;
    for (int crash = 0; crash < 3; ++crash) {
        ASSERT_TRUE(StartHost(slowSave));
        ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
        ASSERT_TRUE(WaitOpen(uri, info, 1));
        // Saved once published, not at the next periodic save a minute later.
        EXPECT_TRUE(WaitUntil(
            [&] {
                DescriptorStore settings;
                return settings.Load(work_ + "/settings.ddi") == PYR_OK &&
                       settings.HasSection("fileMap");
            },
            5s))
            << "not saved at publication";
        host_.Kill(9);
        ASSERT_EQ(host_.Wait(kKilledExitBound), 128 + 9);
        EXPECT_EQ(FilesWithExtension(downloads_, ".ddp"), 1u) << "after crash " << crash;
        EXPECT_EQ(FilesWithExtension(downloads_, ".ddr"), 1u) << "after crash " << crash;
    }
    source.SetPauseMs(0);
    ASSERT_TRUE(StartHost(slowSave));
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    ASSERT_TRUE(WaitOpen(uri, info, size, 30s));
    const std::string out = info.GetText("file", "out_filename");
    ASSERT_TRUE(WaitUntil([&] { return Exists(out); }, 10s));
    EXPECT_TRUE(ReadFile(out) == source.Body());
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
    EXPECT_EQ(FilesWithExtension(downloads_, ".ddp"), 0u);
}

// A host killed while a download opens (its payload made, nothing saved that names it): the next
// host reclaims that payload and says so in its log, and leaves the user's own ".ddp"/".ddr" files
// in the download directory, which no record names either, as they are.
TEST_F(Recovery, ARestartReclaimsOnlyTheFilesItsDownloadsMade) {
    PacedSource source(64 * 1024, 64 * 1024, 0);
    source.HoldAll(true); // no answer: the download stays opening
    ASSERT_TRUE(source.Start());
    struct UserFile {
        std::string name, contents, id;
    } users[] = {{"mine.ddp", "the user's payload-like file", ""},
                 {"file.bin(1).ddp", "a name a download could take", ""},
                 {"mine.ddr", "the user's bitmap-like file", ""}};
    for (UserFile& u : users) {
        WriteFile(downloads_ + "/" + u.name, u.contents);
        struct stat st {};
        ASSERT_EQ(::stat((downloads_ + "/" + u.name).c_str(), &st), 0);
        u.id = std::to_string(st.st_ino);
    }
    ASSERT_TRUE(StartHost());
    ASSERT_TRUE(Started(proto::SendOpen(U(source.Url()), u"", u"", false)));
    const std::string payload = downloads_ + "/file.bin.ddp";
    // The payload exists, and the service has recorded it as its own.
    ASSERT_TRUE(WaitUntil(
        [&] {
            struct stat st {};
            return ::stat(payload.c_str(), &st) == 0 && Exists(work_ + "/companions.ids") &&
                   !ReadFile(work_ + "/companions.ids").empty();
        },
        10s));
    host_.Kill(9);
    ASSERT_EQ(host_.Wait(kKilledExitBound), 128 + 9);
    ASSERT_TRUE(Exists(payload));

    const std::string log = work_ + "/host.log";
    ASSERT_TRUE(host_.Start(SERVICE_HOST, HostArgs(work_, downloads_), {}, log));
    ASSERT_TRUE(WaitUntil([] { return PYRServiceIsRunning() == 1; }, 5s));
    ASSERT_TRUE(WaitUntil([&] { return !Exists(payload); }, 10s));
    EXPECT_NE(ReadFile(log).find("reclaimed " + payload + ":"), std::string::npos) << ReadFile(log);
    for (const UserFile& u : users) {
        const std::string path = downloads_ + "/" + u.name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << u.name;
        EXPECT_EQ(std::to_string(st.st_ino), u.id) << u.name;
        EXPECT_EQ(ReadFile(path), u.contents) << u.name;
        EXPECT_EQ(ReadFile(log).find(u.name), std::string::npos) << u.name;
    }
}

// Running downloads without clients are evicted under the directory of their own output: a limit
// on the download directory leaves a download saved elsewhere alone, and a limit on that other
// directory evicts it.
TEST_F(Recovery, JobEvictionCountsEachDownloadInItsOwnDirectory) {
    const uint64_t size = 40000;
    PacedSource source(size, 64 * 1024, 0);
    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(StartHost({.saveMs = 60000, .sweepMs = 200, .idleMs = 30000}));
    const std::string other = MakeTempDir("other");
    const std::u16string here = U(source.Url() + "?here");
    const std::u16string there = U(source.Url() + "?there");
    ASSERT_TRUE(Started(proto::SendOpen(here, u"here.bin", u"", false)));
    ASSERT_TRUE(Started(proto::SendOpen(there, u"there.bin", U(other), false)));
    DescriptorStore info;
    ASSERT_TRUE(WaitOpen(here, info, size));
    const std::string hereOut = info.GetText("file", "out_filename");
    ASSERT_TRUE(WaitOpen(there, info, size));
    const std::string thereOut = info.GetText("file", "out_filename");
    ASSERT_TRUE(WaitUntil([&] { return Exists(hereOut) && Exists(thereOut); }, 10s));
    EXPECT_EQ(proto::SendRelease(here), PYR_OK);
    EXPECT_EQ(proto::SendRelease(there), PYR_OK);

    ASSERT_EQ(proto::SendSetCacheConfig(U(downloads_), 10000), PYR_OK);
    EXPECT_TRUE(WaitUntil([&] { return proto::SendFileInfo(here, info) == PYR_INVALID_DDI; }, 5s));
    std::this_thread::sleep_for(600ms); // a few more sweeps
    EXPECT_EQ(proto::SendFileInfo(there, info), PYR_OK) << "evicted under another directory";
    EXPECT_TRUE(Exists(thereOut));

    ASSERT_EQ(proto::SendSetCacheConfig(U(other), 10000), PYR_OK);
    EXPECT_TRUE(WaitUntil([&] { return proto::SendFileInfo(there, info) == PYR_INVALID_DDI; }, 5s))
        << "not evicted under its own directory";
    EXPECT_TRUE(WaitUntil([&] { return !Exists(thereOut); }, 5s));
}

// A file list names a download; a clear removes it before the list's reader opens the entry. That
// reader attaches only to a download the service knows, so the download stays removed instead of
// being fetched again and listed for good.
TEST_F(Recovery, AListingNeverBringsBackAClearedDownload) {
    const uint64_t size = 40000;
    PacedSource source(size, 64 * 1024, 0);
    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(StartHost({.saveMs = 60000, .sweepMs = 100, .idleMs = 30000}));
    const std::u16string uri = U(source.Url());
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    DescriptorStore info;
    ASSERT_TRUE(WaitOpen(uri, info, size));
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
    std::vector<std::u16string> listed;
    ASSERT_EQ(proto::SendFileList(listed), PYR_OK);
    ASSERT_EQ(listed, std::vector<std::u16string>{uri});

    ASSERT_EQ(proto::SendClearCache(), PYR_OK);
    ASSERT_TRUE(
        WaitUntil([&] { return proto::SendFileList(listed) == PYR_OK && listed.empty(); }, 10s));
    EXPECT_EQ(proto::SendOpen(uri, u"", u"", false, {}, true), PYR_INVALID_PARAM);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(proto::SendFileList(listed), PYR_OK);
    EXPECT_TRUE(listed.empty());
}

// A download saved with an output directory of its own is tracked and cleared the same way before
// and after a restart: listed, counted in that directory, and its files deleted by a clear.
TEST_F(Recovery, ClearingAfterARestartDeletesADownloadSavedElsewhere) {
    const uint64_t size = 40000;
    PacedSource source(size, 64 * 1024, 0);
    ASSERT_TRUE(source.Start());
    const HostTimings timings{.saveMs = 60000, .sweepMs = 200, .idleMs = 30000};
    ASSERT_TRUE(StartHost(timings));
    const std::string other = MakeTempDir("other");
    const std::u16string uri = U(source.Url());
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"kept.bin", U(other), false)));
    DescriptorStore info;
    ASSERT_TRUE(WaitOpen(uri, info, size));
    const std::string out = info.GetText("file", "out_filename");
    ASSERT_TRUE(WaitUntil([&] { return Exists(out); }, 10s));
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
    ASSERT_EQ(PYRServiceStop(), PYR_OK);
    ASSERT_EQ(host_.Wait(10s), 0);

    ASSERT_TRUE(StartHost(timings));
    std::vector<std::u16string> listed;
    ASSERT_EQ(proto::SendFileList(listed), PYR_OK);
    EXPECT_EQ(listed, std::vector<std::u16string>{uri});
    uint64_t maximum = 0, current = 0;
    ASSERT_EQ(proto::SendGetCacheConfig(U(other), &maximum, &current), PYR_OK);
    EXPECT_EQ(current, size);
    ASSERT_EQ(proto::SendClearCache(), PYR_OK);
    EXPECT_TRUE(WaitUntil([&] { return !Exists(out); }, 5s)) << "the output outlived the clear";
    // The housekeeping thread deletes the download's files one after the other.
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::is_empty(other); }, 5s));
    ASSERT_EQ(proto::SendGetCacheConfig(U(other), &maximum, &current), PYR_OK);
    EXPECT_EQ(current, 0u);
}

namespace {

// The source goes away part way through (every request is cut off): the download fails, and once
// its client lets go the service keeps what it fetched: listed, and saved with a ".ddr" that claims
// only chunks its payload holds, across a restart. Opened again once the source is back, it
// fetches only the rest.
TEST_F(Recovery, AnOutageCostsOnlyWhatWasMissing) {
    const uint64_t size = 8u << 20;
    PacedSource source(size, 32 * 1024, 20);
    ASSERT_TRUE(source.Start());
    const HostTimings timings{.saveMs = 60000, .sweepMs = 200, .idleMs = 30000};
    ASSERT_TRUE(StartHost(timings));
    const std::u16string uri = U(source.Url());
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    DescriptorStore info;
    ASSERT_TRUE(WaitOpen(uri, info, size * 2 / 5, 30s));
    source.SetOutage(true);
    PYRResult failed = PYR_OK;
    ASSERT_TRUE(WaitUntil(
        [&] {
            failed = proto::SendFileInfo(uri, info);
            return failed != PYR_OK && failed != PYR_WOULD_BLOCK;
        },
        60s))
        << "the download did not fail";
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
    EXPECT_TRUE(WaitUntil([&] { return proto::SendFileInfo(uri, info) == PYR_INVALID_DDI; }, 10s))
        << "still a job";
    std::vector<std::u16string> listed;
    ASSERT_EQ(proto::SendFileList(listed), PYR_OK);
    EXPECT_EQ(listed, std::vector<std::u16string>{uri});
    uint64_t maximum = 0, current = 0; // counted once in its directory, as an idle download
    ASSERT_EQ(proto::SendGetCacheConfig(U(downloads_), &maximum, &current), PYR_OK);
    EXPECT_EQ(current, size);
    ASSERT_EQ(PYRServiceStop(), PYR_OK);
    ASSERT_EQ(host_.Wait(10s), 0);

    DescriptorStore settings, descriptor;
    ASSERT_EQ(settings.Load(work_ + "/settings.ddi"), PYR_OK);
    ASSERT_TRUE(settings.HasSection("fileMap"));
    ASSERT_EQ(settings.All().at("fileMap").size(), 1u);
    ASSERT_EQ(descriptor.Load(settings.All().at("fileMap").begin()->first.substr(7)), PYR_OK);
    const uint64_t kept = descriptor.GetU64("ddi-1.0", "validBytes");
    EXPECT_GE(kept, size * 2 / 5);
    EXPECT_LT(kept, size);
    const ChunkLayout layout{size, descriptor.GetU64("ddi-1.0", "chunkSize")};
    ASSERT_TRUE(layout.Valid());
    const std::string ddr = ReadFile(descriptor.GetText("ddi-1.0", "ddr_filename"));
    const std::string ddp = ReadFile(descriptor.GetText("ddi-1.0", "ddp_filename"));
    ASSERT_EQ(ddr.size(), layout.BitmapBytes());
    uint64_t claimed = 0;
    for (uint64_t i = 0; i < layout.ChunkCount(); ++i) {
        if (!ChunkLayout::BitSet(reinterpret_cast<const uint8_t*>(ddr.data()), i)) {
            continue;
        }
        const uint64_t begin = layout.ChunkBegin(i), length = layout.ChunkLength(i);
        ASSERT_GE(ddp.size(), begin + length) << "chunk " << i;
        ASSERT_TRUE(ddp.compare(begin, length, source.Body(), begin, length) == 0) << "chunk " << i;
        claimed += length;
    }
    EXPECT_EQ(claimed, kept);

    source.SetOutage(false);
    source.SetPauseMs(0);
    std::this_thread::sleep_for(50ms); // answers still going to the first host's connections end
    const uint64_t sentBefore = source.BytesSent();
    source.ForgetRequests();
    ASSERT_TRUE(StartHost(timings));
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    ASSERT_TRUE(WaitOpen(uri, info, size, 30s));
    const std::string out = info.GetText("file", "out_filename");
    ASSERT_TRUE(WaitUntil([&] { return Exists(out); }, 10s));
    EXPECT_TRUE(ReadFile(out) == source.Body());
    const uint64_t sent = source.BytesSent() - sentBefore;
    std::printf("kept %llu of %llu bytes through the outage; the resume took %llu bytes\n",
                static_cast<unsigned long long>(kept), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(sent));
    // The rest, with the answers' headers and the connections' read-ahead past a run's end (up
    // to 64 KiB a run of 1 MiB): nothing kept is fetched again.
    EXPECT_LT(sent, size - kept + (size - kept) / 8 + 16 * 1024);
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
}

// A download fails part way (its source serves the first answer, then refuses everything with
// 404) and is opened again the moment its client let go, before any sweep: once the source serves
// again, the new job fetches only what the failed one had not, never the part it kept.
TEST_F(Recovery, ReopenedRightAfterItFailedADownloadFetchesOnlyTheRest) {
    const std::string body = PatternBytes(4u << 20, 7);
    std::atomic<bool> refusing{true};
    HttpFixtureServer source([&](const FixtureRequest& request) {
        if (request.index != 0 && refusing.load()) {
            return HttpFixtureServer::Status("HTTP/1.1 404 Not Found");
        }
        FixtureReply paced;
        for (FixtureAction& a : HttpFixtureServer::ServeResource(request, body)) {
            if (a.kind != FixtureAction::Send || request.index != 0) {
                paced.push_back(std::move(a));
                continue;
            }
            for (size_t at = 0; at < a.data.size(); at += 16384) {
                paced.push_back(FixtureAction::Bytes(a.data.substr(at, 16384)));
                paced.push_back(FixtureAction::Pause(20));
            }
        }
        return paced;
    });
    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(StartHost({.saveMs = 60000, .sweepMs = 60000, .idleMs = 120000}));
    const std::u16string uri = U(source.Url("/cut.bin"));
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    DescriptorStore info;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const PYRResult r = proto::SendFileInfo(uri, info);
            return r != PYR_OK && r != PYR_WOULD_BLOCK;
        },
        30s))
        << "the download did not fail";
    const size_t before = source.RequestCount();
    refusing.store(false);
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
    ASSERT_TRUE(Started(proto::SendOpen(uri, u"", u"", false)));
    ASSERT_TRUE(WaitOpen(uri, info, body.size(), 30s));
    const std::string out = info.GetText("file", "out_filename");
    ASSERT_TRUE(WaitUntil([&] { return Exists(out); }, 10s));
    EXPECT_TRUE(ReadFile(out) == body);
    const std::vector<FixtureRequest> requests = source.Requests();
    ASSERT_GT(requests.size(), before);
    for (size_t i = before; i < requests.size(); ++i) {
        EXPECT_TRUE(requests[i].hasRange && requests[i].rangeFirst >= 16384)
            << "fetched again from " << requests[i].rangeFirst;
    }
    EXPECT_EQ(proto::SendRelease(uri), PYR_OK);
}

// Downloads removed before they finished, with their output asked to go too, beside a file of the
// user's under their output name (the finished file would have taken a numbered name): by the
// reader's removal, and by a clear. Their own files go; the user's file stays as it was.
TEST_F(Recovery, RemovingAnUnfinishedDownloadLeavesTheUsersFileOfItsName) {
    PacedSource source(8u << 20, 32 * 1024, 40);
    ASSERT_TRUE(source.Start());
    ASSERT_TRUE(StartHost({.saveMs = 60000, .sweepMs = 200, .idleMs = 30000}));
    const std::string dir = MakeTempDir("user");
    const std::u16string uri = U(source.Url());
    for (const bool clear : {false, true}) {
        const std::string name = clear ? "cleared.bin" : "removed.bin";
        SCOPED_TRACE(name);
        WriteFile(dir + "/" + name, "the user's own");
        PYRFileHandle h = nullptr;
        const PYRResult r = PYRFileOpenURIEx(uri.c_str(), U(name).c_str(), U(dir).c_str(), nullptr,
                                             &h, PYR_OPEN_NONBLOCKING | PYR_OPEN_NO_SERVICE_START);
        ASSERT_TRUE(Started(r)) << r;
        PYRFileInfo fileInfo{};
        ASSERT_TRUE(WaitUntil(
            [&] {
                return PYRFileCheck(h) == PYR_OK && PYRFileGetInfo(h, &fileInfo) == PYR_OK &&
                       fileInfo.validBytes != 0;
            },
            20s));
        ASSERT_LT(fileInfo.validBytes, fileInfo.totalSize);
        ASSERT_TRUE(Exists(dir + "/" + name + ".ddp"));
        if (clear) {
            EXPECT_EQ(PYRFileClose(h), PYR_OK); // left with the service, then cleared
            EXPECT_EQ(proto::SendClearCache(), PYR_OK);
        } else {
            EXPECT_EQ(PYRFileRemove(h, 1, 1), PYR_OK);
            EXPECT_EQ(PYRFileClose(h), PYR_OK);
        }
        DescriptorStore info;
        EXPECT_TRUE(WaitUntil(
            [&] {
                return proto::SendFileInfo(uri, info) == PYR_INVALID_DDI &&
                       !Exists(dir + "/" + name + ".ddp") && !Exists(dir + "/" + name + ".ddr");
            },
            10s));
        EXPECT_EQ(ReadFile(dir + "/" + name), "the user's own");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              2); // nothing else of the downloads' is left there
}

} // namespace
