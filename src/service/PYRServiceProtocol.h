// The service's command vocabulary: codes, section names, and the client-side senders. A sender
// builds the request ("+params"), sends it through the command channel and reads the answer; its
// result is the channel's or the handler's status.
#pragma once

#include "KorvoDownloadManager.h"
#include "engine/descriptors/DescriptorStore.h"

#include <cstdint>
#include <string>
#include <vector>

namespace PYRServiceProtocol {

enum Code : uint8_t {
    kStop = 2,
    kFileList = 3,
    kFileInfo = 4,
    kOpen = 5,
    kPause = 6,
    kSetCacheConfig = 8,
    kGetCacheConfig = 9,
    kConfigurationPath = 10,
    kClearCache = 11,
    kRelease = 12,
    kPluginError = 13,
};

inline constexpr const char* kParams = "+params";
inline constexpr const char* kFileListSection = "file_list";
inline constexpr const char* kFileSection = "file";
inline constexpr const char* kConfigSection = "config";
inline constexpr const char* kConfigurationSection = "configuration";

// This process's client token, sent as "pid".
std::string ClientTokenName();

PYRResult SendFileList(std::vector<std::u16string>& uris);
// `info` receives the section "file" of the answer.
PYRResult SendFileInfo(const std::u16string& uri, DescriptorStore& info);
// `options` (the caller's option sections) travel in the same store as the parameters.
// `knownOnly`: attach to a download the service already knows (a job or a remembered one), and
// never start one; PYR_INVALID_PARAM when it knows none for `uri`. `absolutePaths` travels as
// "abs_paths" for services from before; this service takes full paths only from its own records.
PYRResult SendOpen(const std::u16string& uri, const std::u16string& outFilename,
                   const std::u16string& outPath, bool absolutePaths,
                   const DescriptorStore& options = {}, bool knownOnly = false);
PYRResult SendPause(const std::u16string& uri, bool pause);
// `path` is made absolute here; empty means the service's download directory.
PYRResult SendSetCacheConfig(const std::u16string& path, uint64_t maxSize);
PYRResult SendGetCacheConfig(const std::u16string& path, uint64_t* maxSize, uint64_t* curSize);
PYRResult SendConfigurationPath(uint32_t type, std::u16string& path);
PYRResult SendClearCache();
// `retired` (optional): whether this release retired the download (its removal was asked for
// and nobody else holds it), so that the service deletes the files the removal named.
PYRResult SendRelease(const std::u16string& uri, bool* retired = nullptr);
PYRResult SendPluginError(const std::u16string& uri, int32_t* pluginError);

} // namespace PYRServiceProtocol
