// The plug-in option lists a caller builds for the open functions: groups named after a plug-in,
// each with its key/value options. The caller holds the head pointer; every string in the list is
// a copy made here, and only PYRFreeFileConfig releases them.
#include "KorvoDownloadManager.h"
#include "api/ListMemory.h"

#include <cstdlib>
#include <string_view>

namespace {

using korvo::api::AllocateRecord;
using korvo::api::CopyString;

bool SameText(const char16_t* a, const char16_t* b) {
    return a != nullptr && b != nullptr && std::u16string_view(a) == std::u16string_view(b);
}

PYRFileConfig* FindGroup(PYRFileConfig* head, const char16_t* pluginName) {
    for (PYRFileConfig* group = head; group != nullptr; group = group->next) {
        if (SameText(group->pluginName, pluginName)) {
            return group;
        }
    }
    return nullptr;
}

PYRFileConfigOption* FindOption(PYRFileConfig* group, const char16_t* key) {
    for (PYRFileConfigOption* option = group->options; option != nullptr; option = option->next) {
        if (SameText(option->key, key)) {
            return option;
        }
    }
    return nullptr;
}

// Sets key = value in the group: replaces the value of an existing key, otherwise appends a new
// option at the end. False (nothing changed) for a null value or when memory runs out.
bool SetOption(PYRFileConfig* group, const char16_t* key, const char16_t* value) {
    if (value == nullptr) {
        return false;
    }
    char16_t* valueCopy = CopyString(value);
    if (valueCopy == nullptr) {
        return false;
    }
    if (PYRFileConfigOption* existing = FindOption(group, key)) {
        std::free(existing->value);
        existing->value = valueCopy;
        return true;
    }
    auto* option = AllocateRecord<PYRFileConfigOption>();
    char16_t* keyCopy = option != nullptr ? CopyString(key) : nullptr;
    if (keyCopy == nullptr) {
        std::free(option);
        std::free(valueCopy);
        return false;
    }
    option->key = keyCopy;
    option->value = valueCopy;
    PYRFileConfigOption** tail = &group->options;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = option;
    return true;
}

} // namespace

extern "C" {

PYR_API PYRResult PYRGetFileConfig(PYRFileHandle /*file*/, PYRFileConfig** config) {
    return config == nullptr ? PYR_INVALID_PARAM : PYR_NOTIMPL;
}

PYR_API PYRResult PYRSetFileConfig(PYRFileHandle /*file*/, PYRFileConfig** config) {
    return config == nullptr ? PYR_INVALID_PARAM : PYR_NOTIMPL;
}

PYR_API PYRResult PYRSetFileConfigPluginOption(PYRFileConfig** config, const char16_t* pluginName,
                                               const char16_t* key, const char16_t* value) {
    if (config == nullptr || pluginName == nullptr || key == nullptr) {
        return PYR_INVALID_PARAM;
    }
    PYRFileConfig* group = FindGroup(*config, pluginName);
    if (group == nullptr) {
        group = AllocateRecord<PYRFileConfig>();
        char16_t* name = group != nullptr ? CopyString(pluginName) : nullptr;
        if (name == nullptr) {
            std::free(group);
            return PYR_OUT_OF_MEMORY;
        }
        // A new group goes in front; it stays even when its first option cannot be set.
        group->pluginName = name;
        group->next = *config;
        *config = group;
    }
    return SetOption(group, key, value) ? PYR_OK : PYR_FAIL;
}

PYR_API PYRResult PYRGetFileConfigPluginOption(PYRFileConfig** config, const char16_t* pluginName,
                                               const char16_t* key, const char16_t** value) {
    if (config == nullptr || pluginName == nullptr || key == nullptr || value == nullptr) {
        return PYR_INVALID_PARAM;
    }
    PYRFileConfig* group = FindGroup(*config, pluginName);
    PYRFileConfigOption* option = group != nullptr ? FindOption(group, key) : nullptr;
    if (option == nullptr) {
        return PYR_FAIL;
    }
    *value = option->value;
    return PYR_OK;
}

PYR_API PYRResult PYRFreeFileConfig(PYRFileConfig** config) {
    if (config == nullptr) {
        return PYR_INVALID_PARAM;
    }
    PYRFileConfig* group = *config;
    *config = nullptr;
    while (group != nullptr) {
        PYRFileConfigOption* option = group->options;
        while (option != nullptr) {
            PYRFileConfigOption* next = option->next;
            std::free(option->key);
            std::free(option->value);
            std::free(option);
            option = next;
        }
        PYRFileConfig* next = group->next;
        std::free(group->pluginName);
        std::free(group);
        group = next;
    }
    return PYR_OK;
}

} // extern "C"
