#include "ServiceNotifier.h"

#include <QDebug>
#include <QtGlobal>

#include <climits>
#include <cstdint>

#ifdef VELMORA_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

ServiceNotifier::ServiceNotifier(QObject *parent)
    : QObject(parent)
{
#ifdef VELMORA_HAVE_SYSTEMD
    active_ = !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET");
    if (!active_)
        return;
    // The manager sets the interval (WATCHDOG_USEC) and names the process it
    // watches (WATCHDOG_PID); a child the station starts is not that process.
    uint64_t watchdogUsec = 0;
    if (sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0) {
        const qint64 intervalMs = qMax<qint64>(1, static_cast<qint64>(watchdogUsec / 2000));
        pingTimer_.setInterval(static_cast<int>(qMin<qint64>(intervalMs, INT_MAX)));
        pingTimer_.setTimerType(Qt::PreciseTimer);
        connect(&pingTimer_, &QTimer::timeout, this, &ServiceNotifier::Ping);
        pingTimer_.start();
    }
    qDebug() << "ServiceNotifier::ServiceNotifier service manager present, ping every"
             << PingIntervalMs() << "ms";
#endif
}

ServiceNotifier::~ServiceNotifier() = default;

int ServiceNotifier::PingIntervalMs() const
{
    return pingTimer_.isActive() ? pingTimer_.interval() : 0;
}

void ServiceNotifier::NotifyReady()
{
    Notify("READY=1");
}

void ServiceNotifier::NotifyStopping()
{
    // The manager stops watching once the station says it is stopping; the
    // clean-up script may take longer than one interval.
    pingTimer_.stop();
    Notify("STOPPING=1");
}

void ServiceNotifier::Ping()
{
    Notify("WATCHDOG=1");
}

void ServiceNotifier::Notify(const char *state)
{
    if (!active_)
        return;
#ifdef VELMORA_HAVE_SYSTEMD
    const int result = sd_notify(0, state);
    // A manager that went away makes every ping fail: say so once.
    if (result < 0 && !failureLogged_) {
        failureLogged_ = true;
        qWarning() << "ServiceNotifier::Notify" << state
                   << "not delivered:" << qt_error_string(-result);
    }
#else
    Q_UNUSED(state);
#endif
}
