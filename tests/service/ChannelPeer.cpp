// A second process for the command-channel tests.
//   channel_peer serve          runs a service loop with the test handlers until the stop command
//   channel_peer send N TAG     sends N echo commands tagged TAG; exit 0 when every answer matched
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/KorvoTime.h"
#include "service/CommandChannel.h"

namespace {

CommandChannel::HandlerTable TestHandlers() {
    CommandChannel::HandlerTable table;
    // 3: echo the request.
    table[3] = [](const DescriptorStore& request, DescriptorStore& answer) {
        answer = request;
        return PYR_OK;
    };
    // 4: a result above 255.
    table[4] = [](const DescriptorStore&, DescriptorStore&) { return PYRResult{300}; };
    // 5: report how many keys the request carried.
    table[5] = [](const DescriptorStore& request, DescriptorStore& answer) {
        size_t keys = 0;
        for (const auto& [name, section] : request.All()) {
            keys += section.size();
        }
        answer.SetU64("result", "keys", keys);
        return PYR_OK;
    };
    // 6: a handler that takes 20 s (the test kills the service meanwhile).
    table[6] = [](const DescriptorStore&, DescriptorStore&) {
        KorvoOS::SleepMs(20000);
        return PYR_OK;
    };
    // 8: an answer of the requested size ("+params"/"size").
    table[8] = [](const DescriptorStore& request, DescriptorStore& answer) {
        answer.Set("result", "blob", std::string(request.GetU64("+params", "size"), 'x'));
        return PYR_OK;
    };
    // 2: stop; the loop ends after answering.
    table[2] = [](const DescriptorStore&, DescriptorStore&) { return PYR_OK; };
    return table;
}

int Serve() {
    CommandChannel& channel = CommandChannel::Instance();
    if (!channel.StartService()) {
        return 3;
    }
    auto handlers = TestHandlers();
    for (;;) {
        if (channel.ServiceStep(handlers).stop) {
            return 0;
        }
        KorvoOS::SleepMs(10);
    }
}

int Send(int count, const std::string& tag) {
    for (int i = 0; i < count; ++i) {
        DescriptorStore request, answer;
        std::string value = tag + "-" + std::to_string(i);
        request.Set("+params", "value", value);
        PYRResult rc = PYRService::SendCommand(3, request, answer);
        if (rc != PYR_OK || answer.GetText("+params", "value") != value) {
            std::fprintf(stderr, "command %d: result %d, answer '%s'\n", i, rc,
                         answer.GetText("+params", "value").c_str());
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
        return Serve();
    }
    if (argc >= 4 && std::strcmp(argv[1], "send") == 0) {
        return Send(std::atoi(argv[2]), argv[3]);
    }
    std::fprintf(stderr, "usage: channel_peer serve | send N TAG\n");
    return 2;
}
