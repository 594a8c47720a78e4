// A second client process: "open <uri> <result file>" opens the address through the service,
// writes the status to the result file and then waits to be killed (its holds die with it).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "os/ClientToken.h"
#include "os/TextConvert.h"
#include "service/CommandChannel.h"
#include "service/PYRServiceProtocol.h"

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "open") {
        return 2;
    }
    CommandChannel::Instance();
    KorvoOS::ClientToken::ForThisProcess();
    std::u16string uri;
    kvpm::Utf8ToUtf16(argv[2], uri);
    const PYRResult r = PYRServiceProtocol::SendOpen(uri, u"", u"", false);
    const std::string tmp = std::string(argv[3]) + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fprintf(f, "%d", static_cast<int>(r));
        std::fclose(f);
        std::rename(tmp.c_str(), argv[3]);
    }
    for (int i = 0; i < 600; ++i) {
        ::sleep(1);
    }
    return 0;
}
