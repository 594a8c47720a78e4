#include "engine/descriptors/DownloadDescriptor.h"

#include "engine/descriptors/FileNaming.h"
#include "http/UrlDecode.h"
#include "metainfo/MetaInfo.h"
#include "os/PathUtils.h"
#include "os/TextConvert.h"
#include "urifile/UriFileFactory.h"

#include <chrono>
#include <ctime>
#include <new>
#include <thread>

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::string Utf8(std::u16string_view text, bool* ok) {
    std::string out;
    if (!kvpm::Utf16ToUtf8(text, out)) {
        *ok = false;
    }
    return out;
}

bool Wide(std::string_view text, std::u16string* out) {
    return kvpm::Utf8ToUtf16(text, *out);
}

char16_t Lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c;
}

// The largest source read whole, by the extension of the address's file-name part (after its
// last '/' or '\', in any case): ".ddi" sources hold descriptor text (or a small torrent) and are
// read up to DescriptorStore::kMaxTextSize bytes; ".torrent" sources hold torrent metainfo, read up
// to kMaxTorrentSourceSize. 0 for any other address: it is no descriptor source.
uint64_t SourceSizeLimit(std::u16string_view address) {
    const size_t slash = address.find_last_of(u"/\\");
    std::u16string_view name =
        slash == std::u16string_view::npos ? address : address.substr(slash + 1);
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos) {
        return 0;
    }
    std::u16string ext(name.substr(dot));
    for (char16_t& c : ext) {
        c = Lower(c);
    }
    if (ext == u".ddi") {
        return DescriptorStore::kMaxTextSize;
    }
    return ext == u".torrent" ? ddi::kMaxTorrentSourceSize : 0;
}

// The file-name part of the percent-decoded address, cut at its first '?'. An address whose
// decoded form is not UTF-8 text keeps its escapes undecoded rather than failing the open.
std::u16string DecodedFileName(std::u16string_view address) {
    std::u16string path(address);
    std::string decoded;
    std::u16string wide;
    if (KorvoNet::DecodeUrl(address, &decoded) == UF_OK && Wide(decoded, &wide)) {
        path = std::move(wide);
    }
    const size_t query = path.find(u'?');
    if (query != std::u16string::npos) {
        path.resize(query);
    }
    return kvpm::FileNameAndExtension(path);
}

// Fills the parts every built descriptor shares: header, names and source.
PYRResult BuildCommon(std::u16string_view address, std::u16string_view name, DescriptorStore* out) {
    bool ok = true;
    const std::string name8 = Utf8(name, &ok);
    const std::string address8 = Utf8(address, &ok);
    if (!ok) {
        return PYR_INVALID_DDI;
    }
    out->Set(ddi::kHeader, "fileType", "DDI");
    out->Set(ddi::kHeader, "version", "1.0");
    out->Set(ddi::kMain, "out_filename", name8);
    out->Set(ddi::kMain, "ddp_filename", name8 + ".ddp");
    out->Set(ddi::kMain, "ddr_filename", name8 + ".ddr");
    out->Set(ddi::kMain, "src_uri", address8);
    return PYR_OK;
}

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
    if (name8.empty() || !Wide(name8, &name)) {
        return false;
    }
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

class UriFileOwner {
public:
    ~UriFileOwner() { ReleaseUriFile(file, false); }
    IUriFile* file = nullptr;
};

bool Stopped(const KorvoOS::StopFlag* stop) {
    return stop != nullptr && stop->load(std::memory_order_relaxed) != 0;
}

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

PYRResult FetchDescriptorSource(std::u16string_view address, const KorvoOS::StopFlag* stop,
                                std::string* bytes) {
    bytes->clear();
    const uint64_t limit = SourceSizeLimit(address);
    if (limit == 0) {
        return PYR_INVALID_DDI;
    }
    const std::u16string uri(address);
    UriFileParams params;
    params.uri = uri.c_str();
    UriFileOwner source;
    if (CreateUriFile(params, nullptr, nullptr, &source.file) != UF_OK || !source.file) {
        return PYR_FAIL;
    }
    IUriFile* file = source.file;
    uint64_t size = 0;
    if (file->GetInfo(UF_INFO_TOTAL_SIZE, &size) != UF_OK) {
        return PYR_FAIL;
    }
    if (size > limit) {
        return PYR_INVALID_DDI;
    }
    try {
        bytes->resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
    if (size == 0) {
        return PYR_OK;
    }
    if (file->Seek(0, SEEK_FROM_START) != UF_OK) {
        return PYR_FAIL;
    }
    // A server that offers no ranges sends the whole resource anyway, and a transfer that is not
    // answering yet gets the range asked for by the reads below.
    const UFResult requested = file->RequestRange(0, size, 0);
    if (requested != UF_OK && requested != UF_NOT_SUPPORTED && requested != UF_PENDING) {
        return PYR_FAIL;
    }
    // Wait until every byte is there. Each pass reads what has arrived without blocking (which
    // also drives the transfer), so the stop flag is seen at least every 10 ms.
    for (;;) {
        uint64_t missing = 0, missingLength = size;
        if (file->FindMissingRange(&missing, &missingLength) != UF_OK) {
            return PYR_FAIL;
        }
        if (missingLength == 0) {
            break;
        }
        int32_t state = UF_STATE_CONNECTING;
        if (Stopped(stop) || (file->GetState(&state) == UF_OK && state == UF_STATE_FAILED)) {
            return PYR_FAIL;
        }
        uint32_t got = static_cast<uint32_t>(missingLength);
        const UFResult r = file->ReadAt(missing, bytes->data() + missing, &got, false);
        if (r != UF_OK && r != UF_PENDING) {
            return PYR_FAIL;
        }
        if (r != UF_OK || got == 0) {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    uint32_t got = static_cast<uint32_t>(size);
    if (file->ReadAt(0, bytes->data(), &got, true) != UF_OK || got != size) {
        return PYR_FAIL;
    }
    return PYR_OK;
}

PYRResult BuildHttpDescriptor(std::u16string_view address, DescriptorStore* out) {
    try {
        const std::u16string name = SanitizeFileName(DecodedFileName(address));
        PYRResult r = BuildCommon(address, name, out);
        if (r != PYR_OK) {
            return r;
        }
        out->SetU64(ddi::kMain, "chunkSize", ddi::kHttpChunkSize);
        out->Set(ddi::kPluginList, "urifile1", "UriFile");
        out->Set(std::string(ddi::kPluginSectionPrefix) + "urifile1", "uri",
                 out->GetText(ddi::kMain, "src_uri"));
        return PYR_OK;
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
}

PYRResult BuildTorrentDescriptor(std::u16string_view address, const MetaInfo& torrent,
                                 DescriptorStore* out) {
    try {
        std::u16string torrentName;
        const std::string rawName = torrent.Name();
        if (rawName.find('\0') != std::string::npos || !Wide(rawName, &torrentName)) {
            return PYR_INVALID_DDI;
        }
        const std::u16string name = SanitizeFileName(torrentName);
        PYRResult r = BuildCommon(address, name, out);
        if (r != PYR_OK) {
            return r;
        }
        // The stored torrent is named after the download, never after the source: a source named
        // "x.ddi" stored as "x.ddi" would be taken for a descriptor of the download directory
        // (and deleted with the stale ones there).
        const std::string depDst = out->GetText(ddi::kMain, "out_filename") + ".torrent";
        out->Set(ddi::kMain, "dep_src", out->GetText(ddi::kMain, "src_uri"));
        out->Set(ddi::kMain, "dep_dst", depDst);
        out->SetU64(ddi::kMain, "totalSize", torrent.TotalLength());
        out->SetU64(ddi::kMain, "chunkSize", torrent.PieceLength());
        out->Set(ddi::kPluginList, "libtorrent", "libtorrent-rb");
        out->Set(std::string(ddi::kPluginSectionPrefix) + "libtorrent", "tor_filename", depDst);
        return PYR_OK;
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
}

PYRResult DescriptorFromSource(std::u16string_view address, PYRResult fetchResult,
                               std::string_view bytes, DescriptorStore* out) {
    try {
        if (fetchResult == PYR_OK) {
            DescriptorStore parsed;
            if (parsed.Parse(bytes) == PYR_OK) {
                *out = std::move(parsed);
                return PYR_OK;
            }
            MetaInfo torrent;
            fetchResult = torrent.Parse(bytes.data(), bytes.size());
            if (fetchResult == PYR_OK) {
                DescriptorStore built;
                PYRResult r = BuildTorrentDescriptor(address, torrent, &built);
                if (r == PYR_OK) {
                    *out = std::move(built);
                }
                return r;
            }
        }
        if (fetchResult == PYR_INVALID_DDI &&
            (address.substr(0, 7) == u"http://" || address.substr(0, 8) == u"https://")) {
            DescriptorStore built;
            PYRResult r = BuildHttpDescriptor(address, &built);
            if (r == PYR_OK) {
                *out = std::move(built);
            }
            return r;
        }
        return fetchResult;
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
}

void DropServiceKeys(DescriptorStore* store) {
    static constexpr const char* kMainKeys[] = {
        "validBytes", "companions_owned", "ddp_id",    "ddr_id",   "dep_complete",
        "dep_id",     "sourceRestarts",   "timestamp", "bCanSeek",
    };
    const std::string prefix = ddi::kPluginSectionPrefix;
    std::vector<std::string> sections;
    for (const auto& [name, keys] : store->All()) {
        if (name == ddi::kMain || (name.compare(0, prefix.size(), prefix) == 0 &&
                                   name != ddi::kPluginList && keys.count("validator") != 0)) {
            sections.push_back(name);
        }
    }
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
        if (!request.absolutePaths) {
            DropServiceKeys(store);
        }
        ResolvedDescriptor res;
        std::string fileType = store->GetText(ddi::kHeader, "fileType");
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
                if ((*n.path)[0] != u'/' || kvpm::FullPath(*n.path) != *n.path ||
                    kvpm::DriveAndDirectory(*n.path) != directory) {
                    return PYR_INVALID_DDI;
                }
            }
        }
        bool ok = true;
        for (auto& n : names) {
            store->Set(ddi::kMain, n.key, Utf8(*n.path, &ok));
        }
        res.source = request.source;
        const std::string srcUri = store->GetText(ddi::kMain, "src_uri");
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
        res.complete = res.layout.totalSize != 0 && res.validBytes == res.layout.totalSize;
        res.ownFiles = res.validBytes != 0 || store->GetText(ddi::kMain, "companions_owned") == "1";
        const uint64_t preload = store->GetU32(ddi::kMain, "preloadSize", "0");
        res.preloadSize = static_cast<uint32_t>(std::min(preload, res.layout.totalSize));

        // The auxiliary file always lands in the download directory, under its file name only
        // (restored from the service's record: beside the output, where the download made it).
        const std::string depSrc = store->GetText(ddi::kMain, "dep_src");
        const std::string depDst = store->GetText(ddi::kMain, "dep_dst");
        res.depComplete = !store->GetText(ddi::kMain, "dep_complete").empty();
        res.depId = store->GetText(ddi::kMain, "dep_id");
        if (!depSrc.empty() && !depDst.empty()) {
            std::u16string dst;
            if (!Wide(depSrc, &res.depSrc) || !Wide(depDst, &dst)) {
                return PYR_INVALID_DDI;
            }
            const std::u16string fileName = kvpm::FileNameAndExtension(dst);
            const std::u16string directory = request.absolutePaths
                                                 ? kvpm::DriveAndDirectory(res.outFilename)
                                                 : request.downloadDirectory;
            if (!IsUsableFileName(fileName) || directory.empty()) {
                return PYR_INVALID_DDI;
            }
            res.depDst = kvpm::FullPath(JoinPath(directory, fileName));
        }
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
    out->clear();
    try {
        size_t pos = 0;
        while (out->size() < count) {
            while (pos < text.size() &&
                   (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' ||
                    text[pos] == '\r' || text[pos] == '\f' || text[pos] == '\v')) {
                ++pos;
            }
            if (pos == text.size()) {
                return PYR_INVALID_DDI; // fewer numbers than bytes announced
            }
            if (text.size() - pos > 2 && text[pos] == '0' && (text[pos + 1] | 0x20) == 'x' &&
                kvpm::HexDigitValue(text[pos + 2]) >= 0) {
                pos += 2;
            }
            unsigned value = 0;
            size_t digits = 0;
            for (int d; pos < text.size() && (d = kvpm::HexDigitValue(text[pos])) >= 0; ++pos) {
                value = ((value << 4) | static_cast<unsigned>(d)) & 0xFFu; // the low 8 bits
                ++digits;
            }
            const bool separated = pos == text.size() || text[pos] == ' ' || text[pos] == '\t' ||
                                   text[pos] == '\n' || text[pos] == '\r' || text[pos] == '\f' ||
                                   text[pos] == '\v';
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
    if (!kvpm::ToNativePath(path, nativePath)) {
        return PYR_FAIL;
    }
    if (!state.open) {
        return store->Save(nativePath);
    }
    const PYRResult r = UpdateJobDescriptor(store, state);
    return r != PYR_OK ? r : store->Save(nativePath);
}

PYRResult UpdateJobDescriptor(DescriptorStore* store, const DescriptorSaveState& state) {
    const uint64_t n = state.layout.BitmapBytes();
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
        store->SetU64(ddi::kMain, "timestamp", static_cast<uint64_t>(std::time(nullptr)));
        store->Set(ddi::kMain, "bCanSeek", complete || state.canSeek ? "1" : "0");
        bool ok = true;
        store->Set(ddi::kMain, "src_uri", Utf8(state.source, &ok));
        store->Set(ddi::kMain, "out_filename", Utf8(state.outFilename, &ok));
        store->Set(ddi::kMain, "ddp_filename", Utf8(state.ddpFilename, &ok));
        store->Set(ddi::kMain, "ddr_filename", Utf8(state.ddrFilename, &ok));
        // The payload and ".ddr" named are this download's own, whatever validBytes says: opened
        // again, it resumes them rather than making a second pair beside them.
        store->Set(ddi::kMain, "companions_owned", "1");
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

PYRResult DownloadDescriptor::Open(const DescriptorOpenRequest& request) {
    payload_.Close();
    store_.Clear();
    resolved_ = ResolvedDescriptor{};
    preload_.clear();
    std::string bytes;
    PYRResult r = FetchDescriptorSource(request.source, request.stop, &bytes);
    r = DescriptorFromSource(request.source, r, bytes, &store_);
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
