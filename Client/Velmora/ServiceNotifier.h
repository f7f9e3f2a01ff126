#pragma once

#include <QObject>
#include <QTimer>

// Keeps the service manager informed when it started the station with a
// notification socket (systemd, Type=notify): "READY=1" once the window is
// shown, "WATCHDOG=1" at half the interval the manager asks for, and
// "STOPPING=1" on the way out. Everywhere else (started by hand, on Windows)
// every call does nothing.
// Lives on the GUI thread: the pings come from that thread's event loop, so a
// GUI thread stuck anywhere stops them and the manager restarts the station.
class ServiceNotifier final : public QObject
{
public:
    explicit ServiceNotifier(QObject *parent = nullptr);
    ~ServiceNotifier() override;

    // True when a service manager listens for the station's notices.
    bool IsActive() const { return active_; }
    // Milliseconds between two pings; 0 when the manager asks for none.
    int PingIntervalMs() const;

    void NotifyReady();
    void NotifyStopping();

private:
    void Ping();
    void Notify(const char *state);

    bool active_ = false;
    bool failureLogged_ = false;
    QTimer pingTimer_;
};
