/*
 * Relays libvlc's warnings and errors into Qt's log and folds repeats of the same message. The
 * callback formats each message with its module and level, asks one shared RepeatLimiter under a
 * mutex whether to write it, and sends lines with the error mark to qCritical. Unrouting detaches
 * the callback, then writes the repeat counts still untold.
 */
#include "VlcLog.h"

#include <QtGlobal>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// libvlc repeats the same complaint for every picture or every retry; one
// line per message and this window is enough to see what happened.
constexpr std::chrono::seconds kRepeatWindow{5};
// Forgotten once this many distinct messages are remembered: the station
// runs for weeks.
constexpr size_t kMaxRemembered = 512;

std::mutex relayMutex;
RepeatLimiter relayLimiter(kRepeatWindow);

std::string Format(const char *format, va_list args)
{
    char line[512];
    va_list copy;
    va_copy(copy, args);
    // The stack buffer is tried first; vsnprintf returns the full length, so a longer message is
    // formatted again into a string of that size. The copy exists because a va_list is spent once
    // read.
    const int length = std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    if (length < 0)
        return std::string(format);
    std::string text;
    if (static_cast<size_t>(length) < sizeof line) {
        text.assign(line, static_cast<size_t>(length));
    } else {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

constexpr char kErrorMark[] = " error: ";

void Write(const std::string &line)
{
    if (line.find(kErrorMark) != std::string::npos)
        qCritical("%s", line.c_str());
    else
        qWarning("%s", line.c_str());
}

void OnVlcLog(void *data, int level, const libvlc_log_t *context, const char *format, va_list args)
{
    Q_UNUSED(data);
    if (level < LIBVLC_WARNING)
        return;
    const char *module = nullptr;
    const char *file = nullptr;
    unsigned line = 0;
    libvlc_log_get_context(context, &module, &file, &line);
    // The level is part of the message, so its repeats are written alike.
    const std::string message = std::string("libvlc ") + (module ? module : "core")
        + (level >= LIBVLC_ERROR ? kErrorMark : " warning: ") + Format(format, args);

    int suppressed = 0;
    {
        std::lock_guard<std::mutex> lock(relayMutex);
        // -1 means a repeat inside the window and nothing is written; 0 means a new message, or
        // one with no repeats held back; a positive value is the count held back, appended to the
        // line.
        suppressed = relayLimiter.Admit(message, RepeatLimiter::Clock::now());
    }
    if (suppressed > 0)
        Write(message + " (repeated " + std::to_string(suppressed) + " more times)");
    else if (suppressed == 0)
        Write(message);
}

} // namespace

RepeatLimiter::RepeatLimiter(Clock::duration window)
    : window_(window)
{
}

int RepeatLimiter::Admit(const std::string &message, Clock::time_point now)
{
    auto found = seen_.find(message);
    // Example with the 5 s window: written at 0 s and repeated at 2 s and 4 s, so suppressed is 2;
    // at 6 s it is written again with 2 and the count restarts.
    if (found != seen_.end() && now - found->second.written < window_) {
        ++found->second.suppressed;
        return -1;
    }
    if (found != seen_.end()) {
        const int suppressed = found->second.suppressed;
        found->second = {now, 0};
        return suppressed;
    }
    // Only entries past the window with nothing held back are dropped, so no count is lost; the
    // map can still exceed the limit when none qualify.
    if (seen_.size() >= kMaxRemembered) {
        for (auto it = seen_.begin(); it != seen_.end();) {
            if (it->second.suppressed == 0 && now - it->second.written >= window_)
                it = seen_.erase(it);
            else
                ++it;
        }
    }
    seen_.emplace(message, Seen{now, 0});
    return 0;
}

std::vector<std::pair<std::string, int>> RepeatLimiter::TakeSuppressed()
{
    std::vector<std::pair<std::string, int>> told;
    for (const auto &[message, seen] : seen_) {
        if (seen.suppressed > 0)
            told.emplace_back(message, seen.suppressed);
    }
    // Emptied so that each count is reported once.
    seen_.clear();
    return told;
}

void RouteVlcLog(libvlc_instance_t *instance)
{
    libvlc_log_set(instance, &OnVlcLog, nullptr);
}

void UnrouteVlcLog(libvlc_instance_t *instance)
{
    // Unset first, so no callback adds counts after they are taken.
    libvlc_log_unset(instance);
    std::vector<std::pair<std::string, int>> untold;
    {
        std::lock_guard<std::mutex> lock(relayMutex);
        untold = relayLimiter.TakeSuppressed();
    }
    for (const auto &[message, count] : untold)
        Write(message + " (repeated " + std::to_string(count) + " more times since)");
}
