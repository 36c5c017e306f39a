#include "testmain.h"

#include <QEventLoop>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include "e2efixture.h"

// The host script and the page's bridge in the real window: start-up order, the
// upload loop's calls, and the runs that must always end.
class TestE2ePage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void startupOrder();
    void startPathOpensSite();
    void dualStartRefused();
    void uploadListMapping();
    void generatorThrowsEndsRun();
    void refusedInitEndsRun();
    void reloadDuringRunEndsIt();
    void screenshotsAnswerInOrder();
    void screenshotDefaultName_data();
    void screenshotDefaultName();
    void downloadAnswerRetriesBounded();
    void consoleLinesKeepTheirValues();
    void shownTextsAreText();
    void previewRunsNoScript();
    void uploadListStaysInside();
    void browserUrlHasNoPassword();
    void dateFormat_data();
    void dateFormat();
    void recentsFallBackToOlderList();
    void closeAfterReloadBeforeLevelOneQuits();

private:
    // Runs Bridge.FileManager with a list and waits for its close; returns the
    // callbacks seen, in order, as "kind:argument".
    QStringList runUpload(const QString &url, const QString &listJs, int timeoutMs = 20000);

    MainWindow *window = nullptr;
    QStringList console;
    QTemporaryDir scratch;
};

void TestE2ePage::initTestCase()
{
    QVERIFY(scratch.isValid());
    window = E2e::openWindow(false);
    QVERIFY(window);
}

void TestE2ePage::cleanupTestCase()
{
    delete window;
}

void TestE2ePage::init()
{
    console.clear();
    // The page may have been rebuilt by a reload; follow its console each time.
    disconnect(window->page(), &QWebPageEx::consoleMessage, this, nullptr);
    connect(window->page(), &QWebPageEx::consoleMessage, this,
            [this](const QString &message, int, const QString &) { console << message; });
}

QStringList TestE2ePage::runUpload(const QString &url, const QString &listJs, int timeoutMs)
{
    E2e::eval(*window, QStringLiteral(
            "window.seen = []; window.runDone = false;"
            "Bridge.FileManager(%1, %2, {"
            "  start: function (n) { seen.push('start:' + n); },"
            "  file: function (f) { seen.push('file:' + f); },"
            "  uploaded: function (f) { seen.push('uploaded:' + f); },"
            "  error: function (t) { seen.push('error:' + t); this.resume(); },"
            "  close: function (u) { seen.push('close:' + u); window.runDone = true; }"
            "});").arg(listJs, E2e::quoted(url)));
    if (!E2e::waitFor(*window, QStringLiteral("window.runDone"), timeoutMs))
        return QStringList { QStringLiteral("timed out") }
               + E2e::eval(*window, QStringLiteral("window.seen")).toStringList();
    return E2e::eval(*window, QStringLiteral("window.seen")).toStringList();
}

void TestE2ePage::startupOrder()
{
    // Every poll before the host's script came in answered false; the ready
    // handlers ran right after the first true answer.
    const QStringList log = E2e::eval(*window, QStringLiteral("Bridge._startLog")).toStringList();
    QVERIFY2(log.size() >= 2, qPrintable(log.join(',')));
    QCOMPARE(log.last(), QStringLiteral("ready"));
    QCOMPARE(log.at(log.size() - 2), QStringLiteral("valid"));
    for (int i = 0; i < log.size() - 2; ++i)
        QCOMPARE(log.at(i), QStringLiteral("not valid"));
    QCOMPARE(E2e::eval(*window, QStringLiteral("Bridge._level0")).toBool(), true);
    QCOMPARE(E2e::eval(*window, QStringLiteral("typeof Bridge.onLoadRequest")).toString(), QStringLiteral("function"));
    QCOMPARE(E2e::eval(*window, QStringLiteral("Bridge.uploadBuildIn()")).toStringList(),
             (QStringList { "file", "ftp", "ftps", "sftp" }));
    // Generated texts come from the page, not from the host script's stand-in.
    QVERIFY(E2e::eval(*window, QStringLiteral("Bridge.templating('index.html')")).toString()
                    .startsWith(QStringLiteral("<!DOCTYPE html>")));
    E2e::screenshot(*window, QStringLiteral("01-start"));
}

void TestE2ePage::startPathOpensSite()
{
    // The program started with a project file opens that site; it shares this
    // test's data folder, whose recent sites list shows it.
    const QString folder = scratch.filePath(QStringLiteral("Start Site"));
    QVERIFY(E2e::copyStarter(folder));
    const QString project = folder + QStringLiteral("/project.quillary");
    const QString list = E2e::dataFolder() + QStringLiteral("/recents.list");
    const QByteArray saved = E2e::readFile(list);
    QProcess program;
    program.start(QStringLiteral(QUILLARY_BINARY_DIR "/quillary"), { project });
    QVERIFY(program.waitForStarted(5000));
    QString first;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000 && program.state() == QProcess::Running) {
        const QJsonArray recents = QJsonDocument::fromJson(E2e::readFile(list)).array();
        first = QUrl(recents.first().toObject().value(QStringLiteral("path")).toString()).toLocalFile();
        if (first == project)
            break;
        QTest::qWait(100);
    }
    program.terminate();
    if (!program.waitForFinished(5000)) {
        program.kill();
        program.waitForFinished(5000);
    }
    QFile restore(list);
    QVERIFY(restore.open(QIODevice::WriteOnly));
    restore.write(saved);
    QCOMPARE(first, project);
}

void TestE2ePage::dualStartRefused()
{
    const QString out = QUrl::fromLocalFile(scratch.filePath(QStringLiteral("dual"))).toString();
    const QVariantList results = E2e::eval(*window, QStringLiteral(
            "window.closes = 0;"
            "[Bridge.uploadBuildIn(%1, [], { onClose: function () { closes++; } }) ? 'run' : 'none',"
            " Bridge.uploadBuildIn(%1, [], {}) ? 'run' : 'none']").arg(E2e::quoted(out))).toList();
    QCOMPARE(results, (QVariantList { "run", "none" }));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("closes === 1 && Bridge._uploadInstance === false")));
    QVERIFY2(console.contains(QStringLiteral("Error: dual start prevented")), qPrintable(console.join('\n')));
    // Unknown schemes are left to other uploaders, without a word.
    QVERIFY(E2e::eval(*window, QStringLiteral("Bridge.uploadBuildIn('github://x/y', [], {}) === undefined")).toBool());
}

void TestE2ePage::uploadListMapping()
{
    const QString src = scratch.filePath(QStringLiteral("src"));
    QDir().mkpath(src);
    QFile a(src + QStringLiteral("/a.bin"));
    QVERIFY(a.open(QIODevice::WriteOnly));
    a.write(QByteArray("\x00\x01\x02binary\xff", 10));
    a.close();
    QFile b(src + QStringLiteral("/b.txt"));
    QVERIFY(b.open(QIODevice::WriteOnly));
    b.write("B-part\n");
    b.close();
    const QString aUrl = QUrl::fromLocalFile(a.fileName()).toString();
    const QString bUrl = QUrl::fromLocalFile(b.fileName()).toString();
    const QString outDir = scratch.filePath(QStringLiteral("mapping"));

    E2e::eval(*window, QStringLiteral(
            "window.realTemplating = Bridge.templating;"
            "Bridge.templating = function (src) { return 'generated ' + src + ' \\u00e4'; };"));
    const QStringList seen = runUpload(QUrl::fromLocalFile(outDir).toString(), QStringLiteral(
            "[{ dest: 'one/file.bin', srcList: [{ src: %1 }] },"
            " { dest: 'gen.html', srcList: [{ src: 'page.html', filter: true }] },"
            " { dest: 'empty.txt', srcList: [] },"
            " { dest: 'skipped.txt' },"
            " { dest: 'deep/er/joined.txt', srcList: [{ src: %2 }, { src: 'x.css', filter: 1 }, { src: %1 }] }]")
                                       .arg(E2e::quoted(aUrl), E2e::quoted(bUrl)));
    E2e::eval(*window, QStringLiteral("Bridge.templating = window.realTemplating;"));

    QMap<QString, QByteArray> expected;
    expected.insert(QStringLiteral("one/file.bin"), E2e::readFile(a.fileName()));
    expected.insert(QStringLiteral("gen.html"), QStringLiteral("generated page.html \u00e4").toUtf8());
    expected.insert(QStringLiteral("empty.txt"), QByteArray());
    expected.insert(QStringLiteral("deep/er/joined.txt"),
                    "B-part\n" + QStringLiteral("generated x.css \u00e4").toUtf8() + E2e::readFile(a.fileName()));
    const QString diff = E2e::compareFiles(expected, E2e::filesUnder(outDir));
    QVERIFY2(diff.isEmpty(), qPrintable(diff + "\n" + seen.join('\n')));

    // Files start in list order and each reports its end, generated and joined
    // ones too; the close, after the last, carries the destination.
    QStringList files;
    for (const QString &s : seen) {
        if (s.startsWith(QStringLiteral("file:")) && !s.startsWith(QStringLiteral("file:/")))
            files << s.mid(5);
    }
    QVERIFY2(files == (QStringList { "one/file.bin", "gen.html", "empty.txt", "deep/er/joined.txt" }), qPrintable(seen.join(QLatin1Char('\n'))));
    QCOMPARE(seen.first(), QStringLiteral("start:5"));
    QVERIFY2(seen.last().startsWith(QStringLiteral("close:")) && seen.last().size() > 6, qPrintable(seen.join('\n')));
    QCOMPARE(seen.filter(QStringLiteral("uploaded:")),
             (QStringList { "uploaded:one/file.bin", "uploaded:gen.html", "uploaded:empty.txt", "uploaded:deep/er/joined.txt" }));
    QVERIFY(seen.filter(QStringLiteral("error:")).isEmpty());
}

void TestE2ePage::generatorThrowsEndsRun()
{
    const QString outDir = scratch.filePath(QStringLiteral("throws"));
    E2e::eval(*window, QStringLiteral(
            "window.realTemplating = Bridge.templating;"
            "Bridge.templating = function () { throw new Error('no generator'); };"));
    const QStringList seen = runUpload(QUrl::fromLocalFile(outDir).toString(), QStringLiteral(
            "[{ dest: 'page.html', srcList: [{ src: 'page.html', filter: true }] },"
            " { dest: 'later.html', srcList: [{ src: 'later.html', filter: true }] }]"));
    E2e::eval(*window, QStringLiteral("Bridge.templating = window.realTemplating;"));
    QVERIFY2(seen.filter(QStringLiteral("error:")).size() == 1, qPrintable(seen.join('\n')));
    QVERIFY(seen.filter(QStringLiteral("error:")).first().contains(QStringLiteral("no generator")));
    QCOMPARE(seen.last(), QStringLiteral("close:"));
    QVERIFY(!QFile::exists(outDir + QStringLiteral("/later.html")));
    // The run is over on both sides: the next one starts and finishes.
    const QStringList next = runUpload(QUrl::fromLocalFile(outDir).toString(),
                                       QStringLiteral("[{ dest: 'ok.txt', srcList: [{ src: 'x.txt', filter: 1 }] }]"));
    QVERIFY2(next.last().startsWith(QStringLiteral("close:file:")) || next.last().size() > 6, qPrintable(next.join('\n')));
    QVERIFY(next.filter(QStringLiteral("error:")).isEmpty());
    QVERIFY(QFile::exists(outDir + QStringLiteral("/ok.txt")));
}

void TestE2ePage::refusedInitEndsRun()
{
    // A run left open behind the page's back, as a page reloaded while publishing leaves it.
    const QString stale = QUrl::fromLocalFile(scratch.filePath(QStringLiteral("stale"))).toString();
    QVERIFY(E2e::eval(*window, QStringLiteral("_Bridge_.initFileManager(%1)").arg(E2e::quoted(stale))).toBool());
    const QString outDir = scratch.filePath(QStringLiteral("refused"));
    const QStringList seen = runUpload(QUrl::fromLocalFile(outDir).toString(),
                                       QStringLiteral("[{ dest: 'a.txt', srcList: [{ src: 'a', filter: 1 }] }]"));
    QVERIFY2(!seen.filter(QStringLiteral("error:")).isEmpty(), qPrintable(seen.join('\n')));
    QCOMPARE(seen.last(), QStringLiteral("close:"));
    QVERIFY(!QFile::exists(outDir + QStringLiteral("/a.txt")));
    QVERIFY(!QFile::exists(scratch.filePath(QStringLiteral("stale/a.txt"))));
    // The stale run has been ended, so publishing works again.
    QVERIFY(E2e::waitFor(*window, QStringLiteral("Bridge._uploadInstance === false")));
    QTest::qWait(200);
    const QStringList again = runUpload(QUrl::fromLocalFile(outDir).toString(),
                                        QStringLiteral("[{ dest: 'a.txt', srcList: [{ src: 'a', filter: 1 }] }]"));
    QVERIFY2(again.filter(QStringLiteral("error:")).isEmpty(), qPrintable(again.join('\n')));
    QVERIFY(QFile::exists(outDir + QStringLiteral("/a.txt")));
}

void TestE2ePage::reloadDuringRunEndsIt()
{
    // A run held by an error (a missing source) that the page leaves unanswered.
    const QString outDir = scratch.filePath(QStringLiteral("reload"));
    E2e::eval(*window, QStringLiteral(
            "window.errors = 0;"
            "Bridge.FileManager([{ dest: 'gone.png', srcList: [{ src: %1 }] },"
            "                    { dest: 'after.txt', srcList: [{ src: 'a', filter: 1 }] }], %2,"
            "  { error: function () { window.errors++; } });")
                         .arg(E2e::quoted(QUrl::fromLocalFile(scratch.filePath(QStringLiteral("missing.png"))).toString()),
                              E2e::quoted(QUrl::fromLocalFile(outDir).toString())));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("window.errors >= 1")));
    E2e::eval(*window, QStringLiteral("Bridge.reload()"));
    QTest::qWait(300);
    QVERIFY(E2e::waitForApp(*window));
    init();
    QVERIFY(!QFile::exists(outDir + QStringLiteral("/after.txt")));
    // The new page publishes at its first attempt: the old run did not outlive its page.
    const QStringList seen = runUpload(QUrl::fromLocalFile(outDir).toString(),
                                       QStringLiteral("[{ dest: 'new.txt', srcList: [{ src: 'n', filter: 1 }] }]"));
    QVERIFY2(seen.filter(QStringLiteral("error:")).isEmpty(), qPrintable(seen.join('\n')));
    QVERIFY(QFile::exists(outDir + QStringLiteral("/new.txt")));
}

void TestE2ePage::screenshotsAnswerInOrder()
{
    const QString first = QUrl::fromLocalFile(scratch.filePath(QStringLiteral("first.png"))).toString();
    const QString second = QUrl::fromLocalFile(scratch.filePath(QStringLiteral("second.png"))).toString();
    E2e::eval(*window, QStringLiteral(
            "window.shots = {};"
            "Bridge.getScreen(function (p) { shots.first = p; }, %1);"
            "Bridge.getScreen(function (p) { shots.second = p; }, %2, [200, 100]);")
                         .arg(E2e::quoted(first), E2e::quoted(second)));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("shots.first !== undefined && shots.second !== undefined")));
    QCOMPARE(E2e::eval(*window, QStringLiteral("shots.first")).toString(), first);
    QCOMPARE(E2e::eval(*window, QStringLiteral("shots.second")).toString(), second);
    QCOMPARE(QImage(scratch.filePath(QStringLiteral("second.png"))).size(), QSize(200, 100));
    QVERIFY(!QImage(scratch.filePath(QStringLiteral("first.png"))).isNull());
}

void TestE2ePage::screenshotDefaultName_data()
{
    QTest::addColumn<bool>("pageFormatter");
    QTest::newRow("page's date formatter") << true;
    QTest::newRow("no formatter in the page") << false;
}

void TestE2ePage::screenshotDefaultName()
{
    QFETCH(bool, pageFormatter);
    // The name is the time of the request, "yyyyMMdd_hhmmss", in the host's temporary folder.
    const QDateTime before = QDateTime::currentDateTime();
    E2e::eval(*window, QStringLiteral(
            "window.shot = undefined; window.savedFormat = Bridge.dateFormat;"
            "if (!%1) delete Bridge.dateFormat;"
            "Bridge.getScreen(function (p) { shot = p; });"
            "Bridge.dateFormat = window.savedFormat;").arg(pageFormatter ? "true" : "false"));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("shot !== undefined")));
    const QDateTime after = QDateTime::currentDateTime();
    const QString shot = E2e::eval(*window, QStringLiteral("shot")).toString();
    const QString prefix = E2e::eval(*window, QStringLiteral("Bridge.tempLocation + '/screen'")).toString();
    QStringList names;
    for (QDateTime t = before.addSecs(-1); t <= after.addSecs(1); t = t.addSecs(1))
        names << prefix + t.toString(QStringLiteral("yyyyMMdd_hhmmss")) + QStringLiteral(".png");
    QVERIFY2(names.contains(shot), qPrintable(shot + QStringLiteral(" not in ") + names.join(' ')));
    QVERIFY(!QImage(QUrl(shot).toLocalFile()).isNull());
    QFile::remove(QUrl(shot).toLocalFile());
}

void TestE2ePage::downloadAnswerRetriesBounded()
{
    // An answer that comes before its callback is stored still reaches it.
    E2e::eval(*window, QStringLiteral(
            "window.late = null;"
            "Bridge._dwFinished('late-id', 'file:///late');"
            "setTimeout(function () { Bridge._download2_callbacks['late-id'] = function (u) { late = u; }; }, 150);"));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("late === 'file:///late'"), 3000));
    QCOMPARE(E2e::eval(*window, QStringLiteral("Bridge._download2_callbacks['late-id']")).toInt(), 0);
    // An answer nobody waits for is given up after a bounded number of tries.
    E2e::eval(*window, QStringLiteral("Bridge._dwFinished('nobody', 'file:///x');"));
    QElapsedTimer timer;
    timer.start();
    while (!console.filter(QStringLiteral("no callback for nobody")).size() && timer.elapsed() < 15000)
        QTest::qWait(50);
    QVERIFY2(!console.filter(QStringLiteral("no callback for nobody")).isEmpty(), qPrintable(console.join('\n')));
}

void TestE2ePage::consoleLinesKeepTheirValues()
{
    // The host's console log keeps one text per message, so every value must be in it.
    const QString missing = QUrl::fromLocalFile(scratch.filePath(QStringLiteral("no-such.png"))).toString();
    E2e::eval(*window, QStringLiteral(
            "window.got = null;"
            "Bridge._download2_callbacks['dw-7'] = function (u) { got = u; };"
            "Bridge._dwError('dw-7', 'host unreachable');"
            "Bridge._fmFileReady('QUJD');"
            "window.defaultDone = false;"
            "Bridge.FileManager([{ dest: 'gone.png', srcList: [{ src: %1 }] }], %2,"
            "  { close: function () { defaultDone = true; } });")
                         .arg(E2e::quoted(missing),
                              E2e::quoted(QUrl::fromLocalFile(scratch.filePath(QStringLiteral("console"))).toString())));
    // Without an error callback of its own the upload goes on and ends.
    QVERIFY(E2e::waitFor(*window, QStringLiteral("defaultDone")));
    QCOMPARE(E2e::eval(*window, QStringLiteral("got")).toString(), QString());
    const QString all = console.join(QLatin1Char('\n'));
    QVERIFY2(console.contains(QStringLiteral("_dwError dw-7 host unreachable")), qPrintable(all));
    QVERIFY2(console.contains(QStringLiteral("_fmFileReady QUJD")), qPrintable(all));
    const QStringList errors = console.filter(QStringLiteral("FileManager error:"));
    QVERIFY2(errors.size() == 1 && errors.first().contains(QStringLiteral("no-such.png")), qPrintable(all));
}

void TestE2ePage::shownTextsAreText()
{
    E2e::eval(*window, QStringLiteral(
            "var s = qlrApp.currentSite();"
            "window.savedTitle = s.project.pages[0].title;"
            "s.project.pages[0].title = '<b id=\"injected\">Home</b>';"
            "qlrApp.renderSite();"));
    QVERIFY(E2e::eval(*window, QStringLiteral("document.getElementById('injected') === null")).toBool());
    QVERIFY(E2e::text(*window, QStringLiteral("#page-list li")).contains(QStringLiteral("<b id=\"injected\">")));
    E2e::eval(*window, QStringLiteral("qlrApp.currentSite().project.pages[0].title = savedTitle; qlrApp.renderSite();"));
}

void TestE2ePage::browserUrlHasNoPassword()
{
    QCOMPARE(E2e::eval(*window, QStringLiteral("qlrApp.indexUrl('ftp://bob:p@ss:w@example.test:2121/site')")).toString(),
             QStringLiteral("ftp://bob@example.test:2121/site/index.html"));
    QCOMPARE(E2e::eval(*window, QStringLiteral("qlrApp.indexUrl('sftp://bob:secret@127.0.0.1:22/')")).toString(),
             QStringLiteral("sftp://bob@127.0.0.1:22/index.html"));
    QCOMPARE(E2e::eval(*window, QStringLiteral("qlrApp.indexUrl('file:///srv/www/site')")).toString(),
             QStringLiteral("file:///srv/www/site/index.html"));
    // Through the success display's button.
    E2e::eval(*window, QStringLiteral(
            "window.opened = []; window.realOpenUrl = Bridge.openUrl;"
            "Bridge.openUrl = function (u) { opened.push(u); };"
            "qlrApp.lastPublish = { dest: 'ftps://ann:top-secret@127.0.0.1:990/www' };"
            "document.getElementById('btn-open-index').click();"
            "Bridge.openUrl = window.realOpenUrl;"));
    QCOMPARE(E2e::eval(*window, QStringLiteral("opened")).toStringList(),
             (QStringList { "ftps://ann@127.0.0.1:990/www/index.html" }));
}

void TestE2ePage::previewRunsNoScript()
{
    // A site from elsewhere must not reach the host from its preview.
    E2e::eval(*window, QStringLiteral(
            "window.pwned = 0;"
            "var s = qlrApp.currentSite();"
            "window.savedHtml = s.project.pages[0].html;"
            "s.project.pages[0].html = '<script>parent.pwned = 1;<\\/script>"
            "<img src=\"missing.png\" onerror=\"parent.pwned = 2\"><p id=\"shown\">shown</p>';"
            "qlrApp.renderSite();"));
    QTest::qWait(300);
    QCOMPARE(E2e::eval(*window, QStringLiteral("window.pwned")).toInt(), 0);
    QVERIFY(E2e::eval(*window, QStringLiteral(
            "!!document.getElementById('preview').contentDocument.getElementById('shown')")).toBool());
    E2e::eval(*window, QStringLiteral("qlrApp.currentSite().project.pages[0].html = savedHtml; qlrApp.renderSite();"));
}

void TestE2ePage::uploadListStaysInside()
{
    // Names from a project file decide destination paths: none may leave the destination.
    const QVariantMap result = E2e::eval(*window, QStringLiteral(
            "(function () {"
            " var s = qlrApp.currentSite();"
            " var fake = { folder: s.folder, project: JSON.parse(JSON.stringify(s.project)) };"
            " fake.project.pages.push({ name: '../outside.html', title: 'x', html: '' });"
            " fake.project.pages.push({ name: 'sub/inner.html', title: 'y', html: '' });"
            " fake.project.pages[0].html += '<img src=\"assets/images/../../../etc/passwd\">';"
            " var list = qlrApp.buildUploadList(fake);"
            " return { dests: list.map(function (e) { return e.dest; }), skipped: list.skipped };"
            "})()")).toMap();
    const QStringList dests = result.value(QStringLiteral("dests")).toStringList();
    for (const QString &dest : dests)
        QVERIFY2(!dest.contains(QStringLiteral("..")) && !dest.startsWith(QLatin1Char('/')), qPrintable(dest));
    QCOMPARE(result.value(QStringLiteral("skipped")).toStringList(),
             (QStringList { "../outside.html", "sub/inner.html" }));
    QVERIFY(dests.contains(QStringLiteral("index.html")));
}

void TestE2ePage::dateFormat_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("expected");
    QTest::newRow("screenshot name") << "yyyyMMdd_hhmmss" << "20260302_080509";
    QTest::newRow("unpadded") << "d.M.yy h:m:s" << "2.3.26 8:5:9";
    QTest::newRow("quarter and ms") << "yyyy-q S SSS" << "2026-1 7 007";
}

void TestE2ePage::dateFormat()
{
    QFETCH(QString, pattern);
    QFETCH(QString, expected);
    QCOMPARE(E2e::eval(*window, QStringLiteral("Bridge.dateFormat(new Date(2026, 2, 2, 8, 5, 9, 7), %1)")
                                        .arg(E2e::quoted(pattern))).toString(), expected);
}

void TestE2ePage::recentsFallBackToOlderList()
{
    const QString list = E2e::dataFolder() + QStringLiteral("/recents.list");
    const QByteArray saved = E2e::readFile(list);
    {
        QFile file(list);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a list");
    }
    {
        // The publish folders that older versions kept.
        QSettings settings;
        settings.setValue(QStringLiteral("uploadDataSize/Count"), 3);
        settings.beginWriteArray(QStringLiteral("uploadData"), 3);
        const QStringList paths { "/old/one", "/old/two", "/old/one" };
        for (int i = 0; i < paths.size(); ++i) {
            settings.setArrayIndex(i);
            settings.setValue(QStringLiteral("Type"), 0);
            settings.setValue(QStringLiteral("ExportPath"), paths.at(i));
        }
        settings.endArray();
    }
    const QStringList paths = E2e::eval(*window, QStringLiteral(
            "(function () { var out; Bridge.getRecentsList(function (l) {"
            " out = l.map(function (r) { return r.path; }); }); return out; })()")).toStringList();
    QFile file(list);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(saved);
    file.close();
    QCOMPARE(paths, (QStringList { "file:///old/one", "file:///old/two" }));
}

void TestE2ePage::closeAfterReloadBeforeLevelOneQuits()
{
    // After a reload the host must not call into the page that is gone, and a
    // page without its own event emitter still lets the window close.
    E2e::eval(*window, QStringLiteral("Bridge.reload()"));
    QTest::qWait(300);
    QVERIFY(E2e::waitForApp(*window));
    E2e::eval(*window, QStringLiteral("delete Bridge.emit;"));
    QEventLoop loop;
    QTimer::singleShot(20000, &loop, [&loop]() { loop.exit(99); });
    QTimer::singleShot(0, window, [this]() { window->close(); });
    QCOMPARE(loop.exec(), 0);
}

QUILLARY_TEST_MAIN(TestE2ePage)
#include "tst_e2e_page.moc"
