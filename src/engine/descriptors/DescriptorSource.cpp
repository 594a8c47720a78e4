// Making a descriptor out of a source: reading a ".ddi" or ".torrent" address, and building the
// descriptor of a torrent or of an "http://" address.
#include "engine/descriptors/DescriptorSource.h"

#include "engine/descriptors/ChunkLayout.h"
#include "engine/descriptors/DescriptorText.h"
#include "engine/descriptors/FileNaming.h"
#include "http/UrlDecode.h"
#include "metainfo/MetaInfo.h"
#include "os/PathUtils.h"
#include "urifile/UriFileFactory.h"

#include <chrono>
#include <new>
#include <thread>

using ddi_text::Utf8;
using ddi_text::Wide;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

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

class UriFileOwner {
public:
    ~UriFileOwner() { ReleaseUriFile(file, false); }
    IUriFile* file = nullptr;
};

bool Stopped(const KorvoOS::StopFlag* stop) {
    return stop != nullptr && stop->load(std::memory_order_relaxed) != 0;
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

namespace {

// Why a torrent cannot become a download here (a PYR_CAUSE_TORRENT_ number), 0 when it can or when
// it is no torrent at all. A torrent missing only its name or length is no download either, but
// a malformed one: it is told as PYR_INVALID_DDI, as before.
int32_t TorrentRefusal(const MetaInfo& torrent) {
    switch (torrent.Shape()) {
    case TorrentShape::kMultiFile:
        return PYR_CAUSE_TORRENT_MULTI_FILE;
    case TorrentShape::kV2Only:
        return PYR_CAUSE_TORRENT_V2_ONLY;
    case TorrentShape::kNoPieceLength:
        return PYR_CAUSE_TORRENT_PIECE_LENGTH;
    case TorrentShape::kSingleFile:
        return ChunkLayout{torrent.TotalLength(), torrent.PieceLength()}.Valid()
                   ? 0
                   : PYR_CAUSE_TORRENT_PIECE_LENGTH;
    case TorrentShape::kNotATorrent:
    case TorrentShape::kIncomplete:
        break;
    }
    return 0;
}

} // namespace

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
        out->Set(ddi::kPluginList, "libtorrent", ddi::kTorrentPluginKind);
        out->Set(std::string(ddi::kPluginSectionPrefix) + "libtorrent", "tor_filename", depDst);
        return PYR_OK;
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
}

PYRResult DescriptorFromSource(std::u16string_view address, PYRResult fetchResult,
                               std::string_view bytes, DescriptorStore* out, int32_t* cause) {
    if (cause != nullptr) {
        *cause = 0;
    }
    try {
        if (fetchResult == PYR_OK) {
            DescriptorStore parsed;
            if (parsed.Parse(bytes) == PYR_OK) {
                *out = std::move(parsed);
                return PYR_OK;
            }
            MetaInfo torrent;
            fetchResult = torrent.Parse(bytes.data(), bytes.size());
            if (const int32_t refused = TorrentRefusal(torrent); refused != 0) {
                if (cause != nullptr) {
                    *cause = refused;
                }
                return PYR_PLUGIN_ERROR;
            }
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
