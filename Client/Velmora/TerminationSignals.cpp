/*
 * Turns SIGTERM, SIGINT and SIGHUP into Received on the event loop: the constructor installs
 * OnSignal for each, which writes the signal number as one byte into a nonblocking socket pair. A
 * QSocketNotifier on the other end calls OnReadable, which drains the bytes and emits once per
 * byte.
 */
#include "TerminationSignals.h"

#include <QDebug>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

#ifdef Q_OS_UNIX
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// [0] is written by the handler, [1] read by the notifier.
int signalPipe_[2] = {-1, -1};

extern "C" void OnSignal(int signalNumber)
{
    // write may change errno, and the code the signal interrupted may still read it.
    const int savedErrno = errno;
    const char byte = static_cast<char>(signalNumber);
    // Only async-signal-safe calls here; a full pipe means a quit is already
    // on its way, so a lost byte loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe_[0], &byte, 1);
    errno = savedErrno;
}
#endif

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
#ifdef Q_OS_UNIX
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe_) != 0) {
        qWarning() << "TerminationSignals"
                   << "socketpair failed:" << strerror(errno);
        // Left at -1 so the destructor skips restoring handlers and closing.
        signalPipe_[0] = signalPipe_[1] = -1;
        return;
    }
    for (int fd : signalPipe_) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    notifier_ = new QSocketNotifier(signalPipe_[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::OnReadable);

    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Slow system calls interrupted by these signals resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signalNumber : kSignals)
        ::sigaction(signalNumber, &action, nullptr);
#endif
}

TerminationSignals::~TerminationSignals()
{
#ifdef Q_OS_UNIX
    if (signalPipe_[0] < 0)
        return;
    for (int signalNumber : kSignals)
        ::signal(signalNumber, SIG_DFL);
    delete notifier_;
    notifier_ = nullptr;
    for (int &fd : signalPipe_) {
        ::close(fd);
        fd = -1;
    }
#endif
}

void TerminationSignals::OnReadable()
{
#ifdef Q_OS_UNIX
    char byte = 0;
    // The read end is nonblocking, so the loop ends once drained; two queued signals emit twice.
    while (::read(signalPipe_[1], &byte, 1) == 1)
        emit Received(static_cast<unsigned char>(byte));
#endif
}
