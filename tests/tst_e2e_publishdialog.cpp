#include "testmain.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebElement>

#include <csignal>
#include <sys/stat.h>

#include "e2ewindowtest.h"
#include "testservers.h"

// The publish dialog as a user drives it, with real mouse and key events sent to
// the web view at the places the page shows its controls: each site keeps its own
// destination, a server folder is checked before anything goes there, a run it
// starts says what it really did, and the dialog works by keyboard.
class TestE2ePublishDialog : public E2eWindowTest
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void secondSiteKeepsItsOwnDestination();
    void changesOnlyAfterAnotherSiteSendsAll();
    void wrongPasswordFailsWithNothingSent_data();
    void wrongPasswordFailsWithNothingSent();
    void stoppedServerPublishesWithErrors();
    void cancelShowsWhatWasStopped();
    void escapeClosesDialogAndFocusReturns();
    void errorsGoToTheRightFile_data();
    void errorsGoToTheRightFile();
    void stopCountsWhatIsInPlace();
    void serverFolderOfAnotherSiteAsksFirst_data();
    void serverFolderOfAnotherSiteAsksFirst();
    void serverFolderThatCannotBeCheckedAsksFirst_data();
    void serverFolderThatCannotBeCheckedAsksFirst();

private:
    bool startLocal(const QString &folder, bool changesOnly);
    bool publishLocal(const QString &folder, bool changesOnly, bool expectQuestion = false);

    QString siteA;
    QString siteB;
};

void TestE2ePublishDialog::initTestCase()
{
    QVERIFY(openWindow());
    siteA = makeSite(scratch.filePath(QStringLiteral("site-a")), QStringLiteral("Alpha Bakery"));
    siteB = makeSite(scratch.filePath(QStringLiteral("site-b")), QStringLiteral("Beta Books"));
    QVERIFY(!siteA.isEmpty() && !siteB.isEmpty());
}

void TestE2ePublishDialog::cleanupTestCase()
{
    delete window;
}

void TestE2ePublishDialog::init()
{
    QVERIFY(E2e::restoreSize(*window));
}

// A failed step must not leave a dialog over the next test's controls.
void TestE2ePublishDialog::cleanup()
{
    E2e::closeDialogs(*window);
}

// Types the folder, sets changes-only as asked and presses Publish.
bool TestE2ePublishDialog::startLocal(const QString &folder, bool changesOnly)
{
    if (!E2e::visible(*window, QStringLiteral("#publish-dialog")) && !clickAt(QStringLiteral("#btn-publish")))
        return false;
    if (!clickAt(QStringLiteral("#tab-local")) || !typeInto(QStringLiteral("#local-folder"), folder))
        return false;
    const bool checked = E2e::eval(*window, QStringLiteral("document.getElementById('opt-changes').checked")).toBool();
    if (checked != changesOnly && !clickAt(QStringLiteral("#opt-changes")))
        return false;
    return clickAt(QStringLiteral("#btn-publish-go"));
}

// Starts the run; answers "Publish here anyway" when the page asks about another
// site, and waits for the summary.
bool TestE2ePublishDialog::publishLocal(const QString &folder, bool changesOnly, bool expectQuestion)
{
    if (!startLocal(folder, changesOnly))
        return false;
    if (expectQuestion) {
        if (!E2e::waitFor(*window, QStringLiteral("!document.getElementById('confirm').hidden"), 5000))
            return false;
        if (!clickAt(QStringLiteral("#btn-confirm-yes")))
            return false;
    }
    return waitDone();
}

void TestE2ePublishDialog::secondSiteKeepsItsOwnDestination()
{
    const QString outA = scratch.filePath(QStringLiteral("out-a"));
    const QString outB = scratch.filePath(QStringLiteral("out-b"));
    QVERIFY(openSite(siteA));
    QVERIFY(publishLocal(outA, false));
    QCOMPARE(outcome(), QStringLiteral("published"));
    QVERIFY(E2e::visible(*window, QStringLiteral("#btn-open-index")));
    QVERIFY(clickAt(QStringLiteral("#btn-done-close")));

    // Site B starts with no destination: it is not offered A's folder.
    QVERIFY(openSite(siteB));
    QVERIFY(clickAt(QStringLiteral("#btn-publish")));
    QCOMPARE(E2e::eval(*window, QStringLiteral("document.getElementById('local-folder').value")).toString(), QString());
    shot(QStringLiteral("honest-01-second-site-empty-destination"));
    QVERIFY(publishLocal(outB, false));
    QVERIFY(clickAt(QStringLiteral("#btn-done-close")));

    // Each site's dialog pre-fills its own folder.
    QVERIFY(openSite(siteA));
    QVERIFY(clickAt(QStringLiteral("#btn-publish")));
    QCOMPARE(E2e::eval(*window, QStringLiteral("document.getElementById('local-folder').value")).toString(), outA);
    QVERIFY(clickAt(QStringLiteral("#btn-publish-cancel")));
    QVERIFY(openSite(siteB));
    QVERIFY(clickAt(QStringLiteral("#btn-publish")));
    QCOMPARE(E2e::eval(*window, QStringLiteral("document.getElementById('local-folder').value")).toString(), outB);
    shot(QStringLiteral("honest-02-second-site-own-destination"));

    // B into A's folder asks first; "Cancel" leaves A's files alone.
    const QByteArray indexOfA = E2e::readFile(outA + QStringLiteral("/index.html"));
    QVERIFY(indexOfA.contains("Alpha Bakery"));
    QVERIFY(typeInto(QStringLiteral("#local-folder"), outA));
    QVERIFY(clickAt(QStringLiteral("#btn-publish-go")));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("!document.getElementById('confirm').hidden"), 5000));
    QVERIFY(E2e::text(*window, QStringLiteral("#confirm-text")).contains(QStringLiteral("Alpha Bakery")));
    shot(QStringLiteral("honest-03-other-site-question"));
    QVERIFY(clickAt(QStringLiteral("#btn-confirm-no")));
    QTest::qWait(200);
    QVERIFY(!E2e::visible(*window, QStringLiteral("#progress")));
    QCOMPARE(E2e::readFile(outA + QStringLiteral("/index.html")), indexOfA);
    // The global list of recent folders is as the host stores it.
    QCOMPARE(window->bridge()->getSettings(QStringLiteral("RecentPublish/0")).toString(),
             QUrl::fromLocalFile(outB).toString());
}

void TestE2ePublishDialog::changesOnlyAfterAnotherSiteSendsAll()
{
    const QString outA = scratch.filePath(QStringLiteral("out-a"));
    // B overwrites A's folder after saying yes.
    QVERIFY(openSite(siteB));
    QVERIFY(publishLocal(outA, false, true));
    QCOMPARE(outcome(), QStringLiteral("published"));
    QVERIFY(E2e::readFile(outA + QStringLiteral("/index.html")).contains("Beta Books"));
    QVERIFY(clickAt(QStringLiteral("#btn-done-close")));

    // A's changes-only run cannot trust its record there any more: everything goes.
    QVERIFY(openSite(siteA));
    QVERIFY(publishLocal(outA, true, true));
    QCOMPARE(outcome(), QStringLiteral("published"));
    const QMap<QString, QByteArray> expected = expectedNow();
    QCOMPARE(E2e::eval(*window, QStringLiteral("qlrApp.lastPublish.sentFiles.length")).toInt(), expected.size());
    QString diff = E2e::compareFiles(expected, E2e::filesUnder(outA));
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    shot(QStringLiteral("honest-04-changes-only-sent-all"));
    QVERIFY(clickAt(QStringLiteral("#btn-done-close")));

    // An emptied destination is no record either.
    QVERIFY(QDir(outA).removeRecursively());
    QVERIFY(publishLocal(outA, true));
    QCOMPARE(outcome(), QStringLiteral("published"));
    diff = E2e::compareFiles(expectedNow(), E2e::filesUnder(outA));
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    QVERIFY(clickAt(QStringLiteral("#btn-done-close")));

    // With nothing changed and the record intact, only the project file goes.
    QVERIFY(publishLocal(outA, true));
    QCOMPARE(E2e::eval(*window, QStringLiteral("qlrApp.lastPublish.sentFiles")).toStringList(),
             QStringList { QStringLiteral("project.quillary") });
    QVERIFY(clickAt(QStringLiteral("#btn-done-close")));
}

void TestE2ePublishDialog::wrongPasswordFailsWithNothingSent_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("ftps (vsftpd, TLS on)") << int(TestServer::VsftpdExplicit);
    QTest::newRow("sftp (sshd)") << int(TestServer::Sftp);
}

// The page looks into the server folder before it publishes there; when that
// log-in is refused, it stops in the dialog with the reason, and no run tries
// the password again: one refused log-in in the server's log for the whole
// publish, and nothing sent.
void TestE2ePublishDialog::wrongPasswordFailsWithNothingSent()
{
    QFETCH(int, kind);
    TestServer server { TestServer::Kind(kind) };
    // Trusted as the user does when asked: what counts here is the password.
    QVERIFY2(server.start() && server.trustIdentity(), qPrintable(server.errorString()));
    QVERIFY(openSite(siteA));
    QVERIFY(addServer(server, QStringLiteral("not-the-password"), QStringLiteral("wrong")));
    QVERIFY(clickAt(QStringLiteral("#btn-publish-go")));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("!document.getElementById('publish-problem').hidden"), 30000));
    shot(QStringLiteral("honest-05-wrong-password-") + server.name());
    const QString problem = E2e::text(*window, QStringLiteral("#publish-problem"));
    QVERIFY2(problem.contains(QStringLiteral("refused the user name or password. Check them in the site manager")), qPrintable(problem));
    QVERIFY(E2e::visible(*window, QStringLiteral("#publish-dialog")));
    // No run was started: the progress display never showed, nothing is busy.
    QVERIFY(E2e::eval(*window, QStringLiteral("document.getElementById('progress').hidden")).toBool());
    QVERIFY(E2e::eval(*window, QStringLiteral("Bridge._uploadInstance === false && !Bridge._fmCurrent")).toBool());
    QTest::qWait(1000);
    QCOMPARE(server.failedLogins(), 1);
    QCOMPARE(server.logins(), 0);
    QVERIFY(!E2e::eval(*window, QStringLiteral("document.body.textContent")).toString().contains(QStringLiteral("not-the-password")));
    QVERIFY(E2e::filesUnder(server.rootFolder()).isEmpty());
    key(Qt::Key_Escape);
    QVERIFY(E2e::waitFor(*window, QStringLiteral("document.getElementById('publish-dialog').hidden"), 2000));
}

void TestE2ePublishDialog::stoppedServerPublishesWithErrors()
{
    TestServer server(TestServer::PyFtp);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(openSite(siteB));
    QVERIFY(addServer(server, server.password(), QStringLiteral("stopped")));
    // Held after the third file that arrived, so the server can be stopped mid-run.
    E2e::eval(*window, QStringLiteral(
            "window.held = false; window.realUploaded = Bridge._fmUploaded; window.uploadedSeen = 0;"
            "Bridge._fmUploaded = function (f) { realUploaded.apply(Bridge, arguments);"
            "  if (++uploadedSeen === 3) { _Bridge_.pausePublish(); held = true; } };"));
    QVERIFY(clickAt(QStringLiteral("#btn-publish-go")));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("window.held"), 30000));
    E2e::eval(*window, QStringLiteral("Bridge._fmUploaded = window.realUploaded;"));
    QVERIFY(server.stop());
    E2e::eval(*window, QStringLiteral("Bridge.resumePublish();"));

    QVERIFY(E2e::waitFor(*window, QStringLiteral("!document.getElementById('progress-error').hidden"), 60000));
    QVERIFY2(E2e::text(*window, QStringLiteral("#progress-error-text")).contains(QStringLiteral("No answer from the server")),
             qPrintable(E2e::text(*window, QStringLiteral("#progress-error-text"))));
    shot(QStringLiteral("honest-06-server-stopped-error"));
    QVERIFY(clickAt(QStringLiteral("#btn-err-ignore")));
    QVERIFY(waitDone(120000));
    shot(QStringLiteral("honest-07-published-with-errors"));
    QCOMPARE(outcome(), QStringLiteral("errors"));

    // The counts are those of the server's disk: whole files that arrived, the rest failed.
    const QMap<QString, QByteArray> expected = expectedNow();
    const QMap<QString, QByteArray> there = E2e::filesUnder(server.rootFolder() + QStringLiteral("/stopped"));
    QStringList arrived;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (there.value(it.key()) == it.value() && there.contains(it.key()))
            arrived << it.key();
    }
    QStringList sent = E2e::eval(*window, QStringLiteral("qlrApp.lastPublish.sentFiles")).toStringList();
    sent.sort();
    arrived.sort();
    QCOMPARE(sent, arrived);
    QVERIFY(arrived.size() >= 3 && arrived.size() < expected.size());
    const int failed = expected.size() - arrived.size();
    const QString text = E2e::text(*window, QStringLiteral("#progress-done-text"));
    QVERIFY2(text.contains(QStringLiteral("%1 files sent, %2 failed.").arg(arrived.size()).arg(failed)), qPrintable(text));
    QCOMPARE(E2e::eval(*window, QStringLiteral("document.querySelectorAll('#progress-failed li').length")).toInt(), failed);
    QCOMPARE(E2e::visible(*window, QStringLiteral("#btn-open-index")), arrived.contains(QStringLiteral("index.html")));
    QCOMPARE(E2e::text(*window, QStringLiteral("#progress-count")),
             QStringLiteral("%1 of %2 files sent, %3 failed").arg(arrived.size()).arg(expected.size()).arg(failed));
    QVERIFY(clickAt(QStringLiteral("#btn-done-close")));
}

void TestE2ePublishDialog::cancelShowsWhatWasStopped()
{
    TestServer server(TestServer::PyFtp);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(openSite(siteA));
    QVERIFY(addServer(server, server.password(), QStringLiteral("cancelled")));
    // The run is held at a file in the middle of the upload list: on the
    // server, that file's name is a named pipe nobody reads, so the server
    // stops inside the upload of that file until the test is done with it.
    // Everything before it is sent whole, everything after it waits.
    const QStringList order = E2e::eval(*window, QStringLiteral(
            "qlrApp.buildUploadList(qlrApp.currentSite()).map(function (e) { return e.dest; })")).toStringList();
    QVERIFY(order.size() >= 3);
    const int heldAt = order.size() / 2;
    const QString held = order.at(heldAt);
    {
        TestEnv::RootScope root;
        const QString pipe = server.rootFolder() + QStringLiteral("/cancelled/") + held;
        QVERIFY(QDir().mkpath(QFileInfo(pipe).path()));
        QVERIFY(::mkfifo(QFile::encodeName(pipe).constData(), 0600) == 0);
    }
    E2e::eval(*window, QStringLiteral(
            "window.started = []; window.realFile = Bridge._fmFile;"
            "Bridge._fmFile = function (f) { realFile.apply(Bridge, arguments); started.push(String(f)); };"));
    QVERIFY(clickAt(QStringLiteral("#btn-publish-go")));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("window.started.indexOf(%1) >= 0").arg(E2e::quoted(held)), 30000));
    E2e::eval(*window, QStringLiteral("Bridge._fmFile = window.realFile;"));
    shot(QStringLiteral("honest-08-running"));
    QVERIFY(E2e::visible(*window, QStringLiteral("#btn-progress-cancel")));
    QVERIFY(clickAt(QStringLiteral("#btn-progress-cancel")));
    QVERIFY(waitDone(30000));
    shot(QStringLiteral("honest-09-stopped"));
    QCOMPARE(outcome(), QStringLiteral("stopped"));
    const QString text = E2e::text(*window, QStringLiteral("#progress-done-text"));
    QVERIFY2(text.startsWith(QStringLiteral("You stopped publishing to ")), qPrintable(text));
    const QStringList sent = E2e::eval(*window, QStringLiteral("qlrApp.lastPublish.sentFiles")).toStringList();
    const QStringList notSent = E2e::eval(*window, QStringLiteral("qlrApp.lastPublish.notSent")).toStringList();
    const QString cut = E2e::eval(*window, QStringLiteral("qlrApp.lastPublish.cutOff || ''")).toString();
    QCOMPARE(cut, held);
    QCOMPARE(sent, order.mid(0, heldAt));
    QCOMPARE(notSent, order.mid(heldAt + 1));
    QVERIFY2(text.contains(QStringLiteral("%1 file%2 not sent").arg(notSent.size()).arg(notSent.size() == 1 ? "" : "s")),
             qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("%1 sent").arg(sent.size() == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(sent.size()))),
             qPrintable(text));
    QVERIFY(text.contains(cut + QStringLiteral(" was cut off")));
    // Whatever the page calls sent is on the server whole.
    const QMap<QString, QByteArray> expected = expectedNow();
    const QMap<QString, QByteArray> there = E2e::filesUnder(server.rootFolder() + QStringLiteral("/cancelled"));
    for (const QString &f : sent)
        QVERIFY2(there.contains(f) && there.value(f) == expected.value(f), qPrintable(f));
    // Escape closes the summary.
    key(Qt::Key_Escape);
    QVERIFY(E2e::waitFor(*window, QStringLiteral("document.getElementById('progress').hidden"), 2000));
}

void TestE2ePublishDialog::escapeClosesDialogAndFocusReturns()
{
    QVERIFY(clickAt(QStringLiteral("#btn-publish")));
    QVERIFY(E2e::visible(*window, QStringLiteral("#publish-dialog")));
    QVERIFY(E2e::eval(*window, QStringLiteral("document.getElementById('publish-dialog').contains(document.activeElement)")).toBool());
    // Tab and Shift+Tab walk the dialog's controls only, never the page behind it.
    for (int i = 0; i < 25; ++i) {
        key(Qt::Key_Tab);
        QVERIFY2(E2e::eval(*window, QStringLiteral("document.getElementById('publish-dialog').contains(document.activeElement)")).toBool(),
                 qPrintable(activeId()));
    }
    for (int i = 0; i < 5; ++i) {
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY(E2e::eval(*window, QStringLiteral("document.getElementById('publish-dialog').contains(document.activeElement)")).toBool());
    }
    shot(QStringLiteral("honest-10-dialog-focus"));
    key(Qt::Key_Escape);
    QVERIFY(!E2e::visible(*window, QStringLiteral("#publish-dialog")));
    QCOMPARE(activeId(), QStringLiteral("btn-publish"));

    // Enter on the focused Publish button of the title bar opens it again; the
    // question of Remove answers Escape with "keep".
    key(Qt::Key_Return);
    QVERIFY(E2e::waitFor(*window, QStringLiteral("!document.getElementById('publish-dialog').hidden"), 2000));
    QVERIFY(clickAt(QStringLiteral("#tab-ftp")));
    const int before = window->bridge()->regExportData().value(QStringLiteral("ftpData")).toMap()
                               .value(QStringLiteral("location")).toList().size();
    if (before > 0) {
        QVERIFY(clickAt(QStringLiteral("#btn-ftp-remove")));
        QVERIFY(E2e::visible(*window, QStringLiteral("#confirm")));
        QCOMPARE(activeId(), QStringLiteral("btn-confirm-no"));
        shot(QStringLiteral("honest-11-remove-question"));
        key(Qt::Key_Escape);
        QVERIFY(!E2e::visible(*window, QStringLiteral("#confirm")));
        QVERIFY(E2e::visible(*window, QStringLiteral("#publish-dialog")));
        QCOMPARE(activeId(), QStringLiteral("btn-ftp-remove"));
        QCOMPARE(window->bridge()->regExportData().value(QStringLiteral("ftpData")).toMap()
                         .value(QStringLiteral("location")).toList().size(), before);
    }
    key(Qt::Key_Escape);
    QVERIFY(!E2e::visible(*window, QStringLiteral("#publish-dialog")));
    QCOMPARE(activeId(), QStringLiteral("btn-publish"));
}

void TestE2ePublishDialog::errorsGoToTheRightFile_data()
{
    // What stands in the destination folder before the run, and the files that
    // therefore cannot arrive. A folder where a file must go cannot be replaced by
    // it; a plain file where a folder must be makes every file below it fail.
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QStringList>("plainFiles");
    QTest::addColumn<QString>("failing");     // a pattern of the destinations that fail
    QTest::newRow("nothing in the way") << QStringList() << QStringList() << QString();
    QTest::newRow("no folder can be made") << QStringList() << QStringList({ "assets" }) << "^assets/";
    QTest::newRow("a generated page and a joined script") << QStringList({ "index.html/x", "assets/quillary/js/site.js/x" })
                                                          << QStringList() << "^(index\\.html|assets/quillary/js/site\\.js)$";
    QTest::newRow("one image") << QStringList({ "assets/images/hero.png/x" }) << QStringList() << "^assets/images/hero\\.png$";
}

// A real run into a local folder where some files cannot arrive: each failure is
// put on its own file, every other file is sent, and the page's record of what
// the folder holds is what is on the disk.
void TestE2ePublishDialog::errorsGoToTheRightFile()
{
    QFETCH(QStringList, folders);
    QFETCH(QStringList, plainFiles);
    QFETCH(QString, failing);
    const QString out = scratch.filePath(QStringLiteral("errors-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    for (const QString &folder : folders)
        QVERIFY(QDir().mkpath(out + QLatin1Char('/') + folder));
    for (const QString &name : plainFiles) {
        QVERIFY(QDir().mkpath(QFileInfo(out + QLatin1Char('/') + name).path()));
        QFile file(out + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("in the way") == 10);
    }
    QVERIFY(openSite(siteA));

    QVERIFY(startLocal(out, false));
    // The first error holds the run; "ignore further errors" lets it go on to the end.
    const QString errorShown = QStringLiteral("!document.getElementById('progress-error').hidden");
    const QString doneShown = QStringLiteral("!document.getElementById('progress-done').hidden");
    QVERIFY(E2e::waitFor(*window, errorShown + QStringLiteral(" || ") + doneShown, 20000));
    QCOMPARE(E2e::eval(*window, errorShown).toBool(), !failing.isEmpty());
    if (!failing.isEmpty())
        QVERIFY(clickAt(QStringLiteral("#btn-err-ignore")));
    QVERIFY(waitDone(20000));

    // The published project file holds what the run gave the site (its identity).
    const QMap<QString, QByteArray> expected = expectedNow();
    QStringList wantFailed;
    const QRegularExpression fails(failing.isEmpty() ? QStringLiteral("(?!)") : failing);
    for (const QString &dest : expected.keys()) {
        if (fails.match(dest).hasMatch())
            wantFailed << dest;
    }
    QCOMPARE(wantFailed.isEmpty(), failing.isEmpty());

    QStringList failed = E2e::eval(*window, QStringLiteral("qlrApp.lastPublish.failedFiles")).toStringList();
    QStringList sent = E2e::eval(*window, QStringLiteral("qlrApp.lastPublish.sentFiles")).toStringList();
    QStringList wantSent = expected.keys();
    for (const QString &dest : wantFailed)
        wantSent.removeAll(dest);
    failed.sort();
    sent.sort();
    wantFailed.sort();
    wantSent.sort();
    QCOMPARE(failed, wantFailed);
    QCOMPARE(sent, wantSent);
    QCOMPARE(outcome(), wantFailed.isEmpty() ? QStringLiteral("published") : QStringLiteral("errors"));
    // The list of failures names each failed file once, and no file that arrived.
    QStringList listed = E2e::eval(*window, QStringLiteral(
            "Array.prototype.map.call(document.querySelectorAll('#progress-failed li'), function (li) {"
            " return li.textContent.split(': ')[0]; })")).toStringList();
    listed.sort();
    QCOMPARE(listed, wantFailed);

    // What the page calls sent is in the folder whole; what failed is not.
    const QMap<QString, QByteArray> there = E2e::filesUnder(out);
    for (const QString &dest : wantSent)
        QVERIFY2(there.value(dest) == expected.value(dest), qPrintable(dest));
    for (const QString &dest : wantFailed)
        QVERIFY2(there.value(dest) != expected.value(dest), qPrintable(dest));
    // The next changes-only run knows this folder to hold exactly the files sent.
    const QJsonObject store = QJsonDocument::fromJson(
            E2e::readFile(QFileInfo(siteA).path() + QStringLiteral("/publish-hashes.json"))).object();
    QStringList known;
    for (auto it = store.constBegin(); it != store.constEnd(); ++it) {
        if (it.key().endsWith(QFileInfo(out).fileName()))
            known = it.value().toObject().keys();
    }
    known.sort();
    QCOMPARE(known, wantSent);
    key(Qt::Key_Escape);
}

// A stop while files wait to be put in place together: the page counts as sent
// exactly the files that are in the folder, so the next changes-only run sends
// the rest.
void TestE2ePublishDialog::stopCountsWhatIsInPlace()
{
    const QString out = scratch.filePath(QStringLiteral("stopped-local"));
    QVERIFY(openSite(siteA));
    // Stopped with the page's own Cancel while the third generated text is made:
    // the files before it are being written, and none is reported in place yet.
    E2e::eval(*window, QStringLiteral(
            "window.realTemplating = Bridge.templating; window.madeSeen = 0;"
            "Bridge.templating = function () {"
            "  if (++madeSeen === 3) document.getElementById('btn-progress-cancel').click();"
            "  return realTemplating.apply(Bridge, arguments); };"));
    QVERIFY(startLocal(out, false));
    const bool done = waitDone(20000);
    E2e::eval(*window, QStringLiteral("Bridge.templating = window.realTemplating;"));
    QVERIFY(done);
    QVERIFY(E2e::eval(*window, QStringLiteral("window.madeSeen")).toInt() >= 3);
    QCOMPARE(outcome(), QStringLiteral("stopped"));
    const QMap<QString, QByteArray> expected = expectedNow();
    QStringList sent = E2e::eval(*window, QStringLiteral("qlrApp.lastPublish.sentFiles")).toStringList();
    QStringList inPlace;
    const QMap<QString, QByteArray> there = E2e::filesUnder(out);
    for (auto it = there.cbegin(); it != there.cend(); ++it) {
        QVERIFY2(expected.contains(it.key()), qPrintable(it.key()));
        QVERIFY2(it.value() == expected.value(it.key()), qPrintable(it.key()));
        inPlace << it.key();
    }
    sent.sort();
    inPlace.sort();
    QCOMPARE(sent, inPlace);
    QVERIFY(sent.size() < expected.size());
    const QStringList notSent = E2e::eval(*window, QStringLiteral("qlrApp.lastPublish.notSent")).toStringList();
    const QStringList cut = E2e::eval(*window, QStringLiteral("qlrApp.lastPublish.cutOffFiles")).toStringList();
    QCOMPARE(sent.size() + notSent.size() + cut.size(), expected.size());
    key(Qt::Key_Escape);
}

void TestE2ePublishDialog::serverFolderOfAnotherSiteAsksFirst_data()
{
    // What the server folder's project file holds: another site's identity, no
    // identity and another title (an older version wrote it), text that is no
    // project, or this site's own; and the site the question names.
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("asks");
    QTest::addColumn<QString>("named");
    QTest::newRow("another site") << "other" << true << "Gamma Garden";
    QTest::newRow("another site, no identity") << "untitled" << true << "Gamma Garden";
    QTest::newRow("no project") << "garbled" << true << "another site";
    QTest::newRow("this site") << "own" << false << "";
}

// A server folder published to from another computer: this one keeps no record of
// who published there, so the page reads the folder's project file to know.
void TestE2ePublishDialog::serverFolderOfAnotherSiteAsksFirst()
{
    QFETCH(QString, fixture);
    QFETCH(bool, asks);
    QFETCH(QString, named);
    // A frozen server is woken well inside this; a check that never ends fails the test.
    qputenv("QUILLARY_FTP_DEADLINE_MS", "15000");
    struct Restore { ~Restore() { qunsetenv("QUILLARY_FTP_DEADLINE_MS"); } } restore;

    TestServer server(TestServer::PyFtp);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(openSite(siteA));
    QByteArray project;
    if (fixture == QLatin1String("own")) {
        project = E2e::eval(*window, QStringLiteral("qlrApp.siteId(qlrApp.currentSite());"
                                                    " qlrApp.projectText(qlrApp.currentSite().project)")).toString().toUtf8();
    } else if (fixture == QLatin1String("garbled")) {
        project = "{ \"settings\": { \"title\": \"Cut off";
    } else {
        QJsonObject settings { { QStringLiteral("title"), QStringLiteral("Gamma Garden") } };
        if (fixture == QLatin1String("other"))
            settings.insert(QStringLiteral("siteId"), QStringLiteral("site-published-elsewhere"));
        project = QJsonDocument(QJsonObject { { QStringLiteral("settings"), settings },
                                              { QStringLiteral("pages"), QJsonArray() } }).toJson();
    }
    QVERIFY(project.contains("\"settings\""));
    {
        // The server's folder belongs to root, as the server's files do.
        TestEnv::RootScope root;
        QVERIFY(root.ok());
        QVERIFY(QDir().mkpath(server.rootFolder() + QStringLiteral("/www")));
        for (const auto &file : { qMakePair(QStringLiteral("project.quillary"), project),
                                  qMakePair(QStringLiteral("index.html"), QByteArray("<h1>Published before</h1>\n")) }) {
            QFile out(server.rootFolder() + QStringLiteral("/www/") + file.first);
            QVERIFY(out.open(QIODevice::WriteOnly) && out.write(file.second) == file.second.size());
        }
    }
    const QMap<QString, QByteArray> before = E2e::filesUnder(server.rootFolder() + QStringLiteral("/www"));
    QCOMPARE(before.size(), 2);
    // No record on this computer of anyone publishing there.
    const QString dest = QStringLiteral("ftp://%1@%2:%3/www").arg(server.user(), server.host()).arg(server.port());
    QVERIFY(E2e::eval(*window, QStringLiteral("qlrApp.destinationOwner(%1) === null").arg(E2e::quoted(dest))).toBool());

    QVERIFY(addServer(server, server.password(), QStringLiteral("www")));
    // The server, frozen, keeps the page waiting for its answer: meanwhile the window
    // goes on painting and says what it waits for. Woken, the server answers.
    QVERIFY(server.sendSignal(SIGSTOP));
    int ticks = 0;
    int ticksChecking = 0;
    QString checkingText;
    bool woken = false;
    QTimer watch;
    watch.setInterval(20);
    connect(&watch, &QTimer::timeout, this, [&]() {
        const QWebElement note = view()->page()->mainFrame()->findFirstElement(QStringLiteral("#publish-checking"));
        if (!note.isNull() && !note.hasAttribute(QStringLiteral("hidden"))) {
            checkingText = note.toPlainText();
            ++ticksChecking;
        }
        if (!woken && (ticksChecking == 40 || ++ticks > 400)) {
            if (ticksChecking)
                window->grab().save(TestEnv::outputDir(QStringLiteral("e2e")) + QStringLiteral("/honest-20-checking-server-folder-")
                                    + fixture + QStringLiteral(".png"));
            woken = server.sendSignal(SIGCONT);
        }
    });
    watch.start();
    QVERIFY(clickAt(QStringLiteral("#btn-publish-go")));
    const bool settled = E2e::waitFor(*window, QStringLiteral("document.getElementById('publish-checking').hidden"), 20000);
    watch.stop();
    if (!woken)
        server.sendSignal(SIGCONT);
    QVERIFY(settled);
    QVERIFY(woken);
    QCOMPARE(checkingText, QStringLiteral("Checking the server folder\u2026"));
    QVERIFY2(ticksChecking >= 40, qPrintable(QString::number(ticksChecking)));

    if (asks) {
        QVERIFY(E2e::waitFor(*window, QStringLiteral("!document.getElementById('confirm').hidden"), 5000));
        const QString question = E2e::text(*window, QStringLiteral("#confirm-text"));
        QVERIFY2(question.contains(QLatin1Char('"') + named + QLatin1Char('"')), qPrintable(question));
        QVERIFY2(question.contains(dest), qPrintable(question));
        QVERIFY(!question.contains(server.password()));
        QCOMPARE(E2e::text(*window, QStringLiteral("#btn-confirm-yes")), QStringLiteral("Publish here anyway"));
        // Cancel is the default: it has the focus.
        QCOMPARE(activeId(), QStringLiteral("btn-confirm-no"));
        shot(QStringLiteral("honest-21-server-other-site-question-") + fixture);
        QVERIFY(clickAt(QStringLiteral("#btn-confirm-no")));
        QTest::qWait(300);
        QVERIFY(!E2e::visible(*window, QStringLiteral("#progress")));
        QVERIFY(E2e::visible(*window, QStringLiteral("#publish-dialog")));
        QCOMPARE(E2e::filesUnder(server.rootFolder() + QStringLiteral("/www")), before);
        key(Qt::Key_Escape);
        QVERIFY(!E2e::visible(*window, QStringLiteral("#publish-dialog")));
        return;
    }
    // This site's own folder: published without a question, every file there.
    QVERIFY(waitDone(60000));
    QVERIFY(!E2e::visible(*window, QStringLiteral("#confirm")));
    shot(QStringLiteral("honest-22-server-own-site-published"));
    QCOMPARE(outcome(), QStringLiteral("published"));
    QMap<QString, QByteArray> expected = expectedNow();
    QMap<QString, QByteArray> there = E2e::filesUnder(server.rootFolder() + QStringLiteral("/www"));
    QVERIFY(there.value(QStringLiteral("index.html")).contains("Alpha Bakery"));
    const QString diff = E2e::compareFiles(expected, there);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    QVERIFY(E2e::eval(*window, QStringLiteral("qlrApp.destinationOwner(%1).title").arg(E2e::quoted(dest))).toString()
            == QStringLiteral("Alpha Bakery"));
    QVERIFY(clickAt(QStringLiteral("#btn-done-close")));
}

void TestE2ePublishDialog::serverFolderThatCannotBeCheckedAsksFirst_data()
{
    // Whether the server could be asked about its folder's project file, and
    // what the user answers when the page has to ask.
    QTest::addColumn<bool>("answers");
    QTest::addColumn<QString>("reply");
    QTest::newRow("nothing there: no question") << true << "";
    QTest::newRow("no answer in time: asked, Cancel") << false << "no";
    QTest::newRow("no answer in time: asked, publish anyway") << false << "yes";
}

// "Could not ask" is not "nothing there": a server folder whose project file
// could not be read is published to only when the user says so.
void TestE2ePublishDialog::serverFolderThatCannotBeCheckedAsksFirst()
{
    QFETCH(bool, answers);
    QFETCH(QString, reply);
    qputenv("QUILLARY_FTP_DEADLINE_MS", "2000");
    struct Restore { ~Restore() { qunsetenv("QUILLARY_FTP_DEADLINE_MS"); } } restore;

    TestServer server(TestServer::PyFtp);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QVERIFY(openSite(siteA));
    const QString folder = server.rootFolder() + QStringLiteral("/fresh");
    QVERIFY(addServer(server, server.password(), QStringLiteral("fresh")));
    if (!answers)
        QVERIFY(server.sendSignal(SIGSTOP));
    QVERIFY(clickAt(QStringLiteral("#btn-publish-go")));
    const bool settled = E2e::waitFor(*window, QStringLiteral("document.getElementById('publish-checking').hidden"), 20000);
    if (!answers)
        QVERIFY(server.sendSignal(SIGCONT));
    QVERIFY(settled);

    if (answers) {
        // The folder does not exist yet: nothing there, so nothing to ask.
        QVERIFY(waitDone(60000));
        QVERIFY(!E2e::visible(*window, QStringLiteral("#confirm")));
        QCOMPARE(outcome(), QStringLiteral("published"));
        const QString diff = E2e::compareFiles(expectedNow(), E2e::filesUnder(folder));
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        QVERIFY(clickAt(QStringLiteral("#btn-done-close")));
        return;
    }
    QVERIFY(E2e::waitFor(*window, QStringLiteral("!document.getElementById('confirm').hidden"), 5000));
    QCOMPARE(E2e::text(*window, QStringLiteral("#confirm-title")), QStringLiteral("The server folder could not be checked"));
    const QString question = E2e::text(*window, QStringLiteral("#confirm-text"));
    // The host's reason, and which folder it is about.
    QVERIFY2(question.contains(QStringLiteral("within 2 s")), qPrintable(question));
    QVERIFY2(question.contains(QStringLiteral("%1:%2/fresh").arg(server.host()).arg(server.port())), qPrintable(question));
    QVERIFY(!question.contains(server.password()));
    QCOMPARE(activeId(), QStringLiteral("btn-confirm-no"));
    shot(QStringLiteral("honest-23-server-folder-not-checked"));
    // Nothing went out while the question waits.
    QTest::qWait(500);
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(!E2e::visible(*window, QStringLiteral("#progress")));

    if (reply == QLatin1String("no")) {
        QVERIFY(clickAt(QStringLiteral("#btn-confirm-no")));
        QTest::qWait(500);
        QVERIFY(!E2e::visible(*window, QStringLiteral("#progress")));
        QVERIFY(!QFileInfo::exists(folder));
        key(Qt::Key_Escape);
        return;
    }
    QVERIFY(clickAt(QStringLiteral("#btn-confirm-yes")));
    QVERIFY(waitDone(60000));
    QCOMPARE(outcome(), QStringLiteral("published"));
    const QString diff = E2e::compareFiles(expectedNow(), E2e::filesUnder(folder));
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    QVERIFY(clickAt(QStringLiteral("#btn-done-close")));
}

QUILLARY_TEST_MAIN(TestE2ePublishDialog)
#include "tst_e2e_publishdialog.moc"
