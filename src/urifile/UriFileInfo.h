// Info keys of IUriFile's GetInfo/SetInfo (numbers), GetInfoString/SetInfoString (wide strings)
// and GetInfoBlob/SetInfoBlob (byte vectors). Keys are small integers, 0 to 255, shared by the
// three families; which kind answers which key is stated with each kind.
#pragma once

#include <cstdint>

enum UriFileInfoKey : int32_t {
    UF_INFO_DATA_FILE_AGE = 1,  // number: seconds since the cache's data file was last accessed
    UF_INFO_PERSISTENT = 2,     // number: 1 for a cached HTTP file
    UF_INFO_COMPLETE = 3,       // number: 1 when every byte is present
    UF_INFO_SEEKABLE = 4,       // number: non-zero when random access is possible
    UF_INFO_DATA_FILE_SIZE = 5, // number: size on disk of the cache's data file
    UF_INFO_TOTAL_SIZE = 6,     // number: total size of the resource in bytes
    UF_INFO_FETCHED_BYTES = 7,  // number: bytes present at open plus bytes received since
    UF_INFO_RATE = 8,           // number: current download rate in bits per second
    UF_INFO_FINISHED = 9,       // number: 1 once the transfer ended
    UF_INFO_SIZE_KNOWN = 11,    // number: 1 once the total size is known
    UF_INFO_FAILURE_CAUSE = 12, // number: why a failed HTTP transfer's connections failed
                                // (UF_CAUSE_..., or the HTTP status of a failed answer; 0: none)
    UF_INFO_URI = 100,          // string: the source URI
    UF_INFO_DATA_URL = 101,     // string: "file:" URL of the cache's data file
    UF_INFO_MASK_URL = 102,     // string: "file:" URL of the cache's mask file
    UF_INFO_INFO_URL = 103,     // string: "file:" URL of the cache's info file
    UF_INFO_VALIDATOR = 104,    // string: the source's strong ETag, else its Last-Modified
};
