/*
 * Helpers for the benchmarks: resident memory from /proc/self/statm, and paths of fixtures under
 * the build's media directory.
 */
#include "BenchSupport.h"

#include <QFile>

#ifdef __linux__
#include <unistd.h>
#endif

int64_t ResidentBytes()
{
#ifdef __linux__
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2)
        return 0;
    // The second field counts resident pages, so multiplying by the page size gives bytes.
    return fields[1].toLongLong() * sysconf(_SC_PAGESIZE);
#else
    return 0;
#endif
}

QString MediaFile(const char *name)
{
    return QStringLiteral(VELMORA_MEDIA_DIR "/") + QLatin1String(name);
}
