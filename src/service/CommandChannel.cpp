#include "service/CommandChannel.h"

#include "os/Futex.h"
#include "os/KorvoTime.h"
#include "os/ProcessLifetime.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>

namespace {

// Writes `store` at the text offset, zero-padded to the end of the field. A text that leaves no
// room for its terminator in the field is cut short, so its receiver fails to parse it instead of
// acting on part of it.
PYRResult WriteText(unsigned char* block, const DescriptorStore& store) {
    std::string text;
    PYRResult rc = store.Serialize(text);
    if (rc != PYR_OK) {
        return rc;
    }
    size_t n = text.size() < CommandChannel::kTextCapacity ? text.size()
                                                           : CommandChannel::kTextCapacity - 1;
    unsigned char* field = block + CommandChannel::kTextOffset;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, CommandChannel::kTextCapacity - n);
    return PYR_OK;
}

std::string_view ReadText(const unsigned char* block) {
    const char* field = reinterpret_cast<const char*>(block + CommandChannel::kTextOffset);
    return std::string_view(field, strnlen(field, CommandChannel::kTextCapacity));
}

// Byte 0 is polled without a lock while the service writes it under the command lock.
uint8_t LoadState(const unsigned char* block) {
    return __atomic_load_n(block, __ATOMIC_ACQUIRE);
}
void StoreState(unsigned char* block, uint8_t value) {
    __atomic_store_n(block, value, __ATOMIC_RELEASE);
}

// A fresh number for each service start, never 0.
uint64_t DrawInstanceNumber() {
    std::random_device device;
    uint64_t n = (uint64_t{device()} << 32) ^ device();
    n ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    n ^= uint64_t{KorvoOS::CurrentProcessId()} << 17;
    return n != 0 ? n : 1;
}

} // namespace

CommandChannel::CommandChannel()
    : serializeLock_("PYR0serviceCmdSerializeLock"), commandLock_("PYR0serviceCmdLock"),
      serviceLock_("PYR0serviceLock") {
    block_.Open("PYR0serviceCmdShared");
}

namespace {
// The process's channel. Never destroyed while someone uses it: senders hold a reference of their
// own, so the library's unload (which also runs at exit, while other threads may still be sending)
// only drops the global one. The lock and the holder are never destroyed.
struct Holder {
    std::mutex lock;
    std::shared_ptr<CommandChannel> channel;
};
Holder& TheHolder() {
    static Holder* holder = KorvoOS::KeepForProcessLife(new Holder);
    return *holder;
}
// How often a sender that sleeps on the answer word asks whether the service still runs.
constexpr uint32_t kLifeCheckMs = 200;
// How long a starting service keeps trying against probes of other processes.
constexpr auto kStartAgainstProbes = std::chrono::milliseconds(1000);
} // namespace

std::shared_ptr<CommandChannel> CommandChannel::Acquire() {
    Holder& holder = TheHolder();
    std::lock_guard<std::mutex> guard(holder.lock);
    if (!holder.channel) {
        holder.channel.reset(new CommandChannel());
    }
    return holder.channel;
}

CommandChannel& CommandChannel::Instance() {
    return *Acquire();
}

void CommandChannel::Shutdown() {
    std::shared_ptr<CommandChannel> last;
    Holder& holder = TheHolder();
    std::lock_guard<std::mutex> guard(holder.lock);
    last.swap(holder.channel);
    // `last` goes here, unless a sender still holds the channel: then the sender's end releases it.
}

bool CommandChannel::ServiceRunning() {
    if (!serviceLock_.valid()) {
        return false;
    }
    if (servicePid_.load(std::memory_order_acquire) == KorvoOS::CurrentProcessId()) {
        return true; // this process runs the service
    }
    return serviceLock_.held_elsewhere();
}

uint64_t CommandChannel::ServiceInstance() {
    if (!ServiceRunning() || !block_.IsOpen() || block_.Size() < kBlockSize) {
        return 0;
    }
    KorvoOS::MappedRegion region(block_, kBlockSize);
    if (region.Address() == nullptr) {
        return 0;
    }
    // Written once by the starting service, before it counts as running for anyone who reads
    // it here; read without a lock.
    const auto* word = reinterpret_cast<const uint64_t*>(region.Address() + kInstanceOffset);
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

PYRResult CommandChannel::SendCommand(uint8_t code, const DescriptorStore& request,
                                      DescriptorStore& answer) {
    if (code < 2) {
        return PYR_INVALID_PARAM;
    }
    if (!ServiceRunning() || !serializeLock_.valid()) {
        return PYR_SERVICE_IPC_ERROR;
    }
    KorvoOS::scoped_file_lock serialized(serializeLock_);
    // Asked again after the wait for the lock: a service that died meanwhile would otherwise
    // keep every queued sender waiting out its whole time-out, one after the other, and a new
    // service could not start behind them.
    if (!block_.IsOpen() || !ServiceRunning()) {
        return PYR_SERVICE_IPC_ERROR;
    }
    if (block_.Size() < kBlockSize) {
        // Never sized by a service, or cut short by someone: nothing to talk through.
        return PYR_SERVICE_IPC_ERROR;
    }
    KorvoOS::MappedRegion region(block_, kBlockSize);
    unsigned char* block = region.Address();
    if (block == nullptr) {
        return PYR_OUT_OF_MEMORY;
    }
    {
        KorvoOS::scoped_file_lock guarded(commandLock_);
        PYRResult rc = WriteText(block, request);
        if (rc != PYR_OK) {
            return rc;
        }
        block[1] = kStatusPending;
        StoreState(block, code);
    }

    uint32_t* requestWord = Word(kRequestWordOffset);
    uint32_t* answerWord = Word(kAnswerWordOffset);
    if (requestWord != nullptr) {
        KorvoOS::WakeWordBump(requestWord); // the service's loop sleeps on it
    }
    // A service that bumps the answer word is slept on, bounded; one that does not (an older
    // build) is polled every 1 ms as before.
    const bool woken = answerWord != nullptr && ServiceWakes();
    const uint32_t start = KorvoOS::GetTickCount();
    uint32_t lastLifeCheck = start;
    for (;;) {
        const uint32_t seen = answerWord != nullptr ? KorvoOS::WakeWordLoad(answerWord) : 0;
        if (LoadState(block) == kStateAnswered) {
            break;
        }
        if (woken) {
            KorvoOS::WakeWordWait(answerWord, seen, kWakeWaitMs);
        } else {
            KorvoOS::SleepMs(1);
        }
        const uint32_t now = KorvoOS::GetTickCount();
        if (now < start || now - start > kAnswerTimeoutMs) {
            // The request stays in the block; the next sender overwrites it.
            return PYR_SERVICE_IPC_ERROR;
        }
        if (now - lastLifeCheck >= kLifeCheckMs) {
            lastLifeCheck = now;
            if (!ServiceRunning()) {
                // A service that died will never answer: no use waiting out the time-out.
                return PYR_SERVICE_IPC_ERROR;
            }
        }
    }

    KorvoOS::scoped_file_lock guarded(commandLock_);
    PYRResult result = PYR_FAIL;
    if (LoadState(block) == kStateAnswered) {
        result = block[1];
        if (result == PYR_OK && answer.Parse(ReadText(block)) != PYR_OK) {
            result = PYR_SERVICE_IPC_ERROR;
        }
    }
    StoreState(block, kStateFree);
    return result;
}

void CommandChannel::ReleaseServiceLock() {
    if (servicePid_.load() == KorvoOS::CurrentProcessId()) {
        servicePid_.store(0, std::memory_order_release);
        serviceLock_.unlock();
    }
}

bool CommandChannel::TakeServiceLock() {
    if (servicePid_.load() == KorvoOS::CurrentProcessId()) {
        return false; // this process runs the service already
    }
    // Probes hold the lock file shared for a moment: retry briefly against them, but give up at
    // once when it is held exclusively, by a running service.
    auto deadline = std::chrono::steady_clock::now() + kStartAgainstProbes;
    while (!serviceLock_.try_lock()) {
        if (serviceLock_.held_elsewhere() || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        KorvoOS::SleepMs(1);
    }
    servicePid_.store(KorvoOS::CurrentProcessId(), std::memory_order_release);
    return true;
}

bool CommandChannel::StartService() {
    KorvoOS::scoped_file_lock serialized(serializeLock_);
    if (!serializeLock_.valid() || !TakeServiceLock()) {
        return false;
    }
    bool ready = false;
    if (block_.IsOpen() && block_.EnsureSize(kBlockSize)) {
        KorvoOS::MappedRegion region(block_, kBlockSize);
        if (region.Address() != nullptr) {
            KorvoOS::scoped_file_lock guarded(commandLock_);
            std::memset(region.Address(), 0, kBlockSize);
            auto* word = reinterpret_cast<uint64_t*>(region.Address() + kInstanceOffset);
            __atomic_store_n(word, DrawInstanceNumber(), __ATOMIC_RELEASE);
            auto* wakes = reinterpret_cast<uint32_t*>(region.Address() + kWakesOffset);
            __atomic_store_n(wakes, kWakesMagic, __ATOMIC_RELEASE);
            // Those waiting for the service to come up: it runs from here on.
            KorvoOS::WakeWordBump(reinterpret_cast<uint32_t*>(region.Address() + kEventWordOffset));
            answeredTick_ = 0;
            ready = true;
        }
    }
    if (!ready) {
        ReleaseServiceLock();
    }
    return ready;
}

CommandChannel::StepResult CommandChannel::ServiceStep(const HandlerTable& handlers) {
    StepResult step;
    if (!block_.IsOpen() || block_.Size() < kBlockSize) {
        return step;
    }
    KorvoOS::MappedRegion region(block_, kBlockSize);
    unsigned char* block = region.Address();
    if (block == nullptr) {
        return step;
    }
    KorvoOS::scoped_file_lock guarded(commandLock_);
    uint8_t state = LoadState(block);
    if (state == kStateFree) {
        step.idle = true;
        return step;
    }
    if (state == kStateAnswered) {
        // A sender collects its answer within a millisecond or two. One still there after a
        // sender's whole time-out belongs to a sender that gave up (or died): nobody will take
        // it, and the block counts as free again. A live sender keeps the serialize lock all
        // along, so no other command can have come in meanwhile.
        const uint32_t now = KorvoOS::GetTickCount();
        if (answeredTick_ == 0) {
            answeredTick_ = now == 0 ? 1 : now;
        } else if (now - answeredTick_ > kAnswerTimeoutMs) {
            StoreState(block, kStateFree);
            answeredTick_ = 0;
            step.idle = true;
        }
        return step;
    }
    if (block[1] != kStatusPending) {
        return step;
    }
    DescriptorStore request;
    DescriptorStore answer;
    // A broken text reaches the handler as an empty or partial request.
    (void)request.Parse(ReadText(block));
    PYRResult result = PYR_FAIL;
    const Handler& handler = handlers[state];
    if (handler) {
        try {
            result = handler(request, answer);
        } catch (const std::bad_alloc&) {
            result = PYR_OUT_OF_MEMORY;
        } catch (...) {
            result = PYR_FAIL;
        }
    }
    if (!handler) {
        WriteText(block, DescriptorStore());
    } else if (PYRResult written = WriteText(block, answer); written != PYR_OK) {
        // An answer that cannot be written must not pass for an empty success.
        WriteText(block, DescriptorStore());
        if (result == PYR_OK) {
            result = written;
        }
    }
    block[1] = static_cast<uint8_t>(static_cast<uint32_t>(result) & 0xff);
    StoreState(block, kStateAnswered);
    KorvoOS::WakeWordBump(reinterpret_cast<uint32_t*>(block + kAnswerWordOffset));
    const uint32_t now = KorvoOS::GetTickCount();
    answeredTick_ = now == 0 ? 1 : now;
    step.answered = true;
    step.code = state;
    step.stop = state == kStopCommand;
    return step;
}

uint32_t* CommandChannel::Word(size_t offset) {
    // Asked every time: a block cut short after it was mapped must not be touched past its end.
    if (!block_.IsOpen() || block_.Size() < kBlockSize) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(wordsLock_);
    if (words_ == nullptr) {
        auto region = std::make_unique<KorvoOS::MappedRegion>(block_, kBlockSize);
        if (region->Address() == nullptr) {
            return nullptr;
        }
        words_ = std::move(region);
    }
    return reinterpret_cast<uint32_t*>(words_->Address() + offset);
}

bool CommandChannel::ServiceWakes() {
    const uint32_t* wakes = Word(kWakesOffset);
    return wakes != nullptr && KorvoOS::WakeWordLoad(wakes) == kWakesMagic;
}

uint32_t CommandChannel::RequestSeen() {
    const uint32_t* word = Word(kRequestWordOffset);
    return word != nullptr ? KorvoOS::WakeWordLoad(word) : 0;
}

void CommandChannel::WaitForRequest(uint32_t seen, uint32_t timeoutMs) {
    const uint32_t* word = Word(kRequestWordOffset);
    if (word == nullptr) {
        KorvoOS::SleepMs(timeoutMs);
        return;
    }
    KorvoOS::WakeWordWait(word, seen, timeoutMs);
}

void CommandChannel::RingService() {
    if (uint32_t* word = Word(kRequestWordOffset); word != nullptr) {
        KorvoOS::WakeWordBump(word);
    }
}

void CommandChannel::SignalJobEvent() {
    if (uint32_t* word = Word(kEventWordOffset); word != nullptr) {
        KorvoOS::WakeWordBump(word);
    }
}

uint32_t CommandChannel::EventSeen() {
    const uint32_t* word = Word(kEventWordOffset);
    return word != nullptr ? KorvoOS::WakeWordLoad(word) : 0;
}

void CommandChannel::WaitForJobEvent(uint32_t seen, uint32_t timeoutMs, uint32_t pollMs) {
    const uint32_t* word = Word(kEventWordOffset);
    if (word == nullptr || !ServiceWakes()) {
        KorvoOS::SleepMs(std::min(timeoutMs, pollMs));
        return;
    }
    KorvoOS::WakeWordWait(word, seen, timeoutMs);
}
