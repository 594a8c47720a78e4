// Test peer: writes a value of one settings key many times over, so that a test can run two of
// these at once against the same key.
//   korvo_os_registry_writer <value name> <value text> <count>
// Exits 0 when every write succeeded, 1 otherwise.
#include "os/KorvoSettings.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    std::string name = argv[1];
    // A long value makes every write a multi-kilobyte file, so a torn write would show.
    std::string value;
    while (value.size() < 20000) {
        value += argv[2];
    }
    int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
        if (!kvds::SetSetting(kvds::SettingsScope::Settings, "Race", name, value) ||
            !kvds::SetSetting(kvds::SettingsScope::Settings, "Race", name + "-own" + argv[2],
                              static_cast<uint64_t>(i))) {
            return 1;
        }
    }
    return 0;
}
