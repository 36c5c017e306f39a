#include "testmain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include "bridge.h"
#include "filemanager.h"
#include "ftpcall.h"
#include "ftpfilemanager.h"
#include "localfilemanager.h"
#include "miscutils.h"

// Project files read from real folders, the legacy recent list from the real
// settings store, and the clean-up of the real project data folder.
class TestProjects : public QObject
{
    Q_OBJECT

private slots:
    void getProjectFile_data();
    void getProjectFile();
    void getProjectFileOfUnservedScheme_data();
    void getProjectFileOfUnservedScheme();
    void createFileManagerForLocalFolder();
    void createFileManagerForServers_data();
    void createFileManagerForServers();
    void oneRuleForDestinations_data();
    void oneRuleForDestinations();
    void getRecents_data();
    void getRecents();
    void clearRecentData();
    void clearRecentDataRemovesOnlyALinkInPlaceOfTheFolder();
    void utilizeProject();
    void utilizeProjectWithEmptyTextKeepsEverything_data();
    void utilizeProjectWithEmptyTextKeepsEverything();

private:
    static bool writeFile(const QString &path, const QByteArray &bytes);
    static QString dataFolder();
    static QStringList dataFiles();
};

bool TestProjects::writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString TestProjects::dataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DataLocation) + QStringLiteral("/projectData/");
}

QStringList TestProjects::dataFiles()
{
    return QDir(dataFolder()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

void TestProjects::getProjectFile_data()
{
    QTest::addColumn<QString>("folderName");
    QTest::addColumn<QStringList>("files");   // name, content, name, content, ...
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QString>("expected");
    const QString quillary = QStringLiteral("{ \"pages\" : [ \"caf\u00e9\" ] }");
    QTest::newRow("json read") << "site" << QStringList{ "project.json", "old", "project.quillary", "new" }
                               << "project.json" << "old";
    QTest::newRow("json falls back") << "site" << QStringList{ "project.quillary", quillary }
                                     << "project.json" << quillary;
    QTest::newRow("empty json falls back") << "site" << QStringList{ "project.json", "", "project.quillary", "new" }
                                           << "project.json" << "new";
    QTest::newRow("quillary read") << "site" << QStringList{ "project.quillary", "new" }
                                   << "project.quillary" << "new";
    QTest::newRow("both missing") << "site" << QStringList{} << "project.json" << "";
    QTest::newRow("json not last extension") << "site" << QStringList{ "my.quillary.txt", "x" }
                                             << "my.json.txt" << "";
    QTest::newRow("json twice") << "site" << QStringList{ "quillary.quillary", "twice" }
                                << "json.json" << "twice";
    QTest::newRow("upper-case JSON") << "site" << QStringList{ "p.quillary", "x" } << "p.JSON" << "";
    QTest::newRow("escaped folder") << "My Site #1 \u00e4" << QStringList{ "project.quillary", "new" }
                                    << "project.json" << "new";
}

void TestProjects::getProjectFile()
{
    QFETCH(QString, folderName);
    QFETCH(QStringList, files);
    QFETCH(QString, requested);
    QFETCH(QString, expected);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString folder = root.path() + QLatin1Char('/') + folderName;
    QVERIFY(QDir().mkpath(folder));
    for (int i = 0; i + 1 < files.size(); i += 2)
        QVERIFY(writeFile(folder + QLatin1Char('/') + files.at(i), files.at(i + 1).toUtf8()));

    Bridge bridge;
    const QString url = localPathToUrl(folder) + QLatin1Char('/') + requested;
    QCOMPARE(bridge.getProjectFile(url), expected);
}

void TestProjects::getProjectFileOfUnservedScheme_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("http") << "http";
    QTest::newRow("https") << "https";
    QTest::newRow("github") << "github";
    QTest::newRow("upper-case FILE") << "FILE";
}

void TestProjects::getProjectFileOfUnservedScheme()
{
    QFETCH(QString, scheme);
    // A folder below the working directory that a wrong reading of the URL as a
    // relative path would find.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    for (const QString &folder : { scheme + QStringLiteral(":/127.0.0.1/site"),
                                   scheme + QStringLiteral("://127.0.0.1/site") })
        QVERIFY(writeFile(work.path() + QLatin1Char('/') + folder + QStringLiteral("/project.quillary"), "found"));

    Bridge bridge;
    const QString url = scheme + QStringLiteral("://127.0.0.1/site/project.json");
    const QString text = bridge.getProjectFile(url);
    QVERIFY(FileManager::create(scheme + QStringLiteral("://127.0.0.1/site")).isNull());
    QDir::setCurrent(previous);
    QCOMPARE(text, QString());
}

void TestProjects::createFileManagerForLocalFolder()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    for (const QString &location : { localPathToUrl(root.path()), root.path() }) {
        const QSharedPointer<FileManager> manager = FileManager::create(location);
        QVERIFY2(qobject_cast<LocalFileManager *>(manager.data()), qPrintable(location));
        QVERIFY(manager->putdata(QStringLiteral("a/b.txt"), "bytes"));
        QFile written(root.path() + QStringLiteral("/a/b.txt"));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), QByteArray("bytes"));
    }
}

void TestProjects::createFileManagerForServers_data()
{
    QTest::addColumn<QString>("location");
    QTest::newRow("ftp") << "ftp://user:Secret-Word@127.0.0.1:21/site";
    QTest::newRow("ftps") << "ftps://user:Secret-Word@127.0.0.1:990/site";
    QTest::newRow("sftp") << "sftp://user:Secret-Word@127.0.0.1:22/home/user/site";
}

void TestProjects::createFileManagerForServers()
{
    QFETCH(QString, location);
    // Made without contacting the server: nothing listens there.
    const QSharedPointer<FileManager> manager = FileManager::create(location);
    QVERIFY(qobject_cast<FtpFileManager *>(manager.data()));
    const QUrl url(manager->url());
    QCOMPARE(url.scheme(), location.section(QLatin1Char(':'), 0, 0));
    QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
    QVERIFY(!manager->url().contains(QLatin1String("Secret-Word")));
}

Q_DECLARE_METATYPE(FileManager::Destination)

// A destination text means the same to the factory, the project read and the
// server calls. "@" stands for a folder of the test's, which is also the
// working directory, so that a relative text would find the project there.
void TestProjects::oneRuleForDestinations_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<FileManager::Destination>("expected");
    using D = FileManager::Destination;
    QTest::newRow("absolute path") << "@/site" << D::Local;
    QTest::newRow("file URL") << "file://@/site" << D::Local;
    QTest::newRow("ftp") << "ftp://u:p@127.0.0.1:21/site" << D::Remote;
    QTest::newRow("sftp") << "sftp://u:p@127.0.0.1:22/site" << D::Remote;
    QTest::newRow("relative path") << "site" << D::Refused;
    QTest::newRow("relative file URL") << "file:site" << D::Refused;
    QTest::newRow("drive path") << "D:/site" << D::Refused;
    QTest::newRow("upper-case scheme") << "FTP://u:p@127.0.0.1:21/site" << D::Refused;
    QTest::newRow("other scheme") << "http://127.0.0.1/site" << D::Refused;
}

void TestProjects::oneRuleForDestinations()
{
    QFETCH(QString, text);
    QFETCH(FileManager::Destination, expected);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    text.replace(QLatin1Char('@'), work.path());
    for (const QString &folder : { QStringLiteral("site"), QStringLiteral("file:site"), QStringLiteral("D:/site") })
        QVERIFY(writeFile(work.path() + QLatin1Char('/') + folder + QStringLiteral("/project.quillary"), "found"));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));

    initData record;
    const FileManager::Destination read = FileManager::readDestination(text, &record);
    QString refusal;
    const QSharedPointer<FileManager> manager = FileManager::create(text, &refusal);
    Bridge bridge;
    const QString project = expected == FileManager::Destination::Remote
            ? QString() : bridge.getProjectFile(text + QStringLiteral("/project.quillary"));
    FtpCall call(text);
    // No server call is made for what names no server (and none is tried here for one that does).
    const bool tested = expected != FileManager::Destination::Remote && call.testConnection();
    QDir::setCurrent(previous);

    QCOMPARE(read, expected);
    QCOMPARE(manager.isNull(), expected == FileManager::Destination::Refused);
    QCOMPARE(refusal.isEmpty(), expected != FileManager::Destination::Refused);
    QCOMPARE(!!qobject_cast<FtpFileManager *>(manager.data()), expected == FileManager::Destination::Remote);
    QCOMPARE(project, QString(expected == FileManager::Destination::Local ? "found" : ""));
    QVERIFY(!tested);
    if (expected != FileManager::Destination::Remote)
        QCOMPARE(call.errorString(), QStringLiteral("Not an FTP, FTPS or SFTP address."));
}

void TestProjects::getRecents_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QVariantList>("entries");   // type, path, ...
    QTest::addColumn<QString>("expected");
    QTest::newRow("none") << 0 << QVariantList{} << "";
    QTest::newRow("two local, one ftp")
            << 3 << QVariantList{ 0, "/sites/one", 1, "/remote", 0, "/sites/My Site \u00e4" }
            << "file:///sites/one\nfile:///sites/My%20Site%20%C3%A4";
    QTest::newRow("count below entries") << 1 << QVariantList{ 0, "/a", 0, "/b" } << "file:///a";
    // A count larger than what was written yields no empty entries.
    QTest::newRow("count beyond entries") << 5 << QVariantList{ 0, "/a" } << "file:///a";
    QTest::newRow("only ftp") << 1 << QVariantList{ 1, "/remote" } << "";
}

void TestProjects::getRecents()
{
    QFETCH(int, count);
    QFETCH(QVariantList, entries);
    QFETCH(QString, expected);
    {
        QSettings settings;
        settings.clear();
        if (count)
            settings.setValue(QStringLiteral("uploadDataSize/Count"), count);
        settings.beginWriteArray(QStringLiteral("uploadData"), entries.size() / 2);
        for (int i = 0; i + 1 < entries.size(); i += 2) {
            settings.setArrayIndex(i / 2);
            settings.setValue(QStringLiteral("Type"), entries.at(i).toInt());
            settings.setValue(QStringLiteral("FtpData"), QUrl(QStringLiteral("ftp://u:p@host:21/remote")));
            settings.setValue(QStringLiteral("ExportPath"), entries.at(i + 1).toString());
        }
        settings.endArray();
    }
    Bridge bridge;
    QCOMPARE(bridge.getRecents(), expected);
}

void TestProjects::clearRecentData()
{
    Bridge bridge;
    QCOMPARE(bridge.projectDataLocation(), dataFolder());
    QVERIFY(writeFile(dataFolder() + QStringLiteral("a.png"), "a"));
    QVERIFY(writeFile(dataFolder() + QStringLiteral(".hidden"), "h"));
    QVERIFY(writeFile(dataFolder() + QStringLiteral("sub/b.png"), "b"));
    bridge.clearRecentData();
    QVERIFY(QFileInfo(dataFolder()).isDir());
    QCOMPARE(QDir(dataFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());

    // A missing folder is made again.
    QVERIFY(QDir(dataFolder()).removeRecursively());
    bridge.clearRecentData();
    QVERIFY(QFileInfo(dataFolder()).isDir());
}

void TestProjects::clearRecentDataRemovesOnlyALinkInPlaceOfTheFolder()
{
    Bridge bridge;
    QTemporaryDir pictures;
    QVERIFY(pictures.isValid());
    QVERIFY(writeFile(pictures.path() + QStringLiteral("/holiday.jpg"), "photo"));
    const QString folder = QDir::cleanPath(dataFolder());
    QVERIFY(QDir(folder).removeRecursively());
    QVERIFY(QFile::link(pictures.path(), folder));

    bridge.utilizeProject(QStringLiteral("{ \"pages\" : [] }"));
    QVERIFY(QFile::exists(pictures.path() + QStringLiteral("/holiday.jpg")));
    bridge.clearRecentData();
    QVERIFY(QFile::exists(pictures.path() + QStringLiteral("/holiday.jpg")));
    QVERIFY(!QFileInfo(folder).isSymLink());
    QVERIFY(QFileInfo(folder).isDir());
}

void TestProjects::utilizeProject()
{
    Bridge bridge;
    bridge.clearRecentData();
    for (const char *name : { "kept.png", "My Photo \xc3\xa4.jpg", "named-in-other-case.png", "gone.png" })
        QVERIFY(writeFile(dataFolder() + QString::fromUtf8(name), "x"));
    QVERIFY(writeFile(dataFolder() + QStringLiteral("sub/inner.png"), "x"));

    const QString project = QStringLiteral("{ \"images\" : [ \"%1\", \"%2\", \"%3\" ] }")
            .arg(localPathToUrl(dataFolder() + QStringLiteral("kept.png")),
                 localPathToUrl(dataFolder() + QStringLiteral("My Photo \u00e4.jpg")),
                 localPathToUrl(dataFolder() + QStringLiteral("named-in-other-case.png")).toUpper());
    QVERIFY(project.contains(QLatin1String("My%20Photo%20%C3%A4.jpg")));
    bridge.utilizeProject(project);
    QCOMPARE(dataFiles(), (QStringList{ QStringLiteral("My Photo \u00e4.jpg"), "kept.png", "sub" }));
    QVERIFY(QFile::exists(dataFolder() + QStringLiteral("sub/inner.png")));
}

void TestProjects::utilizeProjectWithEmptyTextKeepsEverything_data()
{
    QTest::addColumn<QString>("project");
    QTest::newRow("null") << QString();
    QTest::newRow("empty") << QString("");
    QTest::newRow("blank") << QString(" \n\t");
}

void TestProjects::utilizeProjectWithEmptyTextKeepsEverything()
{
    QFETCH(QString, project);
    Bridge bridge;
    bridge.clearRecentData();
    QVERIFY(writeFile(dataFolder() + QStringLiteral("a.png"), "a"));
    QVERIFY(writeFile(dataFolder() + QStringLiteral("b.jpg"), "b"));
    bridge.utilizeProject(project);
    QCOMPARE(dataFiles(), (QStringList{ "a.png", "b.jpg" }));
}

QUILLARY_TEST_MAIN(TestProjects)
#include "tst_projects.moc"
