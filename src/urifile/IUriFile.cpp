/*
 * Base defaults for the two optional operations; both report UF_NOT_IMPLEMENTED.
 */
#include "urifile/IUriFile.h"

UFResult IUriFile::GetServerName(std::u16string*) {
    return UF_NOT_IMPLEMENTED;
}

UFResult IUriFile::GetForwardedUri(std::u16string*) {
    return UF_NOT_IMPLEMENTED;
}
