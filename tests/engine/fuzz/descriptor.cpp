// A download's source from an untrusted server or file. The input is
//   <address tail> "\n" <caller's output name> "\n" <source bytes>
// and goes through the pure steps of opening a download: the bytes as descriptor text or torrent
// (else an "http://" address), then validating and resolving against the download directory
// "/dl", then the preload data. Nothing may crash, and every resolved name must stay a file
// directly inside the download directory. The same descriptor is also resolved the way the service
// restarts a download it restored from "settings.ddi" (its own names, absolute): then the output,
// payload and bitmap must be plain absolute names in one directory, and the auxiliary file a file
// directly inside the download directory.
#include "engine/descriptors/DownloadDescriptor.h"
#include "os/TextConvert.h"

#include <algorithm>
#include <cstdlib>
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string_view TakeLine(std::string_view* rest) {
    const size_t nl = rest->find('\n');
    std::string_view line = rest->substr(0, nl);
    *rest = nl == std::string_view::npos ? std::string_view() : rest->substr(nl + 1);
    return line;
}

void CheckInside(const std::u16string& path) {
    const std::u16string_view dir = u"/dl/";
    if (path.compare(0, dir.size(), dir) != 0 ||
        path.find(u'/', dir.size()) != std::u16string::npos || path.size() == dir.size()) {
        abort();
    }
}

// A plain absolute name ("/a/b", no "." or ".." step, no empty step) directly inside `dir`.
void CheckPlainIn(const std::u16string& path, std::u16string_view dir) {
    if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0 || dir.empty() ||
        dir.front() != u'/' || dir.back() != u'/' ||
        path.find(u'/', dir.size()) != std::u16string::npos) {
        abort();
    }
    std::u16string_view rest = std::u16string_view(path).substr(1);
    while (!rest.empty()) {
        const size_t slash = rest.find(u'/');
        const std::u16string_view step = rest.substr(0, slash);
        if (step.empty() || step == u"." || step == u"..") {
            abort();
        }
        rest = slash == std::u16string_view::npos ? std::u16string_view() : rest.substr(slash + 1);
    }
}

void CheckRestored(DescriptorStore store, const std::u16string& address) {
    DescriptorOpenRequest request;
    request.source = address;
    request.downloadDirectory = u"/dl";
    request.absolutePaths = true;
    ResolvedDescriptor resolved;
    if (ResolveDescriptor(&store, request, &resolved) != PYR_OK) {
        return;
    }
    const size_t slash = resolved.outFilename.rfind(u'/');
    if (slash == std::u16string::npos) {
        abort();
    }
    const std::u16string dir = resolved.outFilename.substr(0, slash + 1);
    CheckPlainIn(resolved.outFilename, dir);
    CheckPlainIn(resolved.ddpFilename, dir);
    CheckPlainIn(resolved.ddrFilename, dir);
    if (!resolved.depDst.empty()) {
        CheckInside(resolved.depDst);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view tail = TakeLine(&rest);
    const std::string_view outputName = TakeLine(&rest);
    std::u16string address, output;
    if (!kvpm::Utf8ToUtf16(std::string("http://host/") + std::string(tail), address) ||
        !kvpm::Utf8ToUtf16(outputName, output)) {
        return 0;
    }
    DescriptorStore store;
    if (DescriptorFromSource(address, PYR_OK, rest, &store) != PYR_OK) {
        return 0;
    }
    CheckRestored(store, address);
    DescriptorOpenRequest request;
    request.source = address;
    request.outputName = output;
    request.downloadDirectory = u"/dl";
    ResolvedDescriptor resolved;
    if (ResolveDescriptor(&store, request, &resolved) != PYR_OK) {
        return 0;
    }
    CheckInside(resolved.outFilename);
    CheckInside(resolved.ddpFilename);
    CheckInside(resolved.ddrFilename);
    if (!resolved.depDst.empty()) {
        CheckInside(resolved.depDst);
    }
    if (!resolved.layout.Valid() || resolved.preloadSize > resolved.layout.totalSize ||
        (resolved.layout.totalSize != 0 && resolved.validBytes > resolved.layout.totalSize)) {
        abort();
    }
    std::vector<uint8_t> preload;
    const uint32_t count = std::min<uint32_t>(resolved.preloadSize, 1u << 16);
    if (ParsePreloadData(store.GetText(ddi::kMain, "preloadData"), count, &preload) == PYR_OK &&
        preload.size() != count) {
        abort();
    }
    return 0;
}
