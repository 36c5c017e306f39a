#include "coretestmain.h"

#include <QProcess>
#include <QTemporaryDir>

// The program as "cmake --install" puts it into a prefix: its desktop entry
// passes the desktop-file checker, and a desktop that reads that prefix knows
// .quillary files as Quillary sites and offers the program for them.
class TestDesktopEntry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void entryIsValid();
    void projectFilesAreKnown_data();
    void projectFilesAreKnown();
    void programIsOfferedForProjectFiles();

private:
    // Runs a desktop tool as the user, on the installed prefix only (and the
    // system's own data); its trimmed standard output.
    QString query(const QString &tool, const QStringList &args, int *exitCode = nullptr);

    QTemporaryDir prefix;
    QString desktopFile;
};

void TestDesktopEntry::initTestCase()
{
    QVERIFY(prefix.isValid());
    // The build folder belongs to whoever built it; the install writes its
    // manifest there. What it installs is then read as the user.
    QProcess install;
    {
        TestEnv::RootScope root;
        install.start(QStringLiteral("cmake"), { QStringLiteral("--install"), QStringLiteral(QUILLARY_BINARY_DIR),
                                                 QStringLiteral("--prefix"), prefix.path() });
        QVERIFY(install.waitForFinished(120000));
    }
    QVERIFY2(install.exitCode() == 0, qPrintable(QString::fromLocal8Bit(install.readAllStandardError())));
    desktopFile = prefix.filePath(QStringLiteral("share/applications/quillary.desktop"));
    QVERIFY(QFileInfo(desktopFile).isReadable());
}

void TestDesktopEntry::cleanupTestCase()
{
    TestEnv::RootScope root;
    prefix.remove();
}

QString TestDesktopEntry::query(const QString &tool, const QStringList &args, int *exitCode)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_DIRS"), prefix.filePath(QStringLiteral("share")) + QStringLiteral(":/usr/share"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), TestEnv::root() + QStringLiteral("/empty-data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), TestEnv::root() + QStringLiteral("/empty-config"));
    // xdg-mime asks GLib's database on such a desktop (elsewhere it may ask
    // "file", which knows no desktop's types).
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(tool, args);
    if (!process.waitForFinished(30000))
        process.kill();
    if (exitCode)
        *exitCode = process.exitCode();
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError()).trimmed();
}

void TestDesktopEntry::entryIsValid()
{
    int exitCode = -1;
    const QString said = query(QStringLiteral("desktop-file-validate"), { desktopFile }, &exitCode);
    QCOMPARE(exitCode, 0);
    QCOMPARE(said, QString());   // not even a hint
    QFile entry(desktopFile);
    QVERIFY(entry.open(QIODevice::ReadOnly));
    QVERIFY(entry.readAll().contains("\nMimeType=application/x-quillary-project;\n"));
}

void TestDesktopEntry::projectFilesAreKnown_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::newRow("project") << QStringLiteral("project.quillary") << QStringLiteral("application/x-quillary-project");
    QTest::newRow("other name") << QStringLiteral("Bakery backup.quillary") << QStringLiteral("application/x-quillary-project");
    QTest::newRow("plain JSON is not a site") << QStringLiteral("data.json") << QStringLiteral("application/json");
}

void TestDesktopEntry::projectFilesAreKnown()
{
    QFETCH(QString, name);
    QFETCH(QString, type);
    const QString path = TestEnv::root() + QStringLiteral("/files/") + name;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{ \"settings\": {}, \"pages\": [] }\n");
    file.close();
    QCOMPARE(query(QStringLiteral("xdg-mime"), { QStringLiteral("query"), QStringLiteral("filetype"), path }), type);
}

void TestDesktopEntry::programIsOfferedForProjectFiles()
{
    QCOMPARE(query(QStringLiteral("xdg-mime"), { QStringLiteral("query"), QStringLiteral("default"),
                                                 QStringLiteral("application/x-quillary-project") }),
             QStringLiteral("quillary.desktop"));
}

QUILLARY_CORE_TEST_MAIN(TestDesktopEntry)
#include "tst_desktopentry.moc"
