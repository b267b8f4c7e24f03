#pragma once
// The owner of last resort for threads whose own owner ends on that very thread.
//
// A thread cannot join itself. When the object that owns a thread (or a serial
// queue) is destroyed by code running on that thread (the last reference dropped
// inside one of its own callbacks or tasks), it hands the join here instead of
// detaching: the reaper's thread runs the hand-over once the handing thread can be
// joined, so every thread is still joined by someone. The reaper's own thread
// starts on first use and is stopped and joined when the process exits, after it
// has run everything handed to it.
//
// What is handed over must end by itself: its owner stopped or cancelled it first.

#include <functional>
#include <thread>

namespace kvn {

// Joins `thread` on the reaper's thread. Nothing for a thread that is not joinable.
void joinElsewhere(std::thread thread);
// Runs `finish` on the reaper's thread, e.g. stopping and destroying a serial queue
// whose owner let go inside one of the queue's own tasks.
void finishElsewhere(std::function<void()> finish);

}  // namespace kvn
