// The command channel: one 64 KiB shared block ("PYR0serviceCmdShared") through which any process
// sends one command at a time to the process that runs the service, guarded by three lock files.
//
// Block layout:  [0] state/command byte: 0 free, 1 answer ready, 2..255 request with that code
//                [1] status byte: 1 with a request (pending), then the handler's result (low 8
//                bits) [2..32767] request or answer text, zero-terminated when shorter, zero-padded
//                [32768..] stays zero (it terminates a text that filled the whole field), except:
//                [32776..32783] the running service's instance number, written once at start
//                [32784..32787] request word: a sender bumps it after posting a request
//                [32788..32791] answer word: the service bumps it after writing an answer
//                [32792..32795] event word: the service bumps it when a job becomes ready or fails
//                [32796..32799] kWakesMagic while the running service bumps these words
//                (all 32-bit wake words: the waiters sleep on them, bounded, see os/Futex.h)
//
// Locks, always in this order: "PYR0serviceCmdSerializeLock" (whole commands, held by a sender from
// request to collected answer, and by the service during start-up), then "PYR0serviceCmdLock"
// (contents of the block). "PYR0serviceLock" is held by the running service for its whole life.
//
// Liveness: the process that runs the service knows it from its own state (set by StartService);
// every other process probes "PYR0serviceLock" with a shared non-blocking lock through a descriptor
// of its own, so probes never conflict with each other, only with the service's exclusive hold. A
// starting service retries briefly against a probe that holds the lock file for a moment.
#pragma once

#include "KorvoDownloadManager.h"
#include "engine/descriptors/DescriptorStore.h"
#include "os/FileLockMutex.h"
#include "os/SharedMemory.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class CommandChannel {
public:
    static constexpr size_t kBlockSize = 65536;
    static constexpr size_t kTextOffset = 2;
    static constexpr size_t kTextCapacity = 32766; // field size; the longest text is one byte less
    static constexpr uint8_t kStateFree = 0;
    static constexpr uint8_t kStateAnswered = 1;
    static constexpr uint8_t kStatusPending = 1;
    static constexpr uint8_t kStopCommand = 2;
    // How long a sender waits for the answer.
    static constexpr uint32_t kAnswerTimeoutMs = 5000;
    static constexpr size_t kInstanceOffset = 32776;
    // Wake words, in the block's free space after the instance number. A service from before
    // they existed leaves them at 0 and never bumps them: its senders poll every 1 ms as before.
    static constexpr size_t kRequestWordOffset = 32784;
    static constexpr size_t kAnswerWordOffset = 32788;
    static constexpr size_t kEventWordOffset = 32792;
    static constexpr size_t kWakesOffset = 32796;
    static constexpr uint32_t kWakesMagic = 0x574b4531; // "1EKW": this service bumps the words
    // The longest sleep on a word between checks of the clock and of the service's life.
    static constexpr uint32_t kWakeWaitMs = 100;

    // The process's channel objects, opened (and created) on first use; the library's load-time
    // set-up touches it so that they exist before any exported function runs. Acquire gives a
    // reference that keeps the channel alive across Shutdown; Instance is valid until Shutdown.
    static std::shared_ptr<CommandChannel> Acquire();
    static CommandChannel& Instance();
    // Drops the process's reference when the library is unloaded (which also happens at exit,
    // while other threads may still be sending): a sender still running keeps its channel until
    // its command ends. A later Acquire opens the objects again.
    static void Shutdown();

    // Client side: sends `code` (2 to 255) with `request` and merges the parsed answer into
    // `answer`. PYR_SERVICE_IPC_ERROR when no service runs, the channel objects are unusable, no
    // answer comes within 5 s or the answer does not parse; PYR_OUT_OF_MEMORY when the block cannot
    // be mapped; otherwise the handler's status.
    PYRResult SendCommand(uint8_t code, const DescriptorStore& request, DescriptorStore& answer);

    // True when this process runs the service (StartService succeeded here, in this process and
    // not in a parent it was forked from) or another process holds the service lock.
    bool ServiceRunning();
    // The number the running service drew when it started (never 0), or 0 when no service runs.
    // A reader keeps the number it saw when it attached: a different one means the service that
    // wrote its download is gone, even when another one runs now.
    uint64_t ServiceInstance();

    // Service side. Under the serialize lock (so no sender can use the block before it is ready):
    // takes the service lock without waiting, sizes the block and zero-fills it, discarding a stale
    // request of an earlier service. False when another service runs (here or elsewhere) or the
    // block cannot be prepared (the service lock is then not held).
    bool StartService();
    // Ends this process's service: it no longer counts as running. Called by the thread that
    // started it (the in-process part of the service lock belongs to that thread).
    void ReleaseServiceLock();

    // Service side: the request word's value, read before a pass looks at the block; then a wait
    // (bounded by `timeoutMs`) that a sender's post, RingService or a stop ends at once.
    uint32_t RequestSeen();
    void WaitForRequest(uint32_t seen, uint32_t timeoutMs);
    // Wakes the service's run loop without a command (a job's event needs its attention).
    void RingService();
    // Service side: a job became ready or failed; wakes the processes waiting for one to open.
    void SignalJobEvent();

    // Client side: waits, up to `timeoutMs`, for the next job event after the value `seen` (read
    // with EventSeen before the state was checked). Against a service that does not bump the
    // word, each wait is at most `pollMs` instead: the caller asks again as often as before.
    uint32_t EventSeen();
    void WaitForJobEvent(uint32_t seen, uint32_t timeoutMs, uint32_t pollMs);
    // True when the running service bumps the wake words (kWakesMagic is in the block).
    bool ServiceWakes();

    using Handler =
        std::function<PYRResult(const DescriptorStore& request, DescriptorStore& answer)>;
    // Handlers by command code; an empty slot answers PYR_FAIL with an empty answer.
    using HandlerTable = std::array<Handler, 256>;

    struct StepResult {
        bool idle = false;     // the block was free: no command waiting or being collected
        bool answered = false; // a pending request was dispatched and answered
        bool stop = false;     // the answered request was the stop command
        uint8_t code = 0;      // the code answered
    };
    // One pass of the service loop: answers a pending request, if any.
    StepResult ServiceStep(const HandlerTable& handlers);

private:
    CommandChannel();
    bool TakeServiceLock();
    // The block mapped for the channel's life, for the wake words (null while the block is
    // shorter than kBlockSize). Never unmapped while the channel lives: a word may be waited on
    // by one thread while another bumps it.
    uint32_t* Word(size_t offset);

    KorvoOS::SharedMemory block_;            // "PYR0serviceCmdShared"
    KorvoOS::file_lock_mutex serializeLock_; // "PYR0serviceCmdSerializeLock"
    KorvoOS::file_lock_mutex commandLock_;   // "PYR0serviceCmdLock"
    KorvoOS::file_lock_mutex serviceLock_;   // "PYR0serviceLock"
    std::atomic<uint32_t> servicePid_{0};    // the process id while this process runs the service
    // Service side: when the answer in the block was written; an answer nobody collects within a
    // sender's time-out is reclaimed, so the block becomes free again.
    uint32_t answeredTick_ = 0;
    std::mutex wordsLock_;
    std::unique_ptr<KorvoOS::MappedRegion> words_;
};

// The client-side entry used by every command sender.
struct PYRService {
    static PYRResult SendCommand(uint8_t code, const DescriptorStore& request,
                                 DescriptorStore& answer) {
        return CommandChannel::Acquire()->SendCommand(code, request, answer);
    }
};
