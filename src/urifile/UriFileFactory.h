// Making and releasing URI files: CreateUriFile picks the kind from the URI and the parameters
// and returns it already open; ReleaseUriFile destroys it and, on request, its cache files.
#pragma once

#include "urifile/IUriFile.h"
#include "urifile/UriFileParams.h"

// Opens `params.uri`:
//   - a URI starting with "file:" (exactly these lower-case letters) is a local file;
//   - otherwise, a request naming cache files is the cached HTTP kind (UriFileObject); it needs all
//     three of dataUrl, maskUrl and infoUrl (UF_INVALID_PARAM when only some are given);
//   - otherwise an in-memory transfer (HTTP, "nolo://", or a plain local path).
// `callback` (may be null) is asked for credentials on a 401, with `context` passed unchanged.
// On success *out owns the new file (release it with ReleaseUriFile or delete it) and UF_OK is
// returned. A URI shorter than 5 characters or a null `out` gives UF_INVALID_PARAM; otherwise
// *out is set to null and a failed open returns the open's result, with nothing left behind.
UFResult CreateUriFile(const UriFileParams& params, CredentialsCallback callback, void* context,
                       IUriFile** out);

// True when CreateUriFile opens `uri` as a local file (it starts with "file:"); null is false.
bool IsFileUrl(const char16_t* uri);

// Why the last CreateUriFile on this thread failed, for people ("certificate verification failed
// for host:443: ..."); empty when the result code says it all. Kept until the next call.
const char* UriFileOpenErrorText();

// The same, returning the file or null and dropping the result code.
IUriFile* CreateUriFile(const UriFileParams& params, CredentialsCallback callback = nullptr,
                        void* context = nullptr);

// Destroys `file` (null is ignored). With `deleteCacheFiles`, the cache's data, mask and info
// files are deleted after the object is gone (it closes them), and only when the file answers
// all three of UF_INFO_DATA_URL, UF_INFO_MASK_URL and UF_INFO_INFO_URL with non-empty URLs;
// otherwise nothing is deleted. UF_FAIL when a deletion failed, else UF_OK.
UFResult ReleaseUriFile(IUriFile* file, bool deleteCacheFiles);
