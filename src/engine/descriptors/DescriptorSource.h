// Making a descriptor out of a source: an existing ".ddi" document, a torrent, or an "http://"
// address. The descriptor's section names and the limits of its sources live here too.
#pragma once

#include "KorvoDownloadManager.h"
#include "engine/descriptors/DescriptorStore.h"
#include "os/KorvoThread.h"

#include <cstdint>
#include <string>
#include <string_view>

class MetaInfo;

namespace ddi {
inline constexpr const char* kHeader = "header";
inline constexpr const char* kMain = "ddi-1.0";
inline constexpr const char* kPluginList = "ddi-plugin-list-1.0";
inline constexpr const char* kPluginSectionPrefix = "ddi-plugin-";
// The kind of plug-in a torrent's descriptor lists (instance "libtorrent").
inline constexpr const char* kTorrentPluginKind = "libtorrent-rb";
inline constexpr uint64_t kHttpChunkSize = 16384;
inline constexpr const char* kDefaultChunkSize = "32768";
// The largest ".torrent" source read: torrent metainfo of large files with small pieces outgrows
// the descriptor limit (16,384 pieces carry 320 KiB of hashes); 4 MiB holds 200,000 pieces.
inline constexpr uint64_t kMaxTorrentSourceSize = 4u << 20;
} // namespace ddi

// Reads a ".ddi" or ".torrent" source through the URI file layer: the file-name part of `address`
// must end in one of them (any case; else PYR_INVALID_DDI). The source is opened without cache
// files; a size above DescriptorStore::kMaxTextSize (".ddi") or ddi::kMaxTorrentSourceSize
// (".torrent") is PYR_INVALID_DDI; failing to open it or learn its size, a failed
// seek or range request, a short read, or `stop` becoming non-zero while the bytes arrive is
// PYR_FAIL. On PYR_OK *bytes holds the whole source.
PYRResult FetchDescriptorSource(std::u16string_view address, const KorvoOS::StopFlag* stop,
                                std::string* bytes);

// Makes a descriptor out of a source's bytes. `fetchResult` is what FetchDescriptorSource gave:
// on PYR_OK the bytes are tried as descriptor text, then as torrent metainfo (a torrent
// descriptor is built); when neither works (or the fetch said PYR_INVALID_DDI) an address
// starting with "http://" gets an HTTP descriptor. Any other result ends with that result.
// A torrent this library cannot describe (several files, v2 hashes only, pieces that cannot be
// chunks) is never taken for the content of an "http://" address: PYR_PLUGIN_ERROR, with the
// reason in `*cause` (a PYR_CAUSE_TORRENT_ number; `cause` may be null, it is 0 otherwise).
PYRResult DescriptorFromSource(std::u16string_view address, PYRResult fetchResult,
                               std::string_view bytes, DescriptorStore* out,
                               int32_t* cause = nullptr);

// The descriptor of an "http://" address: name from the percent-decoded address cut at its
// first '?', sanitized; chunk size 16384; plug-in "urifile1" of kind "UriFile" with "uri".
PYRResult BuildHttpDescriptor(std::u16string_view address, DescriptorStore* out);
// The descriptor of a parsed torrent read from `address`: name, sizes, the auxiliary file
// (dep_src = the address, dep_dst = the output name + ".torrent", a name no descriptor cleanup
// matches) and plug-in "libtorrent" of kind "libtorrent-rb" with "tor_filename" (= dep_dst; the
// open phase turns it into the stored file's full path). PYR_INVALID_DDI when the torrent's name is
// not UTF-8 text.
PYRResult BuildTorrentDescriptor(std::u16string_view address, const MetaInfo& torrent,
                                 DescriptorStore* out);
