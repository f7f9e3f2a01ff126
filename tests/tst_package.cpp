// The Debian package, built by cpack from this build and never installed on
// the machine: its files and dependencies as dpkg-deb reads them, its
// maintainer scripts run against an unpacked tree (DPKG_ROOT), its user unit
// through systemd-analyze, and the unpacked station running whole shows
// driven by the packaged velmora-ctl.

#include "StationRunner.h"
#include "TestPaths.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr auto kPrefix = "/opt/velmora";
constexpr auto kUnit = "/usr/lib/systemd/user/velmora.service";

// The package names in a Depends field, without versions or alternatives' bars.
QStringList PackageNames(const QString &depends)
{
    QStringList names;
    static const QRegularExpression separator(R"([,|])");
    for (const QString &item : depends.split(separator, Qt::SkipEmptyParts))
        names << item.trimmed().section(' ', 0, 0).section(':', 0, 0);
    return names;
}

} // namespace

class PackageTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fileList_data();
    void fileList();
    void noProgramFolderInPackage();
    void dependencies_data();
    void dependencies();
    void maintainerScriptsKeepTheOwnersFolder();
    void unitVerifies();
    void unpackedStationRunsShows();
    void showFailsWhenNoStationAnswers();

private:
    QString Unpacked(const QString &path) const { return root_.path() + path; }
    // Runs a maintainer script from the package on the tree under `root`.
    int RunScript(const QString &script, const QString &argument, const QString &root);

    QTemporaryDir work_;
    QTemporaryDir root_;
    QTemporaryDir control_;
    QString package_;
    QStringList listing_;
};

void PackageTest::initTestCase()
{
    QVERIFY(work_.isValid() && root_.isValid() && control_.isValid());
    const bool unitWasThere = QFileInfo::exists(kUnit);
    const bool prefixWasThere = QFileInfo::exists(kPrefix);

    QByteArray output;
    const int built = RunProgram(
        VELMORA_CPACK,
        {"-G", "DEB", "-B", work_.path(), "--config", VELMORA_BUILD_DIR "/CPackConfig.cmake"},
        &output);
    QVERIFY2(built == 0, output.right(3000).constData());
    const QStringList packages = QDir(work_.path()).entryList({"velmora_*.deb"}, QDir::Files);
    QCOMPARE(packages.size(), 1);
    package_ = work_.filePath(packages.first());
    qInfo() << "package" << packages.first() << QFileInfo(package_).size() / 1024 << "KiB";

    // Making the package wrote nothing outside its own folder.
    QCOMPARE(QFileInfo::exists(kUnit), unitWasThere);
    QCOMPARE(QFileInfo::exists(kPrefix), prefixWasThere);

    QVERIFY(RunProgram("dpkg-deb", {"-c", package_}, &output) == 0);
    listing_ = QString::fromUtf8(output).split('\n', Qt::SkipEmptyParts);
    QVERIFY(RunProgram("dpkg-deb", {"-x", package_, root_.path()}, &output) == 0);
    QVERIFY(RunProgram("dpkg-deb", {"-e", package_, control_.path()}, &output) == 0);
}

void PackageTest::fileList_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("mode"); // the start of dpkg-deb's mode column

    QTest::newRow("station") << "./opt/velmora/bin/velmora"
                             << "-rwxr-xr-x";
    QTest::newRow("velmora-ctl") << "./opt/velmora/bin/velmora-ctl"
                                 << "-rwxr-xr-x";
    QTest::newRow("velmora-ctl on the path")
        << "./usr/bin/velmora-ctl -> /opt/velmora/bin/velmora-ctl"
        << "l";
    QTest::newRow("user unit") << "./usr/lib/systemd/user/velmora.service"
                               << "-rw-r--r--";
    QTest::newRow("demo settings") << "./opt/velmora/share/demo/setting.ini"
                                   << "-rw-r--r--";
    QTest::newRow("demo still picture") << "./opt/velmora/share/demo/still.png"
                                        << "-rw-r--r--";
    QTest::newRow("demo show video") << "./opt/velmora/share/demo/show.mp4"
                                     << "-rw-r--r--";
    QTest::newRow("demo photo") << "./opt/velmora/share/demo/photo.png"
                                << "-rw-r--r--";
    QTest::newRow("demo clean-up script") << "./opt/velmora/share/demo/kill.bat"
                                          << "-rwxr-xr-x";
}

void PackageTest::fileList()
{
    QFETCH(QString, path);
    QFETCH(QString, mode);
    bool found = false;
    for (const QString &line : listing_) {
        if (line.endsWith(' ' + path)) {
            found = true;
            QVERIFY2(line.startsWith(mode), qPrintable(line));
            QVERIFY2(line.contains(" root/root "), qPrintable(line));
        }
    }
    QVERIFY2(found, qPrintable(listing_.join('\n')));
}

void PackageTest::noProgramFolderInPackage()
{
    // The program folder is the owner's: a package that carried it would
    // replace edited settings and media on every upgrade.
    for (const QString &line : listing_)
        QVERIFY2(!line.contains("/bin/Velmora"), qPrintable(line));
}

void PackageTest::dependencies_data()
{
    QTest::addColumn<QString>("name");

    // From what the executables link.
    QTest::newRow("libvlc") << "libvlc5";
    QTest::newRow("Qt core") << "libqt6core6";
    QTest::newRow("Qt widgets") << "libqt6widgets6";
    QTest::newRow("Qt network") << "libqt6network6";
    QTest::newRow("ZeroMQ") << "libzmq5";
    QTest::newRow("systemd notices") << "libsystemd0";
    QTest::newRow("planar picture conversion") << "libswscale6";
    // Loaded at run time, named by hand.
    QTest::newRow("libvlc decoders") << "vlc-plugin-base";
    QTest::newRow("Qt X11 platform plugin") << "qt6-qpa-plugins";
}

void PackageTest::dependencies()
{
    QFETCH(QString, name);
    QByteArray output;
    QCOMPARE(RunProgram("dpkg-deb", {"-f", package_, "Depends"}, &output), 0);
    const QStringList names = PackageNames(QString::fromUtf8(output));
    QVERIFY2(names.contains(name), output.constData());
}

int PackageTest::RunScript(const QString &script, const QString &argument, const QString &root)
{
    QByteArray output;
    const int status = RunProgram("/bin/sh", {control_.filePath(script), argument}, &output,
                                  {{"DPKG_ROOT", root}});
    if (status != 0)
        qWarning() << script << argument << "said" << output;
    return status;
}

void PackageTest::maintainerScriptsKeepTheOwnersFolder()
{
    QVERIFY(QFileInfo(control_.filePath("postinst")).isExecutable());
    QVERIFY(QFileInfo(control_.filePath("postrm")).isExecutable());

    QTemporaryDir tree;
    QByteArray output;
    QCOMPARE(RunProgram("dpkg-deb", {"-x", package_, tree.path()}, &output), 0);
    const QString folder = tree.path() + "/opt/velmora/bin/Velmora";

    // First install: the demo is laid out, the clean-up script still runnable.
    QCOMPARE(RunScript("postinst", "configure", tree.path()), 0);
    QCOMPARE(QDir(folder).entryList(QDir::Files),
             QDir(tree.path() + "/opt/velmora/share/demo").entryList(QDir::Files));
    QVERIFY(QFileInfo(folder + "/kill.bat").isExecutable());

    // The owner edits the settings and drops a file; an upgrade keeps both.
    WriteSettings(folder, {{"port", 7000}});
    QVERIFY(QFile::remove(folder + "/still.png"));
    QCOMPARE(RunScript("postinst", "configure", tree.path()), 0);
    QVERIFY(ReadTextFile(folder + "/setting.ini").contains("port=7000"));
    QVERIFY(!QFileInfo::exists(folder + "/still.png"));

    // Removal keeps the folder; purge takes it.
    QCOMPARE(RunScript("postrm", "remove", tree.path()), 0);
    QVERIFY(QFileInfo::exists(folder + "/setting.ini"));
    QCOMPARE(RunScript("postrm", "purge", tree.path()), 0);
    QVERIFY(!QFileInfo::exists(folder));

    // A link to a folder that is not there (a disk not mounted) is no
    // invitation to lay out the demo.
    QVERIFY(QFile::link(tree.path() + "/media/station", folder));
    QCOMPARE(RunScript("postinst", "configure", tree.path()), 0);
    QVERIFY(QFileInfo(folder).isSymLink());
    QVERIFY(!QFileInfo::exists(tree.path() + "/media/station"));
}

void PackageTest::unitVerifies()
{
    const QString unit = ReadTextFile(Unpacked(kUnit));
    static const QRegularExpression execStart(R"(^ExecStart=(\S+)$)",
                                              QRegularExpression::MultilineOption);
    const QString program = execStart.match(unit).captured(1);
    QCOMPARE(program, QString("/opt/velmora/bin/velmora"));
    QVERIFY(QFileInfo(Unpacked(program)).isExecutable());

    // systemd-analyze checks that the program exists; the copy it reads names
    // the unpacked one, everything else as packaged.
    QTemporaryDir runtime; // a user manager's XDG_RUNTIME_DIR
    const QString copy = runtime.filePath("velmora.service");
    QFile file(copy);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(
        QString(unit).replace("ExecStart=" + program, "ExecStart=" + Unpacked(program)).toUtf8());
    file.close();
    QByteArray output;
    const int status = RunProgram("systemd-analyze", {"--user", "--man=no", "verify", copy},
                                  &output, {{"XDG_RUNTIME_DIR", runtime.path()}});
    // verify passes over unknown keys and bad values with a warning only.
    QVERIFY2(status == 0 && output.trimmed().isEmpty(), output.constData());
}

void PackageTest::unpackedStationRunsShows()
{
    QVERIFY2(!StationRunner::Display().isEmpty(), "the X session fixture is not running");
    QCOMPARE(RunScript("postinst", "configure", root_.path()), 0);

    StationRunner station(Unpacked("/opt/velmora/bin/velmora"));
    const quint16 port = FreeUdpPort();
    const quint16 replyPort = FreeUdpPort();
    const quint16 peerPort = FreeTcpPort();
    // The demo folder with free ports and a 2-second clip in place of the
    // 12-second show.
    station.WriteSettings({{"DefaultVideoName", "still.png"},
                           {"PhotoVideoName", "show.mp4"},
                           {"port", port},
                           {"showtime", 1},
                           {"phototime", 1},
                           {"photoouttime", 1},
                           {"amimation", 1},
                           {"roopPort", replyPort},
                           {"paperIp", "127.0.0.1"},
                           {"paperPort", peerPort}});
    QVERIFY(station.CopyIntoProgramFolder(VELMORA_MEDIA_DIR "/red_320x240_2s.mp4", "show.mp4"));
    QVERIFY(station.Start());
    QVERIFY2(station.WaitForWindow(), qPrintable(station.Output().right(2000)));

    QByteArray output;
    const int status = RunProgram(Unpacked("/opt/velmora/bin/velmora-ctl"),
                                  {"show", "--count", "2", "--port", QString::number(port),
                                   "--reply-port", QString::number(replyPort), "--peer",
                                   QString("tcp://127.0.0.1:%1").arg(peerPort), "--timeout", "30",
                                   "--pause", "300"},
                                  &output);
    qInfo().noquote() << output.trimmed();
    QVERIFY2(status == 0, output.constData());
    QVERIFY(output.contains("show: 2 of 2 shows passed"));
    // The packaged tool found the demo photo beside itself.
    QVERIFY(!output.contains("no photo to slide in"));

    QVERIFY(station.Close());
    QVERIFY(station.WaitForExit());
    QCOMPARE(station.ExitCode(), 0);
    QVERIFY(station.LogText().contains("PhotoDisplay::ShowPhoto \"" + station.ProgramFolder()
                                       + "/photo.png\""));
}

void PackageTest::showFailsWhenNoStationAnswers()
{
    // An operator's smoke test that passed a dead station would be worse
    // than none: the verdict and the exit status say it failed.
    QByteArray output;
    const int status = RunProgram(Unpacked("/opt/velmora/bin/velmora-ctl"),
                                  {"show", "--port", QString::number(FreeUdpPort()), "--reply-port",
                                   QString::number(FreeUdpPort()), "--peer",
                                   QString("tcp://127.0.0.1:%1").arg(FreeTcpPort()), "--timeout",
                                   "1", "--pause", "0"},
                                  &output);
    QCOMPARE(status, 1);
    QVERIFY2(
        output.contains("show: 0 of 1 shows passed; failed: show 1 (no \"finish\" within 1 s)"),
        output.constData());
}

QTEST_GUILESS_MAIN(PackageTest)
#include "tst_package.moc"
