/*
 * Client-side senders: each builds a request store with its parameters in "+params", passes it
 * with a command code to PYRService::SendCommand and copies fields of the answer into the caller's
 * outputs. Commands that act for a client (open, pause, release) add this process's client token
 * as "pid", so the service can tell which client holds a download. Outputs are filled from
 * whatever the answer holds, whatever the returned status, except the "retired" flag of
 * SendRelease, which also needs PYR_OK.
 */
#include "service/PYRServiceProtocol.h"

#include "os/ClientToken.h"
#include "os/PathUtils.h"
#include "os/TextConvert.h"
#include "service/CommandChannel.h"

#include <cstdlib>

namespace PYRServiceProtocol {

namespace {

PYRResult Send(uint8_t code, const DescriptorStore& request, DescriptorStore& answer) {
    return PYRService::SendCommand(code, request, answer);
}

// `withToken` adds the caller's "pid"; release sends it, while file info and plug-in error queries
// do not.
PYRResult SendUri(uint8_t code, const std::u16string& uri, DescriptorStore& answer,
                  bool withToken) {
    DescriptorStore request;
    request.Set(kParams, "uri", kvpm::ToUtf8(uri));
    if (withToken) {
        request.Set(kParams, "pid", ClientTokenName());
    }
    return Send(code, request, answer);
}

// An empty path stays empty rather than becoming the current directory, so the service falls back
// to its download directory.
std::string AbsoluteDirectory(const std::u16string& path) {
    return path.empty() ? std::string() : kvpm::ToUtf8(kvpm::FullPath(path));
}

} // namespace

std::string ClientTokenName() {
    return KorvoOS::ClientToken::ForThisProcess().Name();
}

PYRResult SendFileList(std::vector<std::u16string>& uris) {
    DescriptorStore request;
    DescriptorStore answer;
    const PYRResult r = Send(kFileList, request, answer);
    // The list is cleared before filling, so a failed send or an answer without the section leaves
    // the caller an empty list.
    uris.clear();
    if (answer.HasSection(kFileListSection)) {
        // The URIs are the keys of the section's entries; their values are not read.
        for (const auto& entry : answer.All().at(kFileListSection)) {
            uris.push_back(kvpm::ToUtf16(entry.first));
        }
    }
    return r;
}

PYRResult SendFileInfo(const std::u16string& uri, DescriptorStore& info) {
    return SendUri(kFileInfo, uri, info, false);
}

PYRResult SendOpen(const std::u16string& uri, const std::u16string& outFilename,
                   const std::u16string& outPath, bool absolutePaths,
                   const DescriptorStore& options, bool knownOnly) {
    // The caller's options are copied first and the parameters set over them, so any same-named
    // key in the options' "+params" section is replaced.
    DescriptorStore request = options;
    request.Set(kParams, "uri", kvpm::ToUtf8(uri));
    request.Set(kParams, "out_filename", kvpm::ToUtf8(outFilename));
    request.Set(kParams, "out_path", kvpm::ToUtf8(outPath));
    request.Set(kParams, "abs_paths", absolutePaths ? "1" : "0");
    // "known_only" is only ever sent as "1"; a request without it asks for the ordinary open.
    if (knownOnly) {
        request.Set(kParams, "known_only", "1");
    }
    request.Set(kParams, "pid", ClientTokenName());
    DescriptorStore answer;
    return Send(kOpen, request, answer);
}

PYRResult SendPause(const std::u16string& uri, bool pause) {
    DescriptorStore request;
    request.Set(kParams, "uri", kvpm::ToUtf8(uri));
    request.Set(kParams, "pause", pause ? "1" : "0");
    request.Set(kParams, "pid", ClientTokenName());
    DescriptorStore answer;
    return Send(kPause, request, answer);
}

PYRResult SendSetCacheConfig(const std::u16string& path, uint64_t maxSize) {
    DescriptorStore request;
    request.Set(kParams, "path", AbsoluteDirectory(path));
    request.SetU64(kParams, "max_size", maxSize);
    DescriptorStore answer;
    return Send(kSetCacheConfig, request, answer);
}

PYRResult SendGetCacheConfig(const std::u16string& path, uint64_t* maxSize, uint64_t* curSize) {
    DescriptorStore request;
    request.Set(kParams, "path", AbsoluteDirectory(path));
    DescriptorStore answer;
    const PYRResult r = Send(kGetCacheConfig, request, answer);
    if (maxSize != nullptr) {
        *maxSize = answer.GetU64(kConfigSection, "max_size");
    }
    if (curSize != nullptr) {
        *curSize = answer.GetU64(kConfigSection, "cur_size");
    }
    return r;
}

PYRResult SendConfigurationPath(uint32_t type, std::u16string& path) {
    DescriptorStore request;
    request.SetU64(kParams, "type", type);
    DescriptorStore answer;
    const PYRResult r = Send(kConfigurationPath, request, answer);
    // `path` is overwritten even when the send fails, from whatever the answer's section holds.
    path = kvpm::ToUtf16(answer.GetText(kConfigurationSection, "path"));
    return r;
}

PYRResult SendClearCache() {
    DescriptorStore request;
    DescriptorStore answer;
    return Send(kClearCache, request, answer);
}

PYRResult SendRelease(const std::u16string& uri, bool* retired) {
    DescriptorStore answer;
    const PYRResult r = SendUri(kRelease, uri, answer, true);
    // True only for a PYR_OK answer whose "retired" text is exactly "1".
    if (retired != nullptr) {
        *retired = r == PYR_OK && answer.GetText(kFileSection, "retired") == "1";
    }
    return r;
}

PYRResult SendPluginError(const std::u16string& uri, int32_t* pluginError) {
    DescriptorStore answer;
    const PYRResult r = SendUri(kPluginError, uri, answer, false);
    if (pluginError != nullptr) {
        *pluginError = static_cast<int32_t>(
            std::strtol(answer.GetText(kFileSection, "plugin_error", "0").c_str(), nullptr, 10));
    }
    return r;
}

} // namespace PYRServiceProtocol
