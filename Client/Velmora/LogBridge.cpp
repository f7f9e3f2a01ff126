#include "LogBridge.h"

#include <QString>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>

namespace {

constexpr std::size_t kMaxFileBytes = 5242880;
constexpr std::size_t kRotatedFiles = 3;

// Lives until the process ends: messages after the shutdown still reach it,
// and the file is closed, its buffer written out, when it is destroyed.
std::shared_ptr<spdlog::logger> logger_;

// One message, one line: a line break inside a message (libvlc's texts carry
// some, and a datagram may too) would start a line without the log's prefix,
// which no reader could tell from a forged one.
QString OneLine(const QString &message)
{
    if (!message.contains(QLatin1Char('\n')) && !message.contains(QLatin1Char('\r')))
        return message;
    QString line = message;
    line.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    line.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return line;
}

} // namespace

void InstallLogBridge(const std::string &loggerName, const std::string &filePath, int flushSeconds)
{
    try {
        logger_
            = spdlog::rotating_logger_mt(loggerName, filePath, kMaxFileBytes, kRotatedFiles, false);
    } catch (const spdlog::spdlog_ex &error) {
        // A kiosk must come up even on a read-only or full disk: keep the
        // diagnostics on standard error instead of losing them all.
        spdlog::drop(loggerName);
        logger_ = spdlog::stderr_logger_mt(loggerName);
        logger_->critical("log file {} cannot be created ({}); logging to standard error", filePath,
                          error.what());
    }
    logger_->set_level(spdlog::level::debug);
    // A warning may be the last line before the process dies: write it, and
    // what is buffered before it, at once. Debug lines wait for the periodic
    // flush.
    logger_->flush_on(spdlog::level::warn);
    if (flushSeconds > 0)
        spdlog::flush_every(std::chrono::seconds(flushSeconds));
    qInstallMessageHandler(LogMessageHandler);
}

void LogMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Q_UNUSED(context);
    if (!logger_)
        return;
    spdlog::level::level_enum level;
    switch (type) {
    case QtDebugMsg:
        level = spdlog::level::debug;
        break;
    case QtWarningMsg:
        level = spdlog::level::warn;
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        level = spdlog::level::critical;
        break;
    case QtInfoMsg:
        level = spdlog::level::info;
        break;
    default:
        return;
    }
    // Critical and fatal lines are flushed by the logger's flush level: Qt
    // aborts the process once a fatal message returns from here.
    logger_->log(level, OneLine(message).toStdString());
}

void ShutdownLogBridge()
{
    spdlog::drop_all();
}
