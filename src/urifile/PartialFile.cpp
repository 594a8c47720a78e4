// PartialFile and its info side: the typed records of the ".dnfo" file (held in memory, the file
// replaced whole on every change), and the fixed pool the file-URL handles live in. The data side
// (data file, mask and its batches, block bookkeeping) is in PartialFileData.cpp.
#include "urifile/PartialFile.h"

#include "os/File.h"
#include "os/TextConvert.h"
#include "urifile/UriFileInfo.h"

#include <algorithm>
#include <cstring>
#include <new>

using KorvoOS::CAutoMutex;

namespace kvstore {

// ---- FixedPool ----

void* FixedPool::Allocate(size_t bytes) {
    constexpr size_t kAlign = alignof(std::max_align_t);
    // Rounds the cursor up to the alignment. With an alignment of 16 and used_ 20, start is 32.
    const size_t start = (used_ + kAlign - 1) / kAlign * kAlign;
    // Written as two comparisons so that start + bytes is never formed and cannot wrap. Rounding
    // can push start past capacity_ when the region is nearly full.
    if (start > capacity_ || bytes > capacity_ - start)
        return nullptr;
    used_ = start + bytes;
    // Space is not reclaimed block by block. live_ only decides when the whole region may be
    // reused.
    ++live_;
    return base_ + start;
}

void FixedPool::Free(void* block) {
    // A null block, or a Free with nothing handed out, is ignored, so live_ never wraps below
    // zero.
    if (!block || live_ == 0)
        return;
    // Only the last outstanding block resets the cursor. Freeing two of three blocks leaves used_
    // where it was.
    if (--live_ == 0)
        used_ = 0;
}

// ---- UriFileInfo ----

namespace {

// The longest info file worth reading: a header and 256 records of the largest value.
constexpr uint64_t kInfoMaxFileBytes =
    kInfoHeaderBytes + uint64_t{kInfoMaxRecords} * (kInfoRecordHeaderBytes + kInfoMaxValueBytes);

} // namespace

UriFileInfo::UriFileInfo() = default;

UriFileInfo::~UriFileInfo() {
    CloseInfo();
}

UFResult UriFileInfo::OpenInfo(const char16_t* infoUrl) {
    CAutoMutex hold(&infoLock_);
    // Any earlier file is forgotten first, so a failed open leaves the info side closed rather
    // than still on the previous file.
    CloseInfo();
    if (!infoUrl)
        return UF_INVALID_PARAM;
    try {
        std::string path;
        if (!kvpm::FileUrlToNativePath(std::u16string_view(infoUrl, kvpm::Utf16Length(infoUrl)),
                                       path))
            return UF_FAIL;
        kvpm::File file;
        if (file.Open(std::string_view(path), kvpm::File::kReadWrite) != kvpm::File::kOk)
            return UF_FAIL;
        const uint64_t size = file.Size();
        if (size == kvpm::File::kInvalid)
            return UF_FAIL;
        // At most kInfoMaxFileBytes are read. An oversized file costs no larger buffer than the
        // longest file that can parse.
        std::vector<uint8_t> image(static_cast<size_t>(std::min(size, kInfoMaxFileBytes)));
        if (!image.empty() && file.Read(image.data(), image.size()) != image.size())
            return UF_FAIL;
        // The handle is closed before any rewrite, because Store replaces the file by its path.
        file.Close();
        std::vector<InfoRecord> records;
        // Set before parsing because Store writes to infoPath_.
        infoPath_ = path;
        if (ParseInfo(image.data(), image.size(), &records) != InfoParse::Ok) {
            // A damaged file is started afresh; nothing in it can be trusted.
            records.clear();
            // The damaged file is replaced by an empty one. If that fails, the path is cleared and
            // the side stays closed.
            if (!Store(records)) {
                infoPath_.clear();
                return UF_FAIL;
            }
        }
        records_ = std::move(records);
        infoOpen_ = true;
        return UF_OK;
    } catch (const std::bad_alloc&) {
        // Clearing the path keeps a failed open from leaving a path behind for Store.
        infoPath_.clear();
        return UF_NO_SPACE;
    }
}

void UriFileInfo::CloseInfo() {
    CAutoMutex hold(&infoLock_);
    infoOpen_ = false;
    infoPath_.clear();
    records_.clear();
}

// Builds the complete image from the given records and replaces the file. records_ is left alone;
// callers adopt the new list only after this succeeds.
bool UriFileInfo::Store(const std::vector<InfoRecord>& records) {
    const std::vector<uint8_t> image = BuildInfo(records);
    return kvpm::ReplaceFile(
        infoPath_, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
}

UFResult UriFileInfo::SetRecord(uint8_t key, const uint8_t* value, size_t length) {
    // Checked before the lock, since it needs no state.
    if (length > kInfoMaxValueBytes)
        return UF_INVALID_PARAM;
    CAutoMutex hold(&infoLock_);
    if (!infoOpen_)
        return UF_FAIL;
    try {
        // A value already stored as it is needs no rewrite (reopening a cache sets the same
        // strings and numbers again).
        for (const InfoRecord& r : records_)
            if (r.key == key && r.value.size() == length &&
                (length == 0 || std::memcmp(r.value.data(), value, length) == 0))
                return UF_OK;
        // The records of other keys keep their order; the new record goes last.
        std::vector<InfoRecord> next;
        next.reserve(records_.size() + 1);
        for (const InfoRecord& r : records_)
            if (r.key != key)
                next.push_back(r);
        // Counted after dropping the old record of this key. With 256 records, replacing one of
        // them passes (255 remain), but adding a new key fails.
        if (next.size() >= kInfoMaxRecords)
            return UF_NO_SPACE;
        next.emplace_back();
        next.back().key = key;
        next.back().value.assign(value, value + length);
        // The file is written first and memory follows, so records_ never holds a record the file
        // lacks.
        if (!Store(next))
            return UF_FAIL;
        records_ = std::move(next);
        return UF_OK;
    } catch (const std::bad_alloc&) {
        return UF_NO_SPACE;
    }
}

UFResult UriFileInfo::GetRecord(uint8_t key, std::vector<uint8_t>* value) {
    CAutoMutex hold(&infoLock_);
    if (!infoOpen_)
        return UF_FAIL;
    // The first record with the key wins.
    for (const InfoRecord& r : records_) {
        if (r.key == key) {
            try {
                *value = r.value;
            } catch (const std::bad_alloc&) {
                return UF_NO_SPACE;
            }
            return UF_OK;
        }
    }
    return UF_NOT_FOUND;
}

UFResult UriFileInfo::SetNumber(uint8_t key, uint64_t value) {
    // PutU64 fills exactly 8 bytes, the length GetNumber requires back.
    uint8_t bytes[8];
    PutU64(bytes, value);
    return SetRecord(key, bytes, sizeof(bytes));
}

UFResult UriFileInfo::GetNumber(uint8_t key, uint64_t* value) {
    if (!value)
        return UF_INVALID_PARAM;
    std::vector<uint8_t> bytes;
    UFResult r = GetRecord(key, &bytes);
    if (r != UF_OK)
        return r;
    // A number is exactly 8 bytes; anything else is not read as one.
    if (bytes.size() != 8)
        return UF_FAIL;
    *value = GetU64(bytes.data());
    return UF_OK;
}

UFResult UriFileInfo::SetString(uint8_t key, const std::u16string& value) {
    try {
        std::string utf8;
        // The 2048 limit is on UTF-8 bytes, not UTF-16 units: 1000 characters of 3 bytes each
        // (3000 bytes) are refused. An inner zero byte is refused because it would cut the stored
        // text short.
        if (!kvpm::Utf16ToUtf8(value, utf8) || utf8.size() > kMaxStringBytes ||
            utf8.find('\0') != std::string::npos)
            return UF_INVALID_PARAM;
        // size() + 1 stores the terminating zero that c_str() supplies.
        return SetRecord(key, reinterpret_cast<const uint8_t*>(utf8.c_str()), utf8.size() + 1);
    } catch (const std::bad_alloc&) {
        return UF_NO_SPACE;
    }
}

UFResult UriFileInfo::GetString(uint8_t key, std::u16string* value) {
    if (!value)
        return UF_INVALID_PARAM;
    try {
        std::vector<uint8_t> bytes;
        UFResult r = GetRecord(key, &bytes);
        if (r != UF_OK)
            return r;
        if (bytes.empty() || bytes.back() != 0)
            return UF_FAIL;
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 1);
        if (text.find('\0') != std::string_view::npos || !kvpm::Utf8ToUtf16(text, *value))
            return UF_FAIL;
        return UF_OK;
    } catch (const std::bad_alloc&) {
        return UF_NO_SPACE;
    }
}

UFResult UriFileInfo::SetBlob(uint8_t key, const std::vector<uint8_t>& value) {
    // An empty vector is stored as a zero-length record. SetRecord skips the byte compare at
    // length 0.
    return SetRecord(key, value.data(), value.size());
}

UFResult UriFileInfo::GetBlob(uint8_t key, std::vector<uint8_t>* value) {
    if (!value)
        return UF_INVALID_PARAM;
    return GetRecord(key, value);
}

// ---- PartialFile ----

PartialFile::PartialFile() = default;

PartialFile::~PartialFile() {
    Close();
}

UFResult PartialFile::Open(const char16_t* dataUrl, const char16_t* maskUrl,
                           const char16_t* infoUrl) {
    // Info first, then data. A failing data side closes the info side again, so Open leaves both
    // open or both closed.
    UFResult r = OpenInfo(infoUrl);
    if (r != UF_OK)
        return r;
    r = OpenData(dataUrl, maskUrl);
    if (r != UF_OK)
        CloseInfo();
    return r;
}

void PartialFile::Close() {
    CloseData();
    CloseInfo();
}

UFResult PartialFile::GetNumber(uint8_t key, uint64_t* value) {
    // Only UF_INFO_DATA_FILE_SIZE is computed; every other key is read from the stored records.
    if (key != UF_INFO_DATA_FILE_SIZE)
        return UriFileInfo::GetNumber(key, value);
    if (!value)
        return UF_INVALID_PARAM;
    std::u16string url;
    // The size comes from the URL stored in the info records, not from the open data handle.
    // Without that record the result is that lookup's error.
    UFResult r = GetString(UF_INFO_DATA_URL, &url);
    if (r != UF_OK)
        return r;
    kvpm::FileUrlStatus status;
    if (kvpm::FileUrlStat(url.c_str(), &status) != 0)
        return UF_FAIL;
    *value = (uint64_t{status.sizeHigh} << 32) | status.sizeLow;
    return UF_OK;
}

} // namespace kvstore
