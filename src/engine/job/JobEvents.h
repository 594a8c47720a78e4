// Job events: a job tells the process that hosts it when its state that others wait for changed
// (published, every plug-in ready, failed), so the host can wake its run loop and the processes
// waiting for the download to open, instead of their finding out at their next poll.
#pragma once

namespace JobEvents {

using Listener = void (*)(void* context);

// Installs the process's listener (null removes it). After SetListener returns, the previous
// listener is no longer running nor called again.
void SetListener(Listener listener, void* context);
// Calls the listener, if any; cheap when there is none. Called by jobs from any thread, without
// any of their locks held or with them: the listener must not take a job's lock.
void Notify();

} // namespace JobEvents
