/*
 * Keeps descriptor text as named sections of string keys and string values, read from and written
 * to a JSON object of objects with jansson. Parse merges a text into the current contents after a
 * bracket-depth check. Load feeds a whole file to Parse. Save writes Serialize's text to a
 * temporary file and renames it over the target. The typed getters all go through GetText, so a
 * missing section or key yields the parsed default text.
 */
#include "engine/DescriptorStore.h"

#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>

namespace {

struct JsonDeleter {
    void operator()(json_t* j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

// Reads leading decimal digits and stops at the first other character, so "12ab" gives 12 and ""
// or "-5" gives 0; a value past `max` saturates. With max UINT32_MAX, "4294967296" reaches
// 429496729 before digit 6, and since (4294967295 - 6) / 10 = 429496728 is smaller, it returns
// 4294967295.
uint64_t ParseUnsigned(std::string_view text, uint64_t max) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (max - digit) / 10) {
            return max;
        }
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

std::string DescriptorStore::GetText(std::string_view section, std::string_view key,
                                     std::string_view defaultValue) const {
    auto s = sections_.find(std::string(section));
    if (s != sections_.end()) {
        auto k = s->second.find(std::string(key));
        if (k != s->second.end()) {
            return k->second;
        }
    }
    return std::string(defaultValue);
}

uint64_t DescriptorStore::GetU64(std::string_view section, std::string_view key,
                                 std::string_view defaultText) const {
    return ParseUnsigned(GetText(section, key, defaultText), UINT64_MAX);
}

uint32_t DescriptorStore::GetU32(std::string_view section, std::string_view key,
                                 std::string_view defaultText) const {
    return static_cast<uint32_t>(ParseUnsigned(GetText(section, key, defaultText), UINT32_MAX));
}

double DescriptorStore::Version() const {
    // strtod reads the leading number, so a missing key gives 0 and text that is not a number
    // gives 0.0.
    std::string text = GetText("header", "version", "0");
    return std::strtod(text.c_str(), nullptr);
}

bool DescriptorStore::HasSection(std::string_view section) const {
    return sections_.count(std::string(section)) != 0;
}

bool DescriptorStore::HasKey(std::string_view section, std::string_view key) const {
    auto s = sections_.find(std::string(section));
    return s != sections_.end() && s->second.count(std::string(key)) != 0;
}

bool DescriptorStore::RemoveSection(std::string_view section) {
    return sections_.erase(std::string(section)) != 0;
}

// Counts object and array openings outside string literals and fails at a third level, so
// {"a":{"b":"c"}} passes and {"a":{"b":["c"]}} does not; a backslash skips the next character, so
// an escaped quote does not end the string.
bool DescriptorStore::NestingWithinLimit(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '{':
        case '[':
            if (++depth > 2) {
                return false;
            }
            break;
        case '}':
        case ']':
            --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

PYRResult DescriptorStore::Parse(std::string_view text) {
    if (!NestingWithinLimit(text)) {
        return PYR_INVALID_DDI;
    }
    json_error_t error;
    JsonPtr root(json_loadb(text.data(), text.size(), 0, &error));
    if (!root || !json_is_object(root.get())) {
        return PYR_INVALID_DDI;
    }
    try {
        const char* sectionName;
        json_t* sectionValue;
        json_object_foreach(root.get(), sectionName, sectionValue) {
            // Top-level members that are not objects are skipped, not rejected.
            if (!json_is_object(sectionValue)) {
                continue;
            }
            // Merges into the stored contents: an existing section gains keys and same-named keys
            // are overwritten.
            Section& section = sections_[sectionName];
            const char* keyName;
            json_t* value;
            json_object_foreach(sectionValue, keyName, value) {
                if (!json_is_string(value)) {
                    // A non-string value rejects the text, but sections and keys already stored in
                    // this call remain.
                    return PYR_INVALID_DDI;
                }
                section[keyName].assign(json_string_value(value), json_string_length(value));
            }
        }
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
    return PYR_OK;
}

PYRResult DescriptorStore::Serialize(std::string& out) const {
    JsonPtr root(json_object());
    if (!root) {
        return PYR_OUT_OF_MEMORY;
    }
    for (const auto& [name, keys] : sections_) {
        json_t* section = json_object();
        // The section joins root before it is filled, so every early return frees it along with
        // root.
        if (section == nullptr || json_object_set_new(root.get(), name.c_str(), section) != 0) {
            return PYR_OUT_OF_MEMORY;
        }
        for (const auto& [key, value] : keys) {
            json_t* string = json_stringn(value.data(), value.size());
            // A value that is not valid UTF-8 cannot be represented in the text form.
            if (string == nullptr || json_object_set_new(section, key.c_str(), string) != 0) {
                return PYR_OUT_OF_MEMORY;
            }
        }
    }
    // JSON_PRESERVE_ORDER writes sections and keys in the order they were added, which is the
    // iteration order of sections_.
    char* text = json_dumps(root.get(), JSON_INDENT(4) | JSON_PRESERVE_ORDER);
    if (text == nullptr) {
        return PYR_OUT_OF_MEMORY;
    }
    try {
        out.assign(text);
    } catch (const std::bad_alloc&) {
        free(text);
        return PYR_OUT_OF_MEMORY;
    }
    free(text);
    return PYR_OK;
}

PYRResult DescriptorStore::Serialize(char* buffer, size_t capacity, size_t* length) const {
    std::string text;
    PYRResult rc = Serialize(text);
    if (rc != PYR_OK) {
        return rc;
    }
    // Copies at most `capacity` bytes and adds a terminator only when room is left, while `length`
    // gets the full size: a 10-byte text gives 10 bytes and no NUL with capacity 10, a NUL as well
    // with 11, and nothing written with 0.
    size_t n = text.size() < capacity ? text.size() : capacity;
    if (n > 0) {
        std::memcpy(buffer, text.data(), n);
    }
    if (n < capacity) {
        buffer[n] = '\0';
    }
    if (length != nullptr) {
        *length = text.size();
    }
    return PYR_OK;
}

PYRResult DescriptorStore::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return PYR_FAIL;
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0) {
        return PYR_FAIL;
    }
    if (static_cast<uint64_t>(size) > kMaxTextSize) {
        return PYR_INVALID_DDI;
    }
    in.seekg(0, std::ios::beg);
    std::string text(static_cast<size_t>(size), '\0');
    if (!in.read(text.data(), size)) {
        return PYR_FAIL;
    }
    // Parse merges, so loading into a filled store keeps keys the file lacks.
    return Parse(text);
}

PYRResult DescriptorStore::Save(const std::string& path) const {
    std::string text;
    PYRResult rc = Serialize(text);
    if (rc != PYR_OK) {
        return rc;
    }
    // The limit counts one terminating byte, so a text of exactly kMaxTextSize bytes is refused.
    if (text.size() + 1 > kMaxTextSize) {
        return PYR_FAIL;
    }
    std::error_code ec;
    std::filesystem::path target(path);
    if (target.has_parent_path()) {
        // Errors are only collected in ec; a missing directory then makes the temporary file's
        // write fail.
        std::filesystem::create_directories(target.parent_path(), ec);
    }
    // Written beside the target and renamed over it, so a failed write leaves the target as it
    // was.
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
            out.close();
            std::filesystem::remove(temp, ec);
            return PYR_FAIL;
        }
    }
    // The stream was closed when its block ended; the rename replaces an existing target, and on
    // error the temporary file is removed.
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return PYR_FAIL;
    }
    return PYR_OK;
}
