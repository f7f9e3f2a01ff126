#pragma once

#include <QtGlobal>

#include <string>

class QMessageLogContext;
class QString;

// Carries every Qt message (the program's own debug lines and Qt's) into one
// rotating spdlog file. Set up once on the GUI thread before anything logs;
// the handler then runs on whatever thread emits a message, and the logger's
// thread-safe sink keeps each line whole.
void InstallLogBridge(const std::string &loggerName, const std::string &filePath, int flushSeconds);
void LogMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
void ShutdownLogBridge();
