/*
 * Turns a Qt path into native-separator UTF-8 bytes for libvlc.
 */
#include "NativePath.h"

#include <QDir>

QByteArray ToLibvlcPath(const QString &path)
{
    return QDir::toNativeSeparators(path).toUtf8();
}
