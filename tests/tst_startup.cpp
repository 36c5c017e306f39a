/*
 * Starts the built quillary binary as separate processes against a MainWindow made in this
 * process, which holds the single-instance local server. init records the window's load requests
 * before each case, and received() reads them back, so a path a later instance forwards shows up
 * as a request. sendRaw plays a later instance itself by probing the server and sending bytes
 * straight to it. Cases that need a first instance of their own give the program separate folders,
 * through ownUser or their own XDG_RUNTIME_DIR, so nothing they do reaches this window.
 */
#include "testmain.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTimer>

#include "resourcebundle.h"
#include "singleinstance.h"
#include "webfixture.h"

// The real program against a window of this process: the window runs the server,
// the program is started as the later instance.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void serverIsPrivate();
    void secondStartForwardsPath();
    void forwardedPathIsTextNotScript_data();
    void forwardedPathIsTextNotScript();
    void emptyMessageIsIgnored();
    void secondStartWithoutPathOpensWindow();
    void staleSocketAfterKill();
    void helpAndVersionNeedNoWindow_data();
    void helpAndVersionNeedNoWindow();
    void unknownOptionStillStarts();
    void relativePathOnFirstStart();
    void pathThatIsGoneKeepsRecentSites();
    void linkedBundleHoldsWebFolder();   // last: it registers the real page over the test page

private:
    QStringList received();
    bool sendRaw(const QByteArray &bytes);
    // A start of the program as a user of its own: its own runtime, settings,
    // data and temporary folders below the test's, so it is the first instance.
    QProcessEnvironment ownUser(const QString &name);
    static QString writeSite(const QString &folder, const QString &title);

    MainWindow *window = nullptr;
    const QString program = QStringLiteral(QUILLARY_BINARY_DIR "/quillary");
};

void TestStartup::initTestCase()
{
    QVERIFY(QFileInfo(program).isExecutable());
    QVERIFY(WebFixture::registerTestBundle());
    // The window is made and shown once for the whole class and deleted in cleanupTestCase; every
    // case shares it and its server.
    window = new MainWindow(true);
    window->show();
    // This window must own the server; otherwise the programs started below would become the first
    // instance, and nothing would be forwarded here.
    QVERIFY(window->localServer());
    QVERIFY(WebFixture::waitForPage(*window));
}

void TestStartup::cleanupTestCase()
{
    delete window;
}

void TestStartup::init()
{
    // Recording restarts for each case, so received() holds only this case's requests; pwned is
    // cleared so a path that ran as script would leave it true.
    WebFixture::recordLoadRequests(*window);
    WebFixture::eval(*window, QStringLiteral("window.pwned = false;"));
}

QStringList TestStartup::received()
{
    return WebFixture::loadRequests(*window);
}

bool TestStartup::sendRaw(const QByteArray &bytes)
{
    QLocalSocket socket;
    // probe waits up to 2000 ms; false means no server answered, and the caller's QVERIFY fails.
    if (!SingleInstance::probe(&socket, 2000))
        return false;
    SingleInstance::send(&socket, bytes);
    return true;
}

void TestStartup::serverIsPrivate()
{
    const QString name = SingleInstance::serverName();
    QVERIFY(name.startsWith(TestEnv::root()));   // in this user's runtime folder
    QCOMPARE(window->localServer()->fullServerName(), name);
    const QFile::Permissions perms = QFileInfo(name).permissions();
    // No read or write bit for group or others: only the owner can connect and hand this window a
    // path.
    QVERIFY(!(perms & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther)));
}

void TestStartup::secondStartForwardsPath()
{
    // The folder name holds a space, an apostrophe and double quotes, which the path must carry
    // unchanged through the arguments and the message.
    const QString folder = TestEnv::root() + QStringLiteral("/my sites/it's a \"site\"");
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/project.quillary");

    QProcess second;
    // Two paths are given: only the first may be forwarded, and the later instance must end by
    // itself with code 0.
    second.start(program, { path, QStringLiteral("/not/forwarded.quillary") });
    QVERIFY(second.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 5000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);

    // Exactly one request: the file URL of the path, which converts back to the path exactly.
    QTRY_COMPARE_WITH_TIMEOUT(received().size(), 1, 5000);
    const QString url = received().first();
    QCOMPARE(url, QUrl::fromLocalFile(path).toString());
    QCOMPARE(QUrl(url).toLocalFile(), path);
    // The wait gives a second request, if one were sent, time to arrive before the count is
    // checked again.
    QTest::qWait(200);
    QCOMPARE(received().size(), 1);   // the second argument did not follow
}

void TestStartup::forwardedPathIsTextNotScript_data()
{
    QTest::addColumn<QString>("path");
    // The rows carry characters that could end a quoted script string or a line: quotes,
    // backslashes, line feed, carriage return, U+2028 and U+2029.
    QTest::newRow("apostrophe") << QStringLiteral("/sites/Anna's site/project.quillary");
    QTest::newRow("backslash") << QStringLiteral("/sites/back\\slash\\'/p.quillary");
    QTest::newRow("line feed") << QStringLiteral("/sites/two\nlines/p.quillary");
    QTest::newRow("carriage return") << QStringLiteral("/sites/cr\r/p.quillary");
    QTest::newRow("script") << QStringLiteral("/x');window.pwned=true;//");
    QTest::newRow("double quote script") << QStringLiteral("/x\");window.pwned=true;//");
    QTest::newRow("line separator") << QStringLiteral("/a\u2028b\u2029c/\u00e9.quillary");
}

void TestStartup::forwardedPathIsTextNotScript()
{
    QFETCH(QString, path);
    // The bytes go straight to the server. They must come back only as the URL of a local file,
    // and window.pwned must stay false, so no part of them ran as script.
    QVERIFY(sendRaw(path.toUtf8()));
    QTRY_COMPARE_WITH_TIMEOUT(received().size(), 1, 5000);
    QCOMPARE(received().first(), QUrl::fromLocalFile(path).toString());
    QCOMPARE(QUrl(received().first()).toLocalFile(), path);
    QCOMPARE(WebFixture::eval(*window, QStringLiteral("window.pwned")).toBool(), false);
}

void TestStartup::emptyMessageIsIgnored()
{
    // An empty message must cause no load; the path sent after it is then the only request.
    QVERIFY(sendRaw(QByteArray()));
    QVERIFY(sendRaw(QByteArrayLiteral("/after/empty.quillary")));
    QTRY_COMPARE_WITH_TIMEOUT(received().size(), 1, 5000);
    QCOMPARE(received().first(), QStringLiteral("file:///after/empty.quillary"));
}

void TestStartup::secondStartWithoutPathOpensWindow()
{
    QProcess second;
    // Started without a path; its output goes to this test's own channels.
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(program, QStringList());
    QVERIFY(second.waitForStarted(5000));

    // While the second window holds its silent connection open, this window keeps
    // serving events and scripts.
    QElapsedTimer clock;
    clock.start();
    // A 50 ms timer ticks about 60 times in 3 s; at least 40 are required, so the event loop may
    // lag a little but must not block on the second program's connection.
    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(50);
    QTest::qWait(3000);
    QVERIFY2(ticks >= 40, qPrintable(QStringLiteral("only %1 timer ticks in 3 s").arg(ticks)));
    QCOMPARE(WebFixture::eval(*window, QStringLiteral("6 * 7")).toInt(), 42);
    QCOMPARE(second.state(), QProcess::Running);   // a full window, not a forwarder
    QCOMPARE(received(), QStringList());

    // This window still owns the server: a path still arrives here.
    QVERIFY(sendRaw(QByteArrayLiteral("/still/here.quillary")));
    QTRY_COMPARE_WITH_TIMEOUT(received(), QStringList{ QStringLiteral("file:///still/here.quillary") }, 5000);

    // Killed, since a program that opened a full window would otherwise keep running after the
    // case.
    second.kill();
    QVERIFY(second.waitForFinished(5000));
}

void TestStartup::staleSocketAfterKill()
{
    // Programs of their own, with a runtime folder this window does not use.
    const QString runtime = TestEnv::root() + QStringLiteral("/runtime-kill");
    QVERIFY(QDir().mkpath(runtime));
    // Owner-only access, as ownUser also gives its runtime folders.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    // The server's socket file is looked for under this folder by the name QuillaryServer.
    const QString socketPath = runtime + QStringLiteral("/QuillaryServer");

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(program, QStringList());
    QVERIFY(first.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socketPath), 10000);
    first.kill();   // SIGKILL: the socket file stays behind
    QVERIFY(first.waitForFinished(5000));
    QVERIFY(QFileInfo::exists(socketPath));

    QProcess next;
    next.setProcessEnvironment(env);
    next.start(program, QStringList());
    QVERIFY(next.waitForStarted(5000));

    // The next start serves: a forwarder reaches it and ends at once with 0.
    bool served = false;
    // Up to 50 tries, each a 200 ms wait and up to 500 ms to connect, so the next start has at
    // most about 35 s to replace the stale file and listen.
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        QTest::qWait(200);
        QLocalSocket probe;
        probe.connectToServer(socketPath);
        served = probe.waitForConnected(500);
    }
    QVERIFY(served);
    QProcess forwarder;
    forwarder.setProcessEnvironment(env);
    // A start with a path must reach the running program, hand the path over and end with 0, while
    // the program it reached keeps running.
    forwarder.start(program, { QStringLiteral("/some/project.quillary") });
    QVERIFY(forwarder.waitForFinished(10000));
    QCOMPARE(forwarder.exitCode(), 0);
    QCOMPARE(next.state(), QProcess::Running);

    next.kill();
    QVERIFY(next.waitForFinished(5000));
}

QProcessEnvironment TestStartup::ownUser(const QString &name)
{
    // Each variable points to a folder under TestEnv::root()/name, and mkpath makes them all, so
    // every name starts without settings, data or recent sites of its own.
    const QString base = TestEnv::root() + QLatin1Char('/') + name;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const struct { const char *var; const char *sub; } folders[] = {
        { "HOME", "home" }, { "XDG_CONFIG_HOME", "home/.config" }, { "XDG_DATA_HOME", "home/.local/share" },
        { "XDG_CACHE_HOME", "home/.cache" }, { "XDG_RUNTIME_DIR", "runtime" }, { "TMPDIR", "tmp" },
        { "XDG_DOCUMENTS_DIR", "home/Documents" } };
    for (const auto &f : folders) {
        const QString dir = base + QLatin1Char('/') + QLatin1String(f.sub);
        QDir().mkpath(dir);
        env.insert(QLatin1String(f.var), dir);
    }
    // Only the owner may use the runtime folder, as staleSocketAfterKill sets up for its own.
    QFile::setPermissions(base + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return env;
}

// A site of one page; the path of its project file.
QString TestStartup::writeSite(const QString &folder, const QString &title)
{
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/project.quillary"));
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    // The title goes as it is into both the JSON value and the page's HTML; the titles used here
    // are plain words.
    file.write(QStringLiteral("{ \"settings\": { \"title\": \"%1\" }, \"pages\": [ { \"name\": \"index.html\","
                              " \"title\": \"Home\", \"html\": \"<p>%1</p>\" } ] }\n").arg(title).toUtf8());
    // Returns the full path of the project file, or an empty string when it cannot be opened for
    // writing.
    return file.fileName();
}

void TestStartup::helpAndVersionNeedNoWindow_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("printed");
    // The whole output must equal this version line; usage output is checked only by its start and
    // two words.
    const QString version = QStringLiteral("Quillary 3.10\n");
    QTest::newRow("--version") << QStringList { QStringLiteral("--version") } << version;
    QTest::newRow("-v") << QStringList { QStringLiteral("-v") } << version;
    // --version is still answered when it comes after a path and a page option.
    QTest::newRow("after a path and a page option")
            << QStringList { QStringLiteral("site/project.quillary"), QStringLiteral("--updater=feed.xml"),
                             QStringLiteral("--version") } << version;
    QTest::newRow("--help") << QStringList { QStringLiteral("--help") } << QStringLiteral("Usage: quillary [PATH] [--KEY=VALUE...]\n");
    QTest::newRow("-h") << QStringList { QStringLiteral("-h") } << QStringLiteral("Usage: quillary [PATH] [--KEY=VALUE...]\n");
}

// Answered on the terminal, with no display to open a window on, and while
// this window runs the server: nothing is handed to it.
void TestStartup::helpAndVersionNeedNoWindow()
{
    QFETCH(QStringList, args);
    QFETCH(QString, printed);
    QProcess start;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // xcb with neither DISPLAY nor WAYLAND_DISPLAY leaves no display to open a window on, so both
    // options must be answered before one is needed.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    start.setProcessEnvironment(env);
    start.start(program, args);
    QVERIFY(start.waitForFinished(10000));
    const QString out = QString::fromLocal8Bit(start.readAllStandardOutput());
    QVERIFY2(start.exitStatus() == QProcess::NormalExit && start.exitCode() == 0,
             qPrintable(QString::fromLocal8Bit(start.readAllStandardError())));
    // Usage may go on past its first line, so only its start and the words PATH and --KEY=VALUE
    // are checked; the version must be the whole output.
    QVERIFY2(out.startsWith(printed), qPrintable(out));
    if (printed.startsWith(QLatin1String("Usage")))
        QVERIFY2(out.contains(QLatin1String("--KEY=VALUE")) && out.contains(QLatin1String("PATH")), qPrintable(out));
    else
        QCOMPARE(out, printed);
    // The pause gives a forwarded path time to arrive; none may reach this window.
    QTest::qWait(200);
    QCOMPARE(received(), QStringList());
}

// An option the program does not know is the page's: it starts all the same.
void TestStartup::unknownOptionStillStarts()
{
    const QProcessEnvironment env = ownUser(QStringLiteral("unknown-option"));
    const QString socketPath = env.value(QStringLiteral("XDG_RUNTIME_DIR")) + QStringLiteral("/QuillaryServer");
    QProcess start;
    start.setProcessEnvironment(env);
    start.start(program, { QStringLiteral("--not-an-option=1") });
    QVERIFY(start.waitForStarted(5000));
    // Waits up to 20 s for the socket file, showing the program came up, or for its end; it must
    // then still be running.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socketPath) || start.state() == QProcess::NotRunning, 20000);
    QCOMPARE(start.state(), QProcess::Running);
    start.kill();
    QVERIFY(start.waitForFinished(5000));
}

// "quillary mysite/project.quillary" from a terminal opens that site on the
// first start too; the site then heads the recent sites.
void TestStartup::relativePathOnFirstStart()
{
    const QProcessEnvironment env = ownUser(QStringLiteral("relative"));
    const QString cwd = TestEnv::root() + QStringLiteral("/relative/work");
    const QString project = writeSite(cwd + QStringLiteral("/mysite"), QStringLiteral("Relative Site"));
    QVERIFY(!project.isEmpty());
    // The recent-sites list under XDG_DATA_HOME; its appearance shows the program opened a site.
    const QString recents = env.value(QStringLiteral("XDG_DATA_HOME")) + QStringLiteral("/Quillary/Quillary/recents.list");

    QProcess start;
    start.setProcessEnvironment(env);
    // The relative argument is taken from this working folder, giving cwd/mysite/project.quillary.
    start.setWorkingDirectory(cwd);
    start.start(program, { QStringLiteral("mysite/project.quillary") });
    QVERIFY(start.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(recents) || start.state() == QProcess::NotRunning, 30000);
    QFile list(recents);
    QVERIFY(list.open(QIODevice::ReadOnly));
    const QJsonArray entries = QJsonDocument::fromJson(list.readAll()).array();
    // The first entry's path is a file URL; converted back it must equal the full path writeSite
    // returned.
    QCOMPARE(QUrl(entries.at(0).toObject().value(QStringLiteral("path")).toString()).toLocalFile(), project);
    start.terminate();   // closes the window as the user would
    QVERIFY(start.waitForFinished(30000));
}

// A start with a site that is gone says so, and the other sites stay listed
// and open with a click.
void TestStartup::pathThatIsGoneKeepsRecentSites()
{
    QProcessEnvironment env = ownUser(QStringLiteral("gone"));
    const QString base = TestEnv::root() + QStringLiteral("/gone");
    const QString first = writeSite(base + QStringLiteral("/sites/first"), QStringLiteral("First"));
    const QString second = writeSite(base + QStringLiteral("/sites/second"), QStringLiteral("Second"));
    const QString data = env.value(QStringLiteral("XDG_DATA_HOME")) + QStringLiteral("/Quillary/Quillary");
    QVERIFY(QDir().mkpath(data));
    QFile list(data + QStringLiteral("/recents.list"));
    QVERIFY(list.open(QIODevice::WriteOnly));
    // The list is written beforehand as an array of objects with a file URL path and a title,
    // First before Second.
    list.write(QJsonDocument(QJsonArray { QJsonObject { { QStringLiteral("path"), QUrl::fromLocalFile(first).toString() },
                                                        { QStringLiteral("title"), QStringLiteral("First") } },
                                          QJsonObject { { QStringLiteral("path"), QUrl::fromLocalFile(second).toString() },
                                                        { QStringLiteral("title"), QStringLiteral("Second") } } })
                       .toJson());
    list.close();
    const QString report = base + QStringLiteral("/report.json");

    // Once the list shows both sites: dismiss the message, report what is
    // shown, click the second site, report what is open.
    env.insert(QStringLiteral("QUILLARY_DRIVER_READY"),
               QStringLiteral("document.querySelectorAll('#recent-list li .name').length >= 2"));
    // %1 becomes the report path as a single-quoted script string. The script records the names
    // listed, whether the list is visible and whether a site was open before the click, then the
    // file open after it.
    env.insert(QStringLiteral("QUILLARY_DRIVER_SCRIPT"), QStringLiteral(
            "qlrApp.closeModal(document.querySelector('#message'));"
            "var list = document.getElementById('recent-list');"
            "var names = Array.prototype.map.call(list.querySelectorAll('li .name'), function (n) { return n.textContent; });"
            "var shown = list.getClientRects().length > 0;"
            "var had = qlrApp.currentSite();"
            "list.querySelectorAll('li')[1].click();"
            "Bridge.saveLocalFile(%1, JSON.stringify({ names: names, shown: shown, before: !!had,"
            "    open: qlrApp.currentSite() ? qlrApp.currentSite().file : '' }));")
               .arg(QStringLiteral("'") + report + QStringLiteral("'")));
    QProcess start;
    start.setProcessEnvironment(env);
    // The path names a project that does not exist, moved-away, so the start has no site to open.
    start.start(QStringLiteral(QUILLARY_BINARY_DIR "/tests/quillary_driver"),
                { base + QStringLiteral("/sites/moved-away/project.quillary") });
    QVERIFY(start.waitForStarted(5000));
    // The report appears once the script has run; if it never does, the open below fails with its
    // message.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(report) || start.state() == QProcess::NotRunning, 30000);
    QFile result(report);
    QVERIFY2(result.open(QIODevice::ReadOnly), "the recent sites were not shown");
    const QJsonObject shown = QJsonDocument::fromJson(result.readAll()).object();
    // Both names in the list file's order, the list visible, no site open before the click and the
    // second site open after it.
    QCOMPARE(shown.value(QStringLiteral("names")).toArray(), (QJsonArray { QStringLiteral("First"), QStringLiteral("Second") }));
    QVERIFY(shown.value(QStringLiteral("shown")).toBool());
    QVERIFY(!shown.value(QStringLiteral("before")).toBool());
    QCOMPARE(QUrl(shown.value(QStringLiteral("open")).toString()).toLocalFile(), second);
    start.terminate();
    QVERIFY(start.waitForFinished(30000));
}

void TestStartup::linkedBundleHoldsWebFolder()
{
    QVERIFY(registerWebBundle());
    const QString web = QStringLiteral(QUILLARY_SOURCE_DIR "/web");
    const QString testWeb = QStringLiteral(QUILLARY_SOURCE_DIR "/tests/data/testbundle/web");
    // Every file under the source web folder must read the same from :/web/, except names the test
    // bundle also holds.
    QDirIterator it(web, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int compared = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(web).relativeFilePath(path);
        if (QFileInfo::exists(testWeb + QLatin1Char('/') + rel))
            continue;   // the test page of the same name may answer first
        QFile source(path), linked(QStringLiteral(":/web/") + rel);
        QVERIFY2(linked.open(QIODevice::ReadOnly), qPrintable(rel));
        QVERIFY(source.open(QIODevice::ReadOnly));
        QCOMPARE(linked.readAll(), source.readAll());
        ++compared;
    }
    // Besides the web folder, the bundle must hold the page entry, oldbridge.js and the 128 px
    // icon.
    QVERIFY(QFile::exists(QStringLiteral(":/web/index.html")));
    QVERIFY(QFile::exists(QStringLiteral(":/oldbridge.js")));
    QVERIFY(QFile::exists(QStringLiteral(":/icons/quillary-128.png")));
    // The count is printed, so a run shows how many files were compared.
    qDebug() << compared << "bundle files compared";
}

QUILLARY_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
