/*
 * Naming helpers used wherever a download must pick or create a file. SanitizeFileName and
 * IsUsableFileName vet a single name. NumberedFileName builds the numbered candidates that
 * ApplyUniqueNameRule offers, one at a time, to a caller-supplied attempt function, which decides
 * whether a name is free. CreateDirectories and DeleteNamedFile act on disk, the latter through
 * the file-URL layer.
 */
#include "engine/descriptors/FileNaming.h"

#include "os/FileUrl.h"
#include "os/PathUtils.h"

std::u16string SanitizeFileName(std::u16string_view name) {
    std::u16string out(name);
    // Only these seven characters are replaced, one for one, so the length is kept: "a:b?.txt"
    // becomes "a_b_.txt".
    for (char16_t& c : out) {
        switch (c) {
        case u'?':
        case u'*':
        case u':':
        case u'|':
        case u'"':
        case u'<':
        case u'>':
            c = u'_';
            break;
        default:
            break;
        }
    }
    // Checked after replacement, so a name made only of replaced characters is never empty here.
    if (out.empty() || out == u"." || out == u"..") {
        return u"undefined";
    }
    return out;
}

bool IsUsableFileName(std::u16string_view fileName) {
    return !fileName.empty() && fileName != u"." && fileName != u"..";
}

std::u16string NumberedFileName(std::u16string_view path, uint32_t n) {
    std::u16string out = kvpm::DriveAndDirectory(path);
    out += kvpm::FileNameWithoutExtension(path);
    out += u'(';
    // The decimal digits are ASCII, so widening each char to char16_t is exact: n = 12 appends
    // u"12".
    for (char c : std::to_string(n)) {
        out += static_cast<char16_t>(c);
    }
    out += u')';
    out += kvpm::Extension(path);
    return out;
}

bool ApplyUniqueNameRule(std::u16string* path,
                         const std::function<NameAttempt(const std::u16string&)>& attempt,
                         uint32_t maxNumber) {
    // Tries maxNumber + 1 names in all, the unnumbered path first (n = 0), then "(1)" and onward.
    for (uint32_t n = 0; n <= maxNumber; ++n) {
        std::u16string candidate = n == 0 ? *path : NumberedFileName(*path, n);
        switch (attempt(candidate)) {
        case NameAttempt::kDone:
            *path = std::move(candidate);
            return true;
        case NameAttempt::kFailed:
            return false;
        case NameAttempt::kTaken:
            break;
        }
    }
    // The numbers ran out; *path was never written, because only the kDone branch assigns it.
    return false;
}

bool CreateDirectories(std::u16string_view directory) {
    if (directory.empty()) {
        return false;
    }
    if (kvpm::IsDirectory(directory)) {
        return true;
    }
    // Create each level from the top; levels that exist are passed over.
    for (size_t pos = 1; pos <= directory.size(); ++pos) {
        // Walks each prefix that ends before a '/' or at the end. Starting at pos 1 skips the
        // empty prefix of a leading '/': "/a/b" tries "/a", then "/a/b".
        if (pos == directory.size() || directory[pos] == u'/') {
            std::u16string_view level = directory.substr(0, pos);
            if (!kvpm::IsDirectory(level) && !kvpm::CreateDirectory(level)) {
                return false;
            }
        }
    }
    // Checked again, because creating each level is not by itself proof that the whole path is now
    // a directory.
    return kvpm::IsDirectory(directory);
}

bool DeleteNamedFile(const std::u16string& path) {
    if (path.empty()) {
        return false;
    }
    // Deletion goes through the file-URL layer, where a result of 0 means success.
    const std::u16string url = kvpm::PathToFileUrl(path);
    return kvpm::FileUrlDelete(url.c_str()) == 0;
}
