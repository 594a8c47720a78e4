// Open parameters of CreateUriFile and the credentials callback.
#pragma once

#include <cstdint>
#include <string>

// All strings are UTF-16, NUL-terminated, owned by the caller for the duration of the call; the
// optional ones may be null.
struct UriFileParams {
    const char16_t* uri = nullptr;       // source URI; required, at least 5 characters
    const char16_t* dataUrl = nullptr;   // cache data file ("file:" URL)
    const char16_t* maskUrl = nullptr;   // cache mask file
    const char16_t* infoUrl = nullptr;   // cache info file
    const char16_t* referer = nullptr;   // sent as "Referer:"
    const char16_t* userAgent = nullptr; // sent as "User-Agent:" instead of the default
    const char16_t* cookie = nullptr;    // sent as "Cookie:"
    // Validator (UF_INFO_VALIDATOR) of the version the caller already holds bytes of: ranged
    // requests carry it as "If-Range:" (in-memory HTTP kind only).
    const char16_t* ifRange = nullptr;
    // The proxy (TransferOptions::proxy: null takes the environment, "" goes direct) and the
    // hosts that go direct (null takes no_proxy / NO_PROXY). In-memory HTTP kind only.
    const char16_t* proxy = nullptr;
    const char16_t* noProxy = nullptr;
    uint8_t connections = 0;    // parallel connections of a cached HTTP file; 0 means 2
    uint8_t sequentialOnly = 0; // 1 = fetch a cached HTTP file without ranges
    // 1 = the open gets one attempt (TransferOptions::oneAttempt): a refused connect, a "503" or a
    // failed first answer fails it at once. In-memory HTTP kind only.
    uint8_t oneAttempt = 0;
    // The range to ask for first (TransferOptions::firstOffset / firstLength; length 0: one
    // block): the open learns size and version from the answer that brings these bytes, and the
    // file stands at firstOffset. In-memory HTTP kind only.
    uint64_t firstOffset = 0;
    uint64_t firstLength = 0;
};

// Asked for a user name and password when a server answers 401. Fills both outputs (narrow UTF-8
// text) and returns 0, or returns non-zero to refuse. Called on the thread that opens the file,
// with the caller's `context` unchanged. The texts travel percent-encoded in the user part of the
// URL (any byte but control characters; the user name holds no ':'), each limited to
// kMaxCredentialBytes; other answers fail the open with UF_INVALID_PARAM.
using CredentialsCallback = int32_t (*)(void* context, std::string* user, std::string* password);

constexpr size_t kMaxCredentialBytes = 512;
