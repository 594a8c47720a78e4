// DescriptorStore: the two-level map section -> key -> UTF-8 text that holds descriptors, command
// messages, plug-in options and the service settings, with its JSON text form:
//   { "section": { "key": "value", ... }, ... }
// Every value is a string; numbers are stored as unsigned decimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "KorvoDownloadManager.h"

class DescriptorStore {
public:
    using Section = std::map<std::string, std::string>;
    using Sections = std::map<std::string, Section>;

    // A descriptor file or a serialized store never exceeds this many bytes; a text written into a
    // buffer of this size must also leave room for its terminating zero.
    static constexpr size_t kMaxTextSize = 0x20000;

    // Lookups never create anything; a missing section or key yields the default.
    std::string GetText(std::string_view section, std::string_view key,
                        std::string_view defaultValue = {}) const;
    // The value (or the default text) read as unsigned decimal up to the first non-digit;
    // saturates instead of wrapping.
    uint64_t GetU64(std::string_view section, std::string_view key,
                    std::string_view defaultText = "0") const;
    uint32_t GetU32(std::string_view section, std::string_view key,
                    std::string_view defaultText = "0") const;
    // "header"/"version" as a decimal number, 0 when absent.
    double Version() const;

    // Created empty when absent.
    Section& GetSection(const std::string& name) { return sections_[name]; }
    std::string& Key(const std::string& section, const std::string& key) {
        return sections_[section][key];
    }
    void Set(const std::string& section, const std::string& key, std::string value) {
        sections_[section][key] = std::move(value);
    }
    void SetU64(const std::string& section, const std::string& key, uint64_t value) {
        sections_[section][key] = std::to_string(value);
    }
    bool HasSection(std::string_view section) const;
    bool HasKey(std::string_view section, std::string_view key) const;
    bool RemoveSection(std::string_view section);
    const Sections& All() const { return sections_; }
    bool Empty() const { return sections_.empty(); }
    void Clear() { sections_.clear(); }

    // Adds the text's entries, overwriting same-named ones. PYR_INVALID_DDI when the text nests
    // deeper than two containers, is not JSON, is not an object, or has a key whose value is not a
    // string (entries added before that key stay). Top-level members that are not objects are
    // skipped.
    PYRResult Parse(std::string_view text);
    // The JSON text, indented by 4 spaces. Values may hold NUL characters (written as "\u0000",
    // which Parse accepts). PYR_INVALID_PARAM when a section name, key or value is not UTF-8 or a
    // name holds a NUL; PYR_OUT_OF_MEMORY when the text cannot be built.
    PYRResult Serialize(std::string& out) const;
    // Copies at most `capacity` bytes of the text into `buffer`, zero-terminated when shorter.
    // `length` (optional) receives the full text length.
    PYRResult Serialize(char* buffer, size_t capacity, size_t* length = nullptr) const;

    // PYR_FAIL when the file cannot be opened or read whole, or is not a regular file (a directory,
    // a FIFO: refused without blocking); PYR_INVALID_DDI when it is longer than kMaxTextSize or
    // does not parse, and (with a log line saying why) when it is a symbolic link or a file that
    // another user owns or that group or others may write: what the service loads back steers where
    // it writes, so only this user's own files are read.
    PYRResult Load(const std::string& path);
    // Creates missing directories, then replaces the file with the text: written to a temporary of
    // a unique name beside it, fsynced and renamed into place, the directory fsynced, so neither a
    // crash nor a concurrent saver or reader ever meets a torn descriptor. PYR_FAIL when it cannot
    // be written or the text does not fit kMaxTextSize with its terminator; Serialize's errors.
    PYRResult Save(const std::string& path) const;

    // True when no more than two objects or arrays are ever open at once (strings and escapes are
    // skipped). Pure; exposed for tests.
    static bool NestingWithinLimit(std::string_view text);

private:
    Sections sections_;
};
