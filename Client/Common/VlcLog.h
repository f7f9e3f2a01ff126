#pragma once

#include <vlc/vlc.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

// Decides which of a stream of messages get written: a message repeated
// within `window` of its last written copy is only counted, and the count is
// told with its next written copy or by TakeSuppressed. Not thread-safe.
class RepeatLimiter
{
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatLimiter(Clock::duration window);

    // -1 when the message is to be suppressed; otherwise how many repeats of
    // it were suppressed since it was last written.
    int Admit(const std::string &message, Clock::time_point now);
    // Messages with repeats suppressed since they were last written, with
    // their counts; then forgets every message.
    std::vector<std::pair<std::string, int>> TakeSuppressed();

private:
    struct Seen
    {
        Clock::time_point written;
        int suppressed = 0;
    };

    const Clock::duration window_;
    std::map<std::string, Seen> seen_;
};

// Routes libvlc's warnings and errors of `instance` into Qt's message handler
// (qWarning, qCritical), one message each, repeats limited. Unroute before
// the instance is released: it waits for running callbacks and then writes
// how many repeats are still untold. Both on the GUI thread; the messages
// come from libvlc's threads.
void RouteVlcLog(libvlc_instance_t *instance);
void UnrouteVlcLog(libvlc_instance_t *instance);
