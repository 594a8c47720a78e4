// Shared by the job tests: a cache that records charges, the plug-in directory with the sample
// "Pattern" plug-in, descriptors written into a test directory, a reader of the resume block,
// and a job with its directories.
#pragma once

#include "EngineTestSupport.h"
#include "common/TestSupport.h"
#include "engine/job/PYRServiceFileDDI.h"
#include "engine/job/ResumeBlock.h"
#include "os/FileUrl.h"
#include "os/KorvoMutex.h"
#include "os/SharedMemory.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace korvo::test {

class RecordingCache : public IPYRCacheAccounting {
public:
    bool Charge(const std::u16string& directory, uint64_t bytes) override {
        std::lock_guard<std::mutex> hold(lock_);
        charged_[U8(directory)] += bytes;
        return true;
    }
    void Release(const std::u16string& directory, uint64_t bytes) override {
        std::lock_guard<std::mutex> hold(lock_);
        charged_[U8(directory)] -= bytes;
    }
    // The charge of the directory holding `path`'s file.
    uint64_t Charged(const std::string& path) {
        std::lock_guard<std::mutex> hold(lock_);
        uint64_t sum = 0;
        for (const auto& [dir, bytes] : charged_) {
            if (dir.rfind(path, 0) == 0) {
                sum += bytes;
            }
        }
        return sum;
    }

private:
    std::mutex lock_;
    std::map<std::string, uint64_t> charged_;
};

inline std::string PluginDirectory() {
    const std::string dir = MakeTempDir("plugins");
    std::filesystem::copy_file(PATTERN_PLUGIN, dir + "/pattern.so");
    return dir;
}

inline std::string FileUrl(const std::string& path) {
    return U8(kvpm::PathToFileUrl(U16(path)));
}

// A ".ddi" in `dir` with the given "ddi-1.0" keys and plug-in sections (JSON members).
// The names are written as the service records them, full paths in `dir`: opened with
// JobFixture::OwnParams the descriptor is the service's own record, with Params any source's.
inline std::string WriteDescriptor(const std::string& dir, const std::string& main,
                                   const std::string& plugins) {
    const std::string path = dir + "/job.ddi";
    DescriptorStore store;
    if (store.Parse(R"({"header": {"fileType": "DDI", "version": "1.0"}, "ddi-1.0": {)" + main +
                    "}" + (plugins.empty() ? "" : ", " + plugins) + "}") == PYR_OK) {
        for (const char* key : {"out_filename", "ddp_filename", "ddr_filename"}) {
            const std::string name = store.GetText("ddi-1.0", key);
            if (!name.empty() && name[0] != '/') {
                store.Set("ddi-1.0", key, dir + "/" + name);
            }
        }
        std::string text;
        if (store.Serialize(text) == PYR_OK) {
            WriteFile(path, text);
            return path;
        }
    }
    ADD_FAILURE() << "bad descriptor text: " << main;
    return path;
}

// The resume block as a reader in any process attaches to it: by the names the job answers with.
class Reader {
public:
    Reader(const std::string& resumeName, const std::string& mutexName, const ChunkLayout& layout)
        : mutex_(mutexName.c_str()), layout_(layout) {
        if (memory_.Open(resumeName)) {
            region_ = std::make_unique<KorvoOS::MappedRegion>(
                memory_, static_cast<size_t>(ResumeBlockView::BlockBytes(layout)));
            view_ = ResumeBlockView(region_->Address(), layout);
        }
    }
    bool Attached() const { return region_ && region_->Address() != nullptr; }
    template <typename F> auto With(F f) {
        mutex_.Lock();
        auto r = f(view_);
        mutex_.Unlock();
        return r;
    }
    bool ChunkValid(uint64_t i) {
        return With([&](const ResumeBlockView& v) { return ChunkLayout::BitSet(v.Bitmap(), i); });
    }

private:
    KorvoOS::CKorvoMutex mutex_;
    KorvoOS::SharedMemory memory_;
    std::unique_ptr<KorvoOS::MappedRegion> region_;
    ResumeBlockView view_;
    ChunkLayout layout_;
};

struct JobFixture {
    PYRJobNumbers numbers;
    RecordingCache cache;
    std::string downloads = MakeTempDir("downloads");
    std::string plugins = PluginDirectory();
    PYRServiceFileDDI job{&numbers, &cache};

    JobStartParams Params(const std::string& source) {
        JobStartParams p;
        p.source = U16(source);
        p.pluginDirectory = U16(plugins);
        p.workDirectory = U16(downloads);
        p.downloadDirectory = U16(downloads);
        return p;
    }
    // The service's restart from its own saved record: its keys about the files count.
    JobStartParams OwnParams(const std::string& source) {
        JobStartParams p = Params(source);
        p.absolutePaths = true;
        return p;
    }
    bool WaitOpen() {
        return WaitUntil([&] { return job.Status() != PYR_WOULD_BLOCK; }) && job.Status() == PYR_OK;
    }
};

} // namespace korvo::test
