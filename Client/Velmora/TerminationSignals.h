#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into a signal of the event loop, so that a
// service manager's stop ends the station through its normal clean-up. The
// handler only writes the signal's number into a socket pair; a
// QSocketNotifier reads it on the thread that created this object. One
// instance per process; on platforms without these signals it never emits.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

signals:
    void Received(int signalNumber);

private:
    void OnReadable();

    QSocketNotifier *notifier_ = nullptr;
};
