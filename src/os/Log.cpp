/*
 * Prefixes each diagnostic line, then writes it to standard error, retrying only when a signal
 * interrupts the write.
 */
#include "os/Log.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace kvpm {

void LogLine(std::string_view line) {
    std::string text = "korvo: ";
    text.append(line);
    text.push_back('\n');
    while (write(STDERR_FILENO, text.data(), text.size()) < 0 && errno == EINTR) {
    }
}

} // namespace kvpm
