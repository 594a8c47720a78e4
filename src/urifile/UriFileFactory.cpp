/*
 * Chooses and opens the URI file kind for a request, and destroys a file together with its cache
 * files on request. CreateUriFile checks the URI's length, then tests for the "file:" prefix, then
 * for any cache file URL, and otherwise falls back to the in-memory kind. Each kind is allocated
 * without throwing and opened, and a unique_ptr deletes it unless the open succeeds. Each
 * CreateUriFile call empties the per-thread text that UriFileOpenErrorText returns, and only an
 * in-memory open failure fills it.
 */
#include "urifile/UriFileFactory.h"

#include "os/FileUrl.h"
#include "urifile/UriFileLocal.h"
#include "urifile/UriFileMemory.h"
#include "urifile/UriFileObject.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr size_t kMinUriLength = 5;

// True when `uri` has at least `n` characters (looks no further than that).
bool HasAtLeast(const char16_t* uri, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (uri[i] == u'\0')
            return false;
    }
    return true;
}

// Per thread, so concurrent opens on other threads cannot overwrite the text a caller is about to
// read.
thread_local char tOpenErrorText[256];

} // namespace

bool IsFileUrl(const char16_t* uri) {
    static constexpr char16_t kPrefix[] = u"file:";
    if (uri == nullptr)
        return false;
    // A shorter string stops the loop at its NUL, because none of the prefix's first five
    // characters is a NUL.
    for (size_t i = 0; i < kMinUriLength; ++i) {
        if (uri[i] != kPrefix[i])
            return false;
    }
    return true;
}

const char* UriFileOpenErrorText() {
    return tOpenErrorText;
}

UFResult CreateUriFile(const UriFileParams& params, CredentialsCallback callback, void* context,
                       IUriFile** out) {
    tOpenErrorText[0] = '\0';
    // Checked before *out is touched, so an invalid call leaves the caller's pointer as it was.
    if (!out || !params.uri || !HasAtLeast(params.uri, kMinUriLength))
        return UF_INVALID_PARAM;
    *out = nullptr;

    if (IsFileUrl(params.uri)) {
        std::unique_ptr<UriFileLocal> local(new (std::nothrow) UriFileLocal());
        if (!local)
            return UF_NO_SPACE;
        UFResult result = local->Open(params.uri);
        if (result != UF_OK)
            return result;
        *out = local.release();
        return UF_OK;
    }

    // Cache files name the cached HTTP kind, which keeps its bytes in a partial-file store; it
    // needs all three of them.
    if (params.dataUrl || params.maskUrl || params.infoUrl) {
        // Cache files come all together or not at all.
        if (!params.dataUrl || !params.maskUrl || !params.infoUrl)
            return UF_INVALID_PARAM;
        std::unique_ptr<UriFileObject> cached(new (std::nothrow) UriFileObject());
        if (!cached)
            return UF_NO_SPACE;
        UFResult result = cached->Open(params, callback, context);
        if (result != UF_OK)
            return result;
        *out = cached.release();
        return UF_OK;
    }

    std::unique_ptr<UriFileMemory> memory(new (std::nothrow) UriFileMemory());
    if (!memory)
        return UF_NO_SPACE;
    UFResult result = memory->Open(params, callback, context);
    if (result != UF_OK) {
        // Passed as a "%s" argument, so the text is never read as a format; snprintf cuts it to
        // 255 characters and a NUL.
        std::snprintf(tOpenErrorText, sizeof(tOpenErrorText), "%s", memory->ErrorText());
        return result;
    }
    *out = memory.release();
    return UF_OK;
}

IUriFile* CreateUriFile(const UriFileParams& params, CredentialsCallback callback, void* context) {
    IUriFile* file = nullptr;
    // The result code is dropped; `file` stays null on every failure.
    CreateUriFile(params, callback, context, &file);
    return file;
}

UFResult ReleaseUriFile(IUriFile* file, bool deleteCacheFiles) {
    if (!file)
        return UF_OK;
    // The URLs are read before the delete, because the object cannot be asked once it is gone.
    std::u16string urls[3];
    bool deleteFiles = false;
    if (deleteCacheFiles) {
        static constexpr int32_t kKeys[3] = {UF_INFO_DATA_URL, UF_INFO_MASK_URL, UF_INFO_INFO_URL};
        deleteFiles = true;
        for (int i = 0; i < 3; ++i) {
            // A failed allocation while copying a URL cancels the deletion instead of escaping,
            // and the file is still destroyed.
            try {
                if (file->GetInfoString(kKeys[i], &urls[i]) != UF_OK || urls[i].empty())
                    deleteFiles = false;
            } catch (const std::bad_alloc&) {
                deleteFiles = false;
            }
        }
    }
    // The object closes its files when it is destroyed; only then can they be deleted.
    delete file;
    if (!deleteFiles)
        return UF_OK;
    UFResult result = UF_OK;
    // All three deletions are attempted even after one fails.
    for (const std::u16string& url : urls) {
        if (kvpm::FileUrlDelete(url.c_str()) != 0)
            result = UF_FAIL;
    }
    return result;
}
