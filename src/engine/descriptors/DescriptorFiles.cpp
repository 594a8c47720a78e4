// The open phase of a download (DownloadDescriptor): the files on disk checked against what the
// descriptor claims, the payload opened, the auxiliary file fetched and the preload data written.
#include "engine/descriptors/DescriptorText.h"
#include "engine/descriptors/DownloadDescriptor.h"
#include "engine/descriptors/FileNaming.h"
#include "os/PathUtils.h"

#include <new>

using ddi_text::Utf8;
using ddi_text::Wide;

namespace {

// Creates `*path` new under the unique-name rule and writes `bytes` into it. A file that could not
// be written whole is removed again.
PYRResult WriteNewFile(std::u16string* path, std::string_view bytes) {
    const std::u16string dir = kvpm::DriveAndDirectory(*path);
    if (!dir.empty() && !CreateDirectories(dir)) {
        return PYR_FAIL;
    }
    UrlFile file;
    const uint32_t flags = kvpm::kFileUrlWrite | kvpm::kFileUrlCreate | kvpm::kFileUrlExclusive;
    if (!ApplyUniqueNameRule(path, [&](const std::u16string& candidate) {
            if (file.Open(candidate, flags)) {
                return NameAttempt::kDone;
            }
            return kvpm::Exists(candidate) ? NameAttempt::kTaken : NameAttempt::kFailed;
        })) {
        return PYR_FAIL;
    }
    if (!file.WriteAll(bytes.data(), bytes.size())) {
        file.Close();
        kvpm::FileUrlDelete(kvpm::PathToFileUrl(*path).c_str());
        return PYR_FAIL;
    }
    return PYR_OK;
}

} // namespace

PYRResult DownloadDescriptor::Open(const DescriptorOpenRequest& request) {
    payload_.Close();
    store_.Clear();
    resolved_ = ResolvedDescriptor{};
    preload_.clear();
    std::string bytes;
    PYRResult r = FetchDescriptorSource(request.source, request.stop, &bytes);
    r = DescriptorFromSource(request.source, r, bytes, &store_, &cause_);
    if (r != PYR_OK) {
        return r;
    }
    r = ResolveDescriptor(&store_, request, &resolved_);
    if (r != PYR_OK) {
        // Nothing unresolved stays to be saved (a failed job's descriptor is its restart's).
        store_.Clear();
        return r;
    }
    r = CheckFilesOnDisk();
    if (r != PYR_OK || resolved_.complete) {
        return r;
    }
    r = OpenPayload();
    if (r == PYR_OK) {
        r = FetchAuxiliaryFile(request);
    }
    if (r == PYR_OK) {
        r = ApplyPreload();
    }
    if (r != PYR_OK) {
        payload_.Close();
    }
    return r;
}

// How many numbered output names a restart looks at for a payload renamed after its last save.
constexpr uint32_t kOutputSearch = 100;

namespace {

bool BitmapClaimsEveryChunk(const std::u16string& ddrFilename, const ChunkLayout& layout) {
    UrlFile ddr;
    std::vector<uint8_t> bits;
    try {
        bits.resize(static_cast<size_t>(layout.BitmapBytes()));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!ddr.Open(ddrFilename, kvpm::kFileUrlRead) || !ddr.ReadAll(bits.data(), bits.size())) {
        return false;
    }
    for (uint64_t i = 0; i < layout.ChunkCount(); ++i) {
        if (!ChunkLayout::BitSet(bits.data(), i)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool FindRenamedOutput(const DescriptorStore& store, std::u16string* output) {
    const ChunkLayout layout{store.GetU64(ddi::kMain, "totalSize", "0"),
                             store.GetU64(ddi::kMain, "chunkSize", ddi::kDefaultChunkSize)};
    const std::string id = store.GetText(ddi::kMain, "ddp_id");
    std::u16string out, ddp, ddr;
    uint64_t size = 0;
    if (layout.totalSize == 0 || !layout.Valid() || id.empty() ||
        !kvpm::Utf8ToUtf16(store.GetText(ddi::kMain, "out_filename"), out) ||
        !kvpm::Utf8ToUtf16(store.GetText(ddi::kMain, "ddp_filename"), ddp) ||
        !kvpm::Utf8ToUtf16(store.GetText(ddi::kMain, "ddr_filename"), ddr) || out.empty() ||
        ddr.empty() || UrlFileSize(ddp, &size) || !BitmapClaimsEveryChunk(ddr, layout)) {
        return false;
    }
    for (uint32_t n = 0; n <= kOutputSearch; ++n) {
        const std::u16string candidate = n == 0 ? out : NumberedFileName(out, n);
        std::string candidateId;
        if (UrlFileSize(candidate, &size) && size == layout.totalSize &&
            UrlFileIdentity(candidate, &candidateId) && SameFileIdentity(id, candidateId)) {
            *output = candidate;
            return true;
        }
    }
    return false;
}

bool DownloadDescriptor::OwnsBitmapFile() const {
    // Without a saved identity (an older descriptor) the name is taken as it stands.
    const std::string id = store_.GetText(ddi::kMain, "ddr_id");
    return id.empty() || FileHasIdentity(resolved_.ddrFilename, id);
}

PYRResult DownloadDescriptor::StartAfresh() {
    if (kvpm::Exists(resolved_.ddrFilename) && !OwnsBitmapFile()) {
        LeaveNamesToOthers(); // its ".ddr" name is another download's now
        return PYR_OK;
    }
    // The ".ddr" goes before any new payload exists: its claims belong to bytes that are gone,
    // and no crash may leave them beside the new file's.
    if (!DeleteNamedFile(resolved_.ddrFilename) && kvpm::Exists(resolved_.ddrFilename)) {
        return PYR_FAIL;
    }
    resolved_.validBytes = 0;
    resolved_.complete = false;
    resolved_.ownFiles = true; // the names stay this download's: its files are made anew
    store_.Set(ddi::kMain, "validBytes", "0");
    return PYR_OK;
}

void DownloadDescriptor::LeaveNamesToOthers() {
    // Another file stands under a name of this download's (the name was freed and taken by
    // another download): it is not this download's. The download starts afresh under names of its
    // own, touching no file of another's; its own ".ddr", if still there, claims chunks of a
    // payload that is gone and goes.
    if (kvpm::Exists(resolved_.ddrFilename) && !store_.GetText(ddi::kMain, "ddr_id").empty() &&
        OwnsBitmapFile()) {
        DeleteNamedFile(resolved_.ddrFilename);
    }
    resolved_.ownFiles = false;
    resolved_.validBytes = 0;
    resolved_.complete = false;
    store_.Set(ddi::kMain, "validBytes", "0");
}

PYRResult DownloadDescriptor::CheckFilesOnDisk() {
    const uint64_t total = resolved_.layout.totalSize;
    const std::string id = store_.GetText(ddi::kMain, "ddp_id");
    uint64_t size = 0;
    if (resolved_.complete) {
        // A finished download is only as good as its output file, and only its own file: the
        // payload it renamed (same identity). A descriptor saved before a clear or an eviction
        // deleted the output may name a file another download has finished under that name since.
        std::string outputId;
        const bool present = UrlFileIdentity(resolved_.outFilename, &outputId);
        const bool own = present && (id.empty() || SameFileIdentity(id, outputId));
        if (own && UrlFileSize(resolved_.outFilename, &size) && size == total) {
            return PYR_OK;
        }
        if (FileHasIdentity(resolved_.ddpFilename, id)) {
            // Saved as finished, but cut off before its payload became the output: the payload
            // is whole, and resumed it finishes again.
            resolved_.complete = false;
            return PYR_OK;
        }
        if (present && !own) {
            // Renamed under a numbered name (the output name was taken), or another's file.
            if (AdoptRenamedOutput()) {
                return PYR_OK;
            }
        }
        // Its payload was renamed to the output: a file under the payload's name is another's.
        if ((present && !own) || kvpm::Exists(resolved_.ddpFilename)) {
            LeaveNamesToOthers();
            return PYR_OK;
        }
        return StartAfresh();
    }
    if (!resolved_.ownFiles) {
        return PYR_OK; // a fresh download
    }
    if (UrlFileSize(resolved_.ddpFilename, &size)) {
        if (id.empty() || FileHasIdentity(resolved_.ddpFilename, id)) {
            return PYR_OK; // a payload to resume (LoadBitmap trims what it lacks)
        }
        LeaveNamesToOthers();
        return PYR_OK;
    }
    // The payload is gone. Completion claims every chunk in the ".ddr" before it renames the
    // payload to the output (under the unique-name rule), so a download that finished after its
    // last save is recognised here instead of being fetched again beside its own output: the
    // output is the file, of the total size, that is the saved payload itself (same identity).
    if (AdoptRenamedOutput()) {
        resolved_.validBytes = total;
        resolved_.complete = true;
        store_.SetU64(ddi::kMain, "validBytes", total);
        return PYR_OK;
    }
    return StartAfresh();
}

// The saved payload, found whole under another name (FindRenamedOutput), becomes the output.
bool DownloadDescriptor::AdoptRenamedOutput() {
    std::u16string renamed;
    bool ok = true;
    if (!FindRenamedOutput(store_, &renamed)) {
        return false;
    }
    const std::string renamed8 = Utf8(renamed, &ok);
    if (!ok) {
        return false;
    }
    resolved_.outFilename = renamed;
    store_.Set(ddi::kMain, "out_filename", renamed8);
    return true;
}

PYRResult DownloadDescriptor::OpenPayload() {
    std::u16string path = resolved_.ddpFilename;
    const std::u16string dir = kvpm::DriveAndDirectory(path);
    if (!dir.empty() && !CreateDirectories(dir)) {
        return PYR_FAIL;
    }
    const uint32_t flags =
        kvpm::kFileUrlRead | kvpm::kFileUrlWrite | kvpm::kFileUrlCreate | kvpm::kFileUrlSparse;
    if (resolved_.ownFiles) {
        if (!payload_.Open(path, flags)) { // resume: keep what is there
            return PYR_FAIL;
        }
        RecordPayloadIdentity();
        return PYR_OK;
    }
    if (!ApplyUniqueNameRule(&path, [&](const std::u16string& candidate) {
            if (payload_.Open(candidate, flags | kvpm::kFileUrlExclusive)) {
                return NameAttempt::kDone;
            }
            return kvpm::Exists(candidate) ? NameAttempt::kTaken : NameAttempt::kFailed;
        })) {
        return PYR_FAIL;
    }
    bool ok = true;
    const std::string path8 = Utf8(path, &ok);
    resolved_.ddpFilename = std::move(path);
    store_.Set(ddi::kMain, "ddp_filename", path8);
    RecordPayloadIdentity();
    return PYR_OK;
}

void DownloadDescriptor::RecordPayloadIdentity() {
    // From the first save on, the descriptor names its payload (and the output the payload
    // becomes) by identity as well as by name, even when the download finishes before the payload
    // was ever saved half-done.
    std::string id;
    if (UrlFileIdentity(resolved_.ddpFilename, &id)) {
        store_.Set(ddi::kMain, "ddp_id", id);
    } else {
        store_.Set(ddi::kMain, "ddp_id", "");
    }
}

PYRResult DownloadDescriptor::FetchAuxiliaryFile(const DescriptorOpenRequest& request) {
    if (resolved_.depSrc.empty() || resolved_.depDst.empty()) {
        return PYR_OK;
    }
    bool ok = true;
    const std::string oldName = Utf8(kvpm::FileNameAndExtension(resolved_.depDst), &ok);
    if (resolved_.depComplete && !AuxiliaryFileStillOwn()) {
        // The file this download stored is gone, or the name holds another file now: it is
        // fetched again into a file of its own, and the other file is left alone.
        resolved_.depComplete = false;
        resolved_.depId.clear();
    }
    if (!resolved_.depComplete) {
        std::string bytes;
        PYRResult r = FetchDescriptorSource(resolved_.depSrc, request.stop, &bytes);
        if (r != PYR_OK) {
            return r;
        }
        std::u16string path = resolved_.depDst;
        r = WriteNewFile(&path, bytes);
        if (r != PYR_OK) {
            return r;
        }
        const std::string newName = Utf8(kvpm::FileNameAndExtension(path), &ok);
        if (ok) {
            store_.Set(ddi::kMain, "dep_dst", newName); // a numbered name replaces the stored one
        }
        // Made by this download: the identity is what lets its removal delete it, and only it.
        std::string id;
        resolved_.depId = UrlFileIdentity(path, &id) ? id : std::string();
        store_.Set(ddi::kMain, "dep_id", resolved_.depId);
        resolved_.depDst = std::move(path);
        resolved_.depComplete = true;
        store_.Set(ddi::kMain, "dep_complete", "1");
    }
    // Plug-ins learn only the work directory, so every plug-in option naming the auxiliary file
    // (by its file name, or by the full path an earlier open wrote) gets the full path it has now.
    const std::string fullPath = Utf8(resolved_.depDst, &ok);
    if (!ok) {
        return PYR_INVALID_DDI;
    }
    const std::string prefix = ddi::kPluginSectionPrefix;
    std::vector<std::string> sections;
    for (const auto& [sectionName, keys] : store_.All()) {
        auto it = keys.find("tor_filename");
        std::u16string named;
        if (sectionName.compare(0, prefix.size(), prefix) == 0 && it != keys.end() &&
            Wide(it->second, &named) && Utf8(kvpm::FileNameAndExtension(named), &ok) == oldName) {
            sections.push_back(sectionName);
        }
    }
    for (const std::string& section : sections) {
        store_.Set(section, "tor_filename", fullPath);
    }
    return PYR_OK;
}

bool DownloadDescriptor::AuxiliaryFileStillOwn() const {
    std::string current;
    if (!UrlFileIdentity(resolved_.depDst, &current)) {
        return false;
    }
    // A record from before identities were kept names its file by name alone: it is used, but
    // never deleted (depId stays empty).
    return resolved_.depId.empty() || SameFileIdentity(resolved_.depId, current);
}

PYRResult DownloadDescriptor::ApplyPreload() {
    if (resolved_.preloadSize == 0) {
        return PYR_OK;
    }
    PYRResult r = ParsePreloadData(store_.GetText(ddi::kMain, "preloadData"), resolved_.preloadSize,
                                   &preload_);
    if (r != PYR_OK) {
        return r;
    }
    if (!payload_.WriteAll(preload_.data(), preload_.size()) || !payload_.SeekTo(0)) {
        return PYR_FAIL;
    }
    if (resolved_.validBytes == 0) {
        resolved_.validBytes = resolved_.preloadSize;
        resolved_.complete = resolved_.validBytes == resolved_.layout.totalSize;
    }
    return PYR_OK;
}
