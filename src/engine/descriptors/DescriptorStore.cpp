/*
 * Implements DescriptorStore's lookups, its JSON text form through jansson, and loading and saving
 * files. Parse screens the nesting depth with a character scan before jansson reads the text, then
 * copies each string member into the maps. Serialize builds a jansson tree from the maps and dumps
 * it, telling unrepresentable text apart from a lack of memory. Load and Save wrap these two, and
 * both are bounded by kMaxTextSize.
 */
#include "engine/descriptors/DescriptorStore.h"

#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "os/File.h"
#include "os/Log.h"
#include "os/TextConvert.h"

namespace {

// Lets JsonPtr drop a jansson reference, so every early return in Parse and Serialize frees the
// whole tree.
struct JsonDeleter {
    void operator()(json_t* j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

// Reads the leading decimal digits; empty text or a leading non-digit gives 0.
uint64_t ParseUnsigned(std::string_view text, uint64_t max) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        unsigned digit = static_cast<unsigned>(c - '0');
        // Checks value*10+digit > max without overflowing. For max 4294967295 and value 429496729:
        // digit 6 gives (max-6)/10 = 429496728, which is exceeded, so the result is max; digit 5
        // gives 429496729, which is not exceeded, so the value becomes exactly 4294967295.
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
    // The cast cannot lose bits, because ParseUnsigned already saturates at UINT32_MAX.
    return static_cast<uint32_t>(ParseUnsigned(GetText(section, key, defaultText), UINT32_MAX));
}

double DescriptorStore::Version() const {
    std::string text = GetText("header", "version", "0");
    // strtod reads the leading number ("1.0" gives 1.0); text with no number gives 0.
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

bool DescriptorStore::NestingWithinLimit(std::string_view text) {
    // Depth is never clamped at zero: stray closers drive it negative and allow deeper opens
    // later, but jansson then rejects such unbalanced text.
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so \" does not end the string.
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
            // The third open container fails: {"a":{"b":[1]}} is refused at '['.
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
    // Values may hold NUL characters ("\u0000"), as Serialize writes them.
    JsonPtr root(json_loadb(text.data(), text.size(), JSON_ALLOW_NUL, &error));
    if (!root || !json_is_object(root.get())) {
        return PYR_INVALID_DDI;
    }
    try {
        const char* sectionName;
        json_t* sectionValue;
        json_object_foreach(root.get(), sectionName, sectionValue) {
            if (!json_is_object(sectionValue)) {
                continue;
            }
            // Merges into any section of the same name that already exists, and creates the
            // section even when the object is empty.
            Section& section = sections_[sectionName];
            const char* keyName;
            json_t* value;
            json_object_foreach(sectionValue, keyName, value) {
                if (!json_is_string(value)) {
                    return PYR_INVALID_DDI;
                }
                // Assigns with the explicit length, so values holding NUL characters are kept
                // whole.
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
    // A name or value that the text form cannot carry (not UTF-8, or a name holding a NUL) is the
    // caller's error, not a lack of memory.
    auto unrepresentable = [](const std::string& text, bool isName) {
        std::u16string ignored;
        return (isName && text.find('\0') != std::string::npos) ||
               !kvpm::Utf8ToUtf16(text, ignored);
    };
    auto failure = [&](const std::string& text, bool isName) {
        return unrepresentable(text, isName) ? PYR_INVALID_PARAM : PYR_OUT_OF_MEMORY;
    };
    // Sections and keys come from std::map, so the output order is sorted by name.
    for (const auto& [name, keys] : sections_) {
        if (unrepresentable(name, true)) {
            return PYR_INVALID_PARAM;
        }
        json_t* section = json_object();
        // Once it is set, the section belongs to root, and JsonPtr frees it on any later return.
        if (section == nullptr || json_object_setn_new(root.get(), name.data(), name.size(), section) != 0) {
            return failure(name, true);
        }
        for (const auto& [key, value] : keys) {
            if (unrepresentable(key, true)) {
                return PYR_INVALID_PARAM;
            }
            // jansson refuses text that is not UTF-8 here, so failure() checks whether the cause
            // is the value or memory.
            json_t* string = json_stringn(value.data(), value.size());
            if (string == nullptr) {
                return failure(value, false);
            }
            if (json_object_setn_new(section, key.data(), key.size(), string) != 0) {
                return failure(key, true);
            }
        }
    }
    char* text = json_dumps(root.get(), JSON_INDENT(4) | JSON_PRESERVE_ORDER);
    if (text == nullptr) {
        return PYR_OUT_OF_MEMORY;
    }
    try {
        out.assign(text);
    } catch (const std::bad_alloc&) {
        // The text comes from json_dumps, so it is released with free.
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
    // When the text does not fit, it is cut at capacity with no terminator. With 10 bytes and
    // capacity 10 all 10 are copied unterminated; with capacity 11 buffer[10] gets the zero.
    // *length lets the caller detect the cut.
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
    std::string text;
    std::string problem;
    switch (kvpm::ReadWholeFile(path, kMaxTextSize, text, true, &problem)) {
    case kvpm::ReadWholeResult::kOk:
        return Parse(text);
    // A file longer than kMaxTextSize counts as a bad descriptor, not an I/O failure.
    case kvpm::ReadWholeResult::kTooLong:
        return PYR_INVALID_DDI;
    case kvpm::ReadWholeResult::kUntrusted:
        kvpm::LogLine("descriptor not loaded: " + problem);
        return PYR_INVALID_DDI;
    case kvpm::ReadWholeResult::kCannotRead:
        break;
    }
    return PYR_FAIL;
}

PYRResult DescriptorStore::Save(const std::string& path) const {
    std::string text;
    PYRResult rc = Serialize(text);
    if (rc != PYR_OK) {
        return rc;
    }
    // The +1 reserves the terminator, so a text of exactly 0x20000 bytes is refused and every
    // saved file fits a kMaxTextSize buffer.
    if (text.size() + 1 > kMaxTextSize) {
        return PYR_FAIL;
    }
    if (!kvpm::CreateParentDirectories(path) || !kvpm::ReplaceFile(path, text)) {
        return PYR_FAIL;
    }
    return PYR_OK;
}
