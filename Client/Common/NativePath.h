#pragma once

#include <QByteArray>
#include <QString>

// The one place where the platform's path conventions meet libvlc:
// libvlc_media_new_path wants the platform's own separator (a backslash on
// Windows) in UTF-8.
QByteArray ToLibvlcPath(const QString &path);
