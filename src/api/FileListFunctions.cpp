// The list of downloads the service holds, each entry with an open handle and a snapshot of its
// state.
#include "KorvoDownloadManager.h"
#include "api/Guarded.h"
#include "api/ListMemory.h"
#include "api/OpenListed.h"
#include "os/TextConvert.h"
#include "service/PYRServiceProtocol.h"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using korvo::api::AllocateRecord;
using korvo::api::CopyString;
using korvo::api::Guarded;

// Frees the entry's strings and snapshot and drops the list's reference on its handle.
void ReleaseEntry(PYRFileListEntry* entry) {
    if (entry->file != nullptr) {
        PYRFileClose(entry->file);
    }
    std::free(entry->uri);
    std::free(entry->info);
    std::free(entry);
}

void ReleaseAllEntries(PYRFileList* list) {
    PYRFileListEntry* entry = list->first;
    list->first = nullptr;
    list->count = 0;
    while (entry != nullptr) {
        PYRFileListEntry* next = entry->next;
        ReleaseEntry(entry);
        entry = next;
    }
}

// An entry for `uri`, opened without blocking, with a snapshot of its state when one can be
// taken. Null with *result = 0 when the URI cannot be opened (it is left out of the list), null
// with *result = PYR_OUT_OF_MEMORY when memory runs out.
PYRFileListEntry* OpenEntry(const std::u16string& uri, PYRResult* result) {
    *result = PYR_OK;
    PYRFileHandle file = nullptr;
    // Never PYRFileOpenURIEx: a download removed since the list was taken (a clear, an
    // eviction) would be started again by the open, and stay listed for good.
    const PYRResult opened = korvo::api::OpenListedDownload(uri.c_str(), &file);
    if ((opened != PYR_OK && opened != PYR_WOULD_BLOCK) || file == nullptr) {
        return nullptr;
    }
    auto* entry = AllocateRecord<PYRFileListEntry>();
    char16_t* uriCopy = entry != nullptr ? CopyString(uri) : nullptr;
    auto* info = uriCopy != nullptr ? AllocateRecord<PYRFileInfo>() : nullptr;
    if (info == nullptr) {
        std::free(uriCopy);
        std::free(entry);
        PYRFileClose(file);
        *result = PYR_OUT_OF_MEMORY;
        return nullptr;
    }
    entry->uri = uriCopy;
    entry->file = file;
    if (PYRFileGetInfo(file, info) == PYR_OK) {
        entry->info = info;
    } else {
        std::free(info);
    }
    return entry;
}

PYRResult UpdateFileList(PYRFileList* list) {
    std::vector<std::u16string> listed;
    if (const PYRResult r = PYRServiceProtocol::SendFileList(listed); r != PYR_OK) {
        return r;
    }
    // The service's URIs by their UTF-8 text: the order in which new ones are appended.
    std::map<std::string, std::u16string> remaining;
    for (std::u16string& uri : listed) {
        std::string key;
        // A key that is empty or not valid text cannot be opened; it is passed over so that it
        // does not hide the keys after it.
        if (!uri.empty() && kvpm::Utf16ToUtf8(uri, key)) {
            remaining.emplace(std::move(key), std::move(uri));
        }
    }
    // Entries the service still holds stay as they are; the others go.
    PYRFileListEntry** link = &list->first;
    while (*link != nullptr) {
        PYRFileListEntry* entry = *link;
        std::string key;
        const auto held = entry->uri != nullptr && kvpm::Utf16ToUtf8(entry->uri, key)
                              ? remaining.find(key)
                              : remaining.end();
        if (held != remaining.end()) {
            remaining.erase(held);
            link = &entry->next;
            continue;
        }
        *link = entry->next;
        --list->count;
        ReleaseEntry(entry);
    }
    PYRFileListEntry** tail = link;
    for (const auto& [key, uri] : remaining) {
        PYRResult result = PYR_OK;
        PYRFileListEntry* entry = OpenEntry(uri, &result);
        if (result == PYR_OUT_OF_MEMORY) {
            ReleaseAllEntries(list);
            return PYR_OUT_OF_MEMORY;
        }
        if (entry != nullptr) {
            *tail = entry;
            tail = &entry->next;
            ++list->count;
        }
    }
    return PYR_OK;
}

} // namespace

extern "C" {

PYR_API PYRResult PYRUpdateFileList(PYRFileList* list) {
    if (list == nullptr) {
        return PYR_OK;
    }
    return Guarded([&] { return UpdateFileList(list); });
}

PYR_API PYRResult PYRGetFileList(PYRFileList** list) {
    if (list == nullptr) {
        return PYR_INVALID_PARAM;
    }
    auto* fresh = AllocateRecord<PYRFileList>();
    if (fresh == nullptr) {
        return PYR_OUT_OF_MEMORY;
    }
    const PYRResult r = PYRUpdateFileList(fresh);
    if (r != PYR_OK) {
        PYRFreeFileList(fresh);
        return r;
    }
    *list = fresh;
    return PYR_OK;
}

PYR_API PYRResult PYRFreeFileList(PYRFileList* list) {
    if (list != nullptr) {
        ReleaseAllEntries(list);
        std::free(list);
    }
    return PYR_OK;
}

} // extern "C"
