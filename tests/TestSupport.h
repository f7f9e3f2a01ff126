#pragma once

#include <QColor>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <QtGlobal>

#include <functional>

// Collects every Qt message of the test process while it lives, from any
// thread, in place of the log file. Create it once the test run has begun
// (initTestCase or later): QtTest installs its own handler when it starts.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    QStringList Lines() const;
    void Clear();
    // Waits (running the event loop) until a line containing `text` appears.
    bool WaitFor(const QString &text, int timeoutMs = 10000) const;
    bool Contains(const QString &text) const;
    // Called on the logging thread for every line, after it is stored: lets a
    // test look at the world at the very moment a line is written.
    void SetObserver(std::function<void(const QString &)> observer);

private:
    static void Handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QtMessageHandler previous_ = nullptr;
    mutable QMutex mutex_;
    QStringList lines_;
    std::function<void(const QString &)> observer_;
};

// A fixture made by the build (media/CMakeLists.txt).
QString Media(const QString &name);
// Each colour channel within `tolerance` of the expected one.
bool NearColour(QRgb pixel, QRgb expected, int tolerance);

// A port on 127.0.0.1 that nothing listens on right now.
quint16 FreeUdpPort();
quint16 FreeTcpPort();

// The whole file as UTF-8 text; empty when it cannot be read.
QString ReadTextFile(const QString &path);

// Runs a program to its end with standard input closed; its standard output
// and error, merged, go to `output`. The exit code, or -1 when it could not
// start, crashed or ran past `timeoutMs` (then it is killed).
int RunProgram(const QString &program, const QStringList &arguments, QByteArray *output = nullptr,
               const QMap<QString, QString> &extraEnvironment = {}, int timeoutMs = 120000);

class QUdpSocket;
// Reads every datagram pending on `socket` now, as UTF-8 text, in arrival order.
QStringList ReadDatagrams(QUdpSocket &socket);
// Reads datagrams until one equal to `text` arrives; false after `timeoutMs`.
bool WaitForDatagram(QUdpSocket &socket, const QString &text, int timeoutMs);

// Command datagrams numbered by `seq`, each one unique: a "trans", and one
// of every kind but "start" in turn (trans, header, face_swap, not JSON, an
// array, an unknown command, a longer trans).
QByteArray TransDatagram(int seq);
QByteArray MixedDatagram(int seq);

// The lines a station logs at start-up when every key but "port" takes its
// default, ending with the command channel's listen line.
QStringList DefaultSettingLines(quint16 port);

// Writes `folder`/setting.ini with the given keys (General section) and
// creates the folder if needed.
void WriteSettings(const QString &folder, const QMap<QString, QVariant> &values);
