// The tables of the built-in plug-in kinds "File" and "UriFile": thin C entries over
// PYRPluginFile and PYRPluginUriFile.
#include "engine/builtins/PYRPluginFile.h"
#include "engine/pluginhost/PYRPluginHost.h"
#include "engine/builtins/PYRPluginUriFile.h"

#include <new>

namespace {

// Clears *instance before anything can fail, so a failed create never leaves a stale pointer. A
// nothrow allocation failure returns the out-of-memory code, and an Init failure deletes the
// half-made plug-in and passes Init's result on unchanged.
template <typename Plugin>
PYRPluginResult Create(PYRPluginHostServices* services, PYRPluginInstance* instance) {
    if (instance == nullptr || services == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    *instance = nullptr;
    auto* plugin = new (std::nothrow) Plugin();
    if (plugin == nullptr) {
        return PYR_PLUGIN_OUT_OF_MEMORY;
    }
    const PYRPluginResult r = plugin->Init(services);
    if (r != PYR_PLUGIN_OK) {
        delete plugin;
        return r;
    }
    *instance = plugin;
    return PYR_PLUGIN_OK;
}

// Deletes through the concrete type, so the plug-in's own destructor runs and ends its worker.
template <typename Plugin> PYRPluginResult Destroy(PYRPluginInstance instance) {
    if (instance == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    delete static_cast<Plugin*>(instance);
    return PYR_PLUGIN_OK;
}

// Pause and Resume forward to the plug-in and report OK for any non-null instance.
template <typename Plugin> PYRPluginResult Pause(PYRPluginInstance instance) {
    if (instance == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    static_cast<Plugin*>(instance)->Pause();
    return PYR_PLUGIN_OK;
}

template <typename Plugin> PYRPluginResult Resume(PYRPluginInstance instance) {
    if (instance == nullptr) {
        return PYR_PLUGIN_INVALID_PARAM;
    }
    static_cast<Plugin*>(instance)->Resume();
    return PYR_PLUGIN_OK;
}

// Neither kind answers queries: NOTIMPL, or invalid param for a null instance.
PYRPluginResult Query(PYRPluginInstance instance, uint64_t, uint64_t) {
    return instance == nullptr ? PYR_PLUGIN_INVALID_PARAM : PYR_PLUGIN_NOTIMPL;
}

// Aggregate initialisation is positional, so each entry must stay in the order of
// PYRPluginInterface's fields: kind name, create, destroy, pause, resume, query.
const PYRPluginInterface kFileTable = {u"File",
                                       &Create<PYRPluginFile>,
                                       &Destroy<PYRPluginFile>,
                                       &Pause<PYRPluginFile>,
                                       &Resume<PYRPluginFile>,
                                       &Query};
const PYRPluginInterface kUriFileTable = {u"UriFile",
                                          &Create<PYRPluginUriFile>,
                                          &Destroy<PYRPluginUriFile>,
                                          &Pause<PYRPluginUriFile>,
                                          &Resume<PYRPluginUriFile>,
                                          &Query};

} // namespace

// Both tables are static, so the pointers stay valid for the whole program and callers never free
// them.
const PYRPluginInterface* BuiltinFilePluginInterface() {
    return &kFileTable;
}
const PYRPluginInterface* BuiltinUriFilePluginInterface() {
    return &kUriFileTable;
}
