// The tables of the built-in plug-in kinds. Until their workers are in place, creating an
// instance answers "not implemented", so a descriptor naming them falls back to its other
// plug-ins or preload data.
#include "engine/PYRPluginHost.h"

namespace {

PYRPluginResult CreateNotImplemented(PYRPluginHostServices*, PYRPluginInstance* instance) {
    return instance == nullptr ? PYR_PLUGIN_INVALID_PARAM : PYR_PLUGIN_NOTIMPL;
}

PYRPluginResult InstanceNotImplemented(PYRPluginInstance instance) {
    return instance == nullptr ? PYR_PLUGIN_INVALID_PARAM : PYR_PLUGIN_NOTIMPL;
}

PYRPluginResult QueryNotImplemented(PYRPluginInstance instance, uint64_t, uint64_t) {
    return instance == nullptr ? PYR_PLUGIN_INVALID_PARAM : PYR_PLUGIN_NOTIMPL;
}

const PYRPluginInterface kFileTable = {u"File",
                                       &CreateNotImplemented,
                                       &InstanceNotImplemented,
                                       &InstanceNotImplemented,
                                       &InstanceNotImplemented,
                                       &QueryNotImplemented};
const PYRPluginInterface kUriFileTable = {u"UriFile",
                                          &CreateNotImplemented,
                                          &InstanceNotImplemented,
                                          &InstanceNotImplemented,
                                          &InstanceNotImplemented,
                                          &QueryNotImplemented};

} // namespace

const PYRPluginInterface* BuiltinFilePluginInterface() {
    return &kFileTable;
}
const PYRPluginInterface* BuiltinUriFilePluginInterface() {
    return &kUriFileTable;
}
