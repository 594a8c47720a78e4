// Validating and resolving a descriptor against the download directory, preload data, and saving
// a job's descriptor with its ".ddr" bitmap.
#include "engine/descriptors/DownloadDescriptor.h"

#include "engine/descriptors/DescriptorText.h"
#include "engine/descriptors/FileNaming.h"
#include "os/PathUtils.h"

#include <ctime>
#include <new>

using ddi_text::Utf8;
using ddi_text::Wide;

namespace {

// Adds a '/' only when the directory is non-empty and lacks one: "/dl" or "/dl/" with "a.bin" give
// "/dl/a.bin", while "" gives "a.bin".
std::u16string JoinPath(std::u16string_view directory, std::u16string_view name) {
    std::u16string out(directory);
    if (!out.empty() && out.back() != u'/') {
        out += u'/';
    }
    out += name;
    return out;
}

// Resolves one of the three names. Without absolute paths only its file-name part is kept, placed
// in the download directory.
bool ResolveName(const std::string& name8, const DescriptorOpenRequest& request,
                 std::u16string* out) {
    std::u16string name;
    // An empty key or text that is not valid UTF-8 fails the name.
    if (name8.empty() || !Wide(name8, &name)) {
        return false;
    }
    // The file-name part is checked even for absolute paths, so a name ending in "." or ".." is
    // refused either way.
    const std::u16string fileName = kvpm::FileNameAndExtension(name);
    if (!IsUsableFileName(fileName)) {
        return false;
    }
    if (request.absolutePaths) {
        *out = std::move(name);
        return true;
    }
    if (request.downloadDirectory.empty()) {
        return false;
    }
    *out = kvpm::FullPath(JoinPath(request.downloadDirectory, fileName));
    return true;
}

} // namespace

void DropServiceKeys(DescriptorStore* store) {
    static constexpr const char* kMainKeys[] = {
        "validBytes", "companions_owned", "ddp_id",    "ddr_id",   "dep_complete",
        "dep_id",     "sourceRestarts",   "timestamp", "bCanSeek",
    };
    // Plug-in sections are matched by prefix. The plug-in list is excluded even though its name
    // can carry the prefix, and a section without "validator" is skipped.
    const std::string prefix = ddi::kPluginSectionPrefix;
    std::vector<std::string> sections;
    for (const auto& [name, keys] : store->All()) {
        if (name == ddi::kMain || (name.compare(0, prefix.size(), prefix) == 0 &&
                                   name != ddi::kPluginList && keys.count("validator") != 0)) {
            sections.push_back(name);
        }
    }
    // Section names were gathered first, so the sections are not edited while All() is still being
    // walked.
    for (const std::string& name : sections) {
        DescriptorStore::Section& keys = store->GetSection(name);
        if (name == ddi::kMain) {
            for (const char* key : kMainKeys) {
                keys.erase(key);
            }
        } else {
            keys.erase("validator"); // the source version the saved chunks came from
        }
    }
}

PYRResult ResolveDescriptor(DescriptorStore* store, const DescriptorOpenRequest& request,
                            ResolvedDescriptor* out) {
    try {
        // Dropped before anything else is read, so validBytes and the other service keys count as
        // absent for any other source. The store stays changed even if validation fails
        // afterwards.
        if (!request.absolutePaths) {
            DropServiceKeys(store);
        }
        ResolvedDescriptor res;
        std::string fileType = store->GetText(ddi::kHeader, "fileType");
        // Lowercases ASCII letters only, so "DDI", "Ddi" and "ddi" are all accepted.
        for (char& c : fileType) {
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
        }
        if (fileType != "ddi" || !(store->Version() >= 1.0)) {
            return PYR_INVALID_DDI;
        }
        if (!request.outputName.empty()) {
            bool ok = true;
            const std::string name = Utf8(request.outputName, &ok);
            if (!ok) {
                return PYR_INVALID_DDI;
            }
            // The override replaces all three names, deriving the companions from it: "movie.avi"
            // gives "movie.avi.ddp" and "movie.avi.ddr".
            store->Set(ddi::kMain, "out_filename", name);
            store->Set(ddi::kMain, "ddp_filename", name + ".ddp");
            store->Set(ddi::kMain, "ddr_filename", name + ".ddr");
        }
        struct {
            const char* key;
            std::u16string* path;
        } names[] = {{"out_filename", &res.outFilename},
                     {"ddp_filename", &res.ddpFilename},
                     {"ddr_filename", &res.ddrFilename}};
        // The table ties each key to its field so that resolving, checking and writing back all
        // cover the same three names.
        for (auto& n : names) {
            if (!ResolveName(store->GetText(ddi::kMain, n.key), request, n.path)) {
                return PYR_INVALID_DDI;
            }
        }
        if (request.absolutePaths) {
            // A download restarted from its own record writes only where it wrote before: each
            // name absolute and plain (no "." or ".." step, no doubled separator), all three in
            // the output's directory.
            const std::u16string directory = kvpm::DriveAndDirectory(res.outFilename);
            for (auto& n : names) {
                // FullPath changing the text is what exposes a "." or ".." step or a doubled
                // separator; indexing [0] relies on ResolveName having refused empty names.
                if ((*n.path)[0] != u'/' || kvpm::FullPath(*n.path) != *n.path ||
                    kvpm::DriveAndDirectory(*n.path) != directory) {
                    return PYR_INVALID_DDI;
                }
            }
        }
        // Conversion failures from the write-back are collected in ok and only checked at the end,
        // before *out is touched.
        bool ok = true;
        for (auto& n : names) {
            store->Set(ddi::kMain, n.key, Utf8(*n.path, &ok));
        }
        res.source = request.source;
        const std::string srcUri = store->GetText(ddi::kMain, "src_uri");
        // A non-empty "src_uri" replaces the job's address; an empty one keeps request.source.
        if (!srcUri.empty() && !Wide(srcUri, &res.source)) {
            return PYR_INVALID_DDI;
        }

        res.layout.totalSize = store->GetU64(ddi::kMain, "totalSize", "0");
        res.layout.chunkSize = store->GetU64(ddi::kMain, "chunkSize", ddi::kDefaultChunkSize);
        res.validBytes = store->GetU64(ddi::kMain, "validBytes", "0");
        if (!res.layout.Valid() ||
            (res.layout.totalSize != 0 && res.validBytes > res.layout.totalSize)) {
            return PYR_INVALID_DDI;
        }
        // An unknown size (0) is never complete: totalSize 1000 with validBytes 1000 is complete,
        // but totalSize 0 with validBytes 0 is not.
        res.complete = res.layout.totalSize != 0 && res.validBytes == res.layout.totalSize;
        // A download with any valid bytes owns its files even without the flag.
        res.ownFiles = res.validBytes != 0 || store->GetText(ddi::kMain, "companions_owned") == "1";
        const uint64_t preload = store->GetU32(ddi::kMain, "preloadSize", "0");
        // Capped at the total: preloadSize 4096 with totalSize 1000 gives 1000, and an unknown
        // totalSize of 0 gives 0.
        res.preloadSize = static_cast<uint32_t>(std::min(preload, res.layout.totalSize));

        // The auxiliary file always lands in the download directory, under its file name only
        // (restored from the service's record: beside the output, where the download made it).
        const std::string depSrc = store->GetText(ddi::kMain, "dep_src");
        const std::string depDst = store->GetText(ddi::kMain, "dep_dst");
        // Any non-empty value counts as complete.
        res.depComplete = !store->GetText(ddi::kMain, "dep_complete").empty();
        res.depId = store->GetText(ddi::kMain, "dep_id");
        // An auxiliary file exists only when both keys are set; with either one empty, depSrc and
        // depDst stay empty.
        if (!depSrc.empty() && !depDst.empty()) {
            std::u16string dst;
            if (!Wide(depSrc, &res.depSrc) || !Wide(depDst, &dst)) {
                return PYR_INVALID_DDI;
            }
            // As with the three names, only the file-name part of "dep_dst" survives.
            const std::u16string fileName = kvpm::FileNameAndExtension(dst);
            const std::u16string directory = request.absolutePaths
                                                 ? kvpm::DriveAndDirectory(res.outFilename)
                                                 : request.downloadDirectory;
            if (!IsUsableFileName(fileName) || directory.empty()) {
                return PYR_INVALID_DDI;
            }
            res.depDst = kvpm::FullPath(JoinPath(directory, fileName));
        }
        // Checked last so that every failure path returns before *out is assigned; *out changes
        // only on PYR_OK.
        if (!ok) {
            return PYR_INVALID_DDI;
        }
        *out = std::move(res);
        return PYR_OK;
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
}

PYRResult ParsePreloadData(std::string_view text, uint32_t count, std::vector<uint8_t>* out) {
    // Cleared first, so a failed parse leaves only the bytes read before the bad token.
    out->clear();
    try {
        size_t pos = 0;
        // Parsing stops once count bytes are read; text after that is not examined, and a count of
        // 0 returns PYR_OK with no bytes.
        while (out->size() < count) {
            while (pos < text.size() &&
                   (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' ||
                    text[pos] == '\r' || text[pos] == '\f' || text[pos] == '\v')) {
                ++pos;
            }
            if (pos == text.size()) {
                return PYR_INVALID_DDI; // fewer numbers than bytes announced
            }
            // The "0x" is skipped only when a hex digit follows it. A bare "0x" is read as the
            // digit 0 followed by 'x', which then fails the separator test.
            if (text.size() - pos > 2 && text[pos] == '0' && (text[pos + 1] | 0x20) == 'x' &&
                kvpm::HexDigitValue(text[pos + 2]) >= 0) {
                pos += 2;
            }
            unsigned value = 0;
            size_t digits = 0;
            for (int d; pos < text.size() && (d = kvpm::HexDigitValue(text[pos])) >= 0; ++pos) {
                // Masking at each step keeps only the last two digits: "0x1FF" yields 0x01, then
                // 0x1F, then 0xFF. Digits are always hexadecimal, so "10" is 16.
                value = ((value << 4) | static_cast<unsigned>(d)) & 0xFFu; // the low 8 bits
                ++digits;
            }
            const bool separated = pos == text.size() || text[pos] == ' ' || text[pos] == '\t' ||
                                   text[pos] == '\n' || text[pos] == '\r' || text[pos] == '\f' ||
                                   text[pos] == '\v';
            // A number must be followed by white space or the end of the text: "12,34" is refused.
            if (digits == 0 || !separated) {
                return PYR_INVALID_DDI;
            }
            out->push_back(static_cast<uint8_t>(value));
        }
        return PYR_OK;
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
}

PYRResult SaveJobDescriptor(DescriptorStore* store, const DescriptorSaveState& state,
                            const std::u16string& path) {
    std::string nativePath;
    // The path is converted before anything is written, so an unconvertible path leaves both the
    // ".ddr" and the store untouched.
    if (!kvpm::ToNativePath(path, nativePath)) {
        return PYR_FAIL;
    }
    // Without a bitmap the store is saved as it stands, with no keys refreshed.
    if (!state.open) {
        return store->Save(nativePath);
    }
    const PYRResult r = UpdateJobDescriptor(store, state);
    // The store is saved only after the bitmap and the keys were updated successfully.
    return r != PYR_OK ? r : store->Save(nativePath);
}

PYRResult UpdateJobDescriptor(DescriptorStore* store, const DescriptorSaveState& state) {
    const uint64_t n = state.layout.BitmapBytes();
    // The bitmap goes to the ".ddr" first. If that fails, no key of the store has been changed
    // yet.
    if (state.ddrFile == nullptr || state.bitmap == nullptr || !state.ddrFile->SeekTo(0) ||
        !state.ddrFile->WriteAll(state.bitmap, static_cast<size_t>(n))) {
        return PYR_FAIL;
    }
    try {
        const bool complete =
            state.layout.totalSize != 0 && state.validBytes == state.layout.totalSize;
        store->SetU64(ddi::kMain, "totalSize", state.layout.totalSize);
        store->SetU64(ddi::kMain, "chunkSize", state.layout.chunkSize);
        store->SetU64(ddi::kMain, "validBytes", state.validBytes);
        // Stores the current time_t value as an unsigned number.
        store->SetU64(ddi::kMain, "timestamp", static_cast<uint64_t>(std::time(nullptr)));
        store->Set(ddi::kMain, "bCanSeek", complete || state.canSeek ? "1" : "0");
        // Conversion failures across all four names are gathered into one flag. The keys set
        // before a failure remain in the store even when PYR_FAIL is returned.
        bool ok = true;
        store->Set(ddi::kMain, "src_uri", Utf8(state.source, &ok));
        store->Set(ddi::kMain, "out_filename", Utf8(state.outFilename, &ok));
        store->Set(ddi::kMain, "ddp_filename", Utf8(state.ddpFilename, &ok));
        store->Set(ddi::kMain, "ddr_filename", Utf8(state.ddrFilename, &ok));
        // The payload and ".ddr" named are this download's own, whatever validBytes says: opened
        // again, it resumes them rather than making a second pair beside them.
        store->Set(ddi::kMain, "companions_owned", "1");
        // An empty payload identity leaves any earlier "ddp_id" in place rather than erasing it.
        if (!state.payloadId.empty()) {
            store->Set(ddi::kMain, "ddp_id", state.payloadId);
        }
        if (!ok) {
            return PYR_FAIL;
        }
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
    return PYR_OK;
}
