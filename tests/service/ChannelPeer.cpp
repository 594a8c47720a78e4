// A second process for the command-channel tests.
//   channel_peer serve          runs a service loop with the test handlers until the stop command
//   channel_peer send N TAG     sends N echo commands tagged TAG; exit 0 when every answer matched
//   channel_peer probe MS OUT   asks "is the service running?" for MS ms; writes how many times the
//                               answer was yes to OUT
//   channel_peer serve-fork OUT runs a service that forks a helper (which sleeps); the helper
//                               writes "<its pid> <service running as it sees it>" to OUT
//   channel_peer exit-sending   a thread sends slow commands while the main thread calls exit()
//   channel_peer serve-old      like serve, but leaves the block as a service from before the
//                               wake words did: no kWakesMagic, so senders poll
//   channel_peer hammer MS CODE OUT
//                               sends CODE (empty request) for MS ms; writes "<ok> <no service>
//                               <other> <slowest ms>" to OUT (a service restarting meanwhile
//                               answers some with PYR_SERVICE_IPC_ERROR)
//
// Like the library, the program drops its channel in an unload hook, which also runs at exit.
#include "os/ClientToken.h"
#include "os/KorvoTime.h"
#include "os/SharedMemory.h"
#include "service/CommandChannel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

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
    // 9: an answer that cannot be written (not UTF-8).
    table[9] = [](const DescriptorStore&, DescriptorStore& answer) {
        answer.Set("result", "bad", "\xff\xfe");
        return PYR_OK;
    };
    // 10: a slow echo (300 ms).
    table[10] = [](const DescriptorStore& request, DescriptorStore& answer) {
        KorvoOS::SleepMs(300);
        answer = request;
        return PYR_OK;
    };
    // 2: stop; the loop ends after answering.
    table[2] = [](const DescriptorStore&, DescriptorStore&) { return PYR_OK; };
    return table;
}

int Serve(bool old = false) {
    CommandChannel& channel = CommandChannel::Instance();
    if (!channel.StartService()) {
        return 3;
    }
    if (old) {
        KorvoOS::SharedMemory memory;
        if (!memory.Open("PYR0serviceCmdShared")) {
            return 4;
        }
        KorvoOS::MappedRegion region(memory, CommandChannel::kBlockSize);
        if (region.Address() == nullptr) {
            return 4;
        }
        std::memset(region.Address() + CommandChannel::kWakesOffset, 0, 4);
    }
    auto handlers = TestHandlers();
    for (;;) {
        if (channel.ServiceStep(handlers).stop) {
            return 0;
        }
        KorvoOS::SleepMs(10);
    }
}

bool g_slowTeardown = false;

void Mark(const char* path, const std::string& text) {
    std::string temp = std::string(path) + ".tmp";
    std::ofstream(temp) << text;
    std::rename(temp.c_str(), path);
}

int Probe(int ms, const char* out) {
    CommandChannel& channel = CommandChannel::Instance();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    long yes = 0;
    while (std::chrono::steady_clock::now() < end) {
        yes += channel.ServiceRunning() ? 1 : 0;
    }
    Mark(out, std::to_string(yes));
    return 0;
}

int ServeAndFork(const char* out) {
    KorvoOS::ClientToken::ForThisProcess();
    CommandChannel& channel = CommandChannel::Instance();
    if (!channel.StartService()) {
        return 3;
    }
    pid_t helper = fork();
    if (helper < 0) {
        return 4;
    }
    if (helper == 0) {
        // The helper is not the service, but sees its parent's.
        bool running = channel.ServiceRunning();
        Mark(out, std::to_string(getpid()) + " " + (running ? "1" : "0"));
        for (int i = 0; i < 600; ++i) {
            KorvoOS::SleepMs(100);
        }
        _exit(0);
    }
    auto handlers = TestHandlers();
    for (;;) {
        if (channel.ServiceStep(handlers).stop) {
            return 0;
        }
        KorvoOS::SleepMs(10);
    }
}

int ExitWhileSending() {
    g_slowTeardown = true;
    std::thread([] {
        for (;;) {
            DescriptorStore request, answer;
            request.Set("+params", "value", "late");
            PYRService::SendCommand(10, request, answer);
        }
    }).detach();
    KorvoOS::SleepMs(100);
    std::exit(0);
}

__attribute__((destructor)) void Unload() {
    CommandChannel::Shutdown();
}
// Teardown of other code that runs after the unload hook, while the sender thread lives on.
__attribute__((destructor(200))) void SlowTeardown() {
    if (g_slowTeardown) {
        KorvoOS::SleepMs(600);
    }
}

int Hammer(int ms, int code, const char* out) {
    KorvoOS::ClientToken::ForThisProcess();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    long ok = 0, gone = 0, other = 0;
    double slowest = 0;
    while (std::chrono::steady_clock::now() < end) {
        DescriptorStore request, answer;
        const auto t0 = std::chrono::steady_clock::now();
        const PYRResult rc = PYRService::SendCommand(static_cast<uint8_t>(code), request, answer);
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count());
        if (rc == PYR_OK) {
            ++ok;
        } else if (rc == PYR_SERVICE_IPC_ERROR) {
            ++gone;
            KorvoOS::SleepMs(5); // no service for a moment: do not spin on the probe
        } else {
            ++other;
        }
    }
    Mark(out, std::to_string(ok) + " " + std::to_string(gone) + " " + std::to_string(other) + " " +
                  std::to_string(static_cast<long>(slowest)));
    return 0;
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
    if (argc >= 2 && std::strcmp(argv[1], "serve-old") == 0) {
        return Serve(true);
    }
    if (argc >= 5 && std::strcmp(argv[1], "hammer") == 0) {
        return Hammer(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    }
    if (argc >= 4 && std::strcmp(argv[1], "send") == 0) {
        return Send(std::atoi(argv[2]), argv[3]);
    }
    if (argc >= 4 && std::strcmp(argv[1], "probe") == 0) {
        return Probe(std::atoi(argv[2]), argv[3]);
    }
    if (argc >= 3 && std::strcmp(argv[1], "serve-fork") == 0) {
        return ServeAndFork(argv[2]);
    }
    if (argc >= 2 && std::strcmp(argv[1], "exit-sending") == 0) {
        return ExitWhileSending();
    }
    std::fprintf(stderr, "usage: channel_peer serve | serve-old | send N TAG | probe MS OUT | "
                         "serve-fork OUT | exit-sending | hammer MS CODE OUT\n");
    return 2;
}
