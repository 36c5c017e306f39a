#include "testmain.h"

#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include "e2efixture.h"
#include "encryptmanager.h"
#include "serveridentity.h"
#include "testservers.h"

// The editor driven by real mouse and key events sent to the web view: the site
// manager against the real settings store and identity files, the lists of the
// page with one click and with the keyboard, and the publish dialog in a small
// window. Screenshots go to test-output/e2e-input/.
class TestE2eInput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void cancelLeavesStoredSitesAsTheyWere_data();
    void cancelLeavesStoredSitesAsTheyWere();
    void editKeepsServerIdentity_data();
    void editKeepsServerIdentity();
    void oneClickAfterTypingSelects_data();
    void oneClickAfterTypingSelects();
    void tabReachesListsAndArrowsMove();
    void focusShowsAfterOpenDialog_data();
    void focusShowsAfterOpenDialog();
    void smallWindowDialogScrollsAsOne_data();
    void smallWindowDialogScrollsAsOne();
    void smallWindowDialogOpensAtItsTop();

private:
    bool click(const QString &selector) { return E2e::clickAt(*window, selector); }
    void key(int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) { E2e::key(*window, k, modifiers); }
    bool type(const QString &selector, const QString &text) { return E2e::typeInto(*window, selector, text); }
    QString value(const QString &selector)
    {
        return E2e::eval(*window, QStringLiteral("document.querySelector(%1).value").arg(E2e::quoted(selector))).toString();
    }
    void shot(const QString &name);
    QString focusState();
    bool openFtpTab();
    bool selectServer(const QString &label);
    void storeSites(const QStringList &locations);

    MainWindow *window = nullptr;
    QTemporaryDir scratch;
};

namespace {

// The stored list read back from the settings store: its size and each location
// with its credentials decrypted (the cipher's output differs on every write).
QStringList storedFtpList()
{
    QSettings settings;
    settings.sync();
    auto plain = [](const QString &stored) {
        return EncryptManager::decode(QString::fromUtf8(QByteArray::fromBase64(stored.toLatin1())));
    };
    QStringList list;
    const int size = settings.beginReadArray(QStringLiteral("FtpList"));
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        QUrl url = settings.value(QStringLiteral("FtpLocation")).toUrl();
        const QString user = plain(url.userName());
        const QString password = plain(url.password());
        url.setUserInfo(QString());
        list << url.toString() + QStringLiteral(" user=") + user + QStringLiteral(" password=") + password;
    }
    settings.endArray();
    return list;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

const QByteArray sshKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHG7KvS4b2mB0lB1y1Lp1mXpQ0d4E2x8pYqX6cTuvBr1";

} // namespace

void TestE2eInput::initTestCase()
{
    QVERIFY(scratch.isValid());
    window = E2e::openWindow(false);
    QVERIFY(window);
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
}

void TestE2eInput::cleanupTestCase()
{
    delete window;
}

void TestE2eInput::init()
{
    window->resize(1200, 800);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTest::qWait(50);
}

// A failed step must not leave a dialog over the next test's controls.
void TestE2eInput::cleanup()
{
    E2e::closeDialogs(*window);
}

void TestE2eInput::shot(const QString &name)
{
    E2e::shotTo(*window, QStringLiteral("e2e-input"), name);
}

bool TestE2eInput::openFtpTab()
{
    if (!E2e::visible(*window, QStringLiteral("#publish-dialog")) && !click(QStringLiteral("#btn-publish")))
        return false;
    return click(QStringLiteral("#tab-ftp")) && E2e::visible(*window, QStringLiteral("#ftp-list"));
}

// One real click on the server entry shown with this label.
bool TestE2eInput::selectServer(const QString &label)
{
    const int at = E2e::texts(*window, QStringLiteral("#ftp-list li")).indexOf(label);
    if (at < 0) {
        qWarning("no server entry %s", qPrintable(label));
        return false;
    }
    return click(QStringLiteral("#ftp-list li:nth-child(%1)").arg(at + 1))
        && E2e::text(*window, QStringLiteral("#ftp-list li.current")) == label;
}

// Sites stored before the dialog opens, the first given first in the list.
void TestE2eInput::storeSites(const QStringList &locations)
{
    {
        QSettings settings;
        settings.remove(QStringLiteral("FtpList"));
    }
    for (int i = locations.size() - 1; i >= 0; --i)
        window->bridge()->regAddFtp({ { QStringLiteral("location"), locations.at(i) } });
}

void TestE2eInput::cancelLeavesStoredSitesAsTheyWere_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("Cancel button") << false;
    QTest::newRow("Escape") << true;
}

// Whatever the dialog added or edited, Cancel and Escape put the stored list back
// as it was when the dialog opened, and forget no server identity on the way.
void TestE2eInput::cancelLeavesStoredSitesAsTheyWere()
{
    QFETCH(bool, escape);
    storeSites({ QStringLiteral("sftp://ann:secret@127.0.0.1:2222"), QStringLiteral("ftps://bob:pw@127.0.0.1:990") });
    QVERIFY(writeFile(ServerIdentity::knownHostsPath(), "[127.0.0.1]:2222 " + sshKey + "\n"));
    QVERIFY(writeFile(ServerIdentity::pinsPath(), "[127.0.0.1]:990 sha256//AAAA\n"));
    const QStringList before = storedFtpList();
    QCOMPARE(before.size(), 2);
    const QByteArray knownHosts = E2e::readFile(ServerIdentity::knownHostsPath());
    const QByteArray pins = E2e::readFile(ServerIdentity::pinsPath());

    QVERIFY(openFtpTab());
    QVERIFY(click(QStringLiteral("#btn-ftp-add")));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("!document.getElementById('ftp-host').disabled"), 3000));
    for (const auto &f : { qMakePair(QStringLiteral("#ftp-host"), QStringLiteral("new.example")),
                           qMakePair(QStringLiteral("#ftp-port"), QStringLiteral("2121")),
                           qMakePair(QStringLiteral("#ftp-user"), QStringLiteral("carol")) }) {
        QVERIFY(type(f.first, f.second));
        key(Qt::Key_Tab);
    }
    // The host stores each edit as it is made.
    QCOMPARE(storedFtpList().size(), 3);
    // An edit of a site that was there: its port and its host.
    QVERIFY(selectServer(QStringLiteral("sftp://ann@127.0.0.1:2222")));
    QVERIFY(type(QStringLiteral("#ftp-port"), QStringLiteral("2200")));
    key(Qt::Key_Tab);
    QVERIFY(type(QStringLiteral("#ftp-host"), QStringLiteral("localhost")));
    key(Qt::Key_Tab);
    QVERIFY(storedFtpList() != before);
    QVERIFY(window->bridge()->regExportData().value(QStringLiteral("ftpData")).toMap().value(QStringLiteral("location"))
                    .toStringList().contains(QStringLiteral("sftp://ann:secret@localhost:2200")));
    shot(QString::fromLatin1(escape ? "01-edited-before-escape" : "01-edited-before-cancel"));

    if (escape)
        key(Qt::Key_Escape);
    else
        QVERIFY(click(QStringLiteral("#btn-publish-cancel")));
    QVERIFY(!E2e::visible(*window, QStringLiteral("#publish-dialog")));
    QCOMPARE(storedFtpList(), before);
    QCOMPARE(E2e::readFile(ServerIdentity::knownHostsPath()), knownHosts);
    QCOMPARE(E2e::readFile(ServerIdentity::pinsPath()), pins);

    // Opened again, the dialog shows the sites as they were.
    QVERIFY(openFtpTab());
    const QStringList shown = E2e::texts(*window, QStringLiteral("#ftp-list li"));
    QCOMPARE(shown, (QStringList { "sftp://ann@127.0.0.1:2222", "ftps://bob@127.0.0.1:990" }));
    shot(QString::fromLatin1(escape ? "02-after-escape" : "02-after-cancel"));
    key(Qt::Key_Escape);
}

void TestE2eInput::editKeepsServerIdentity_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("ssh");
    QTest::newRow("SFTP host key") << "sftp://ann:secret@127.0.0.1:2222" << "sftp://ann@127.0.0.1:2222" << true;
    QTest::newRow("FTPS pin") << "ftps://bob:pw@127.0.0.1:990" << "ftps://bob@127.0.0.1:990" << false;
}

// Typing a new port and a new host passes through other servers: none of their
// identities, nor the site's own, is forgotten. Only Remove forgets.
void TestE2eInput::editKeepsServerIdentity()
{
    QFETCH(QString, location);
    QFETCH(QString, label);
    QFETCH(bool, ssh);
    storeSites({ location, QStringLiteral("ftp://dan:plain@127.0.0.1:2121") });
    const QString path = ssh ? ServerIdentity::knownHostsPath() : ServerIdentity::pinsPath();
    const QByteArray entries = ssh ? "[127.0.0.1]:2222 " + sshKey + "\n[127.0.0.1]:22 " + sshKey + "\n"
                                   : QByteArray("[127.0.0.1]:990 sha256//AAAA\n[127.0.0.1]:99 sha256//BBBB\n");
    QVERIFY(writeFile(path, entries));

    QVERIFY(openFtpTab());
    QVERIFY(selectServer(label));
    // A server with an identity offers to forget it, and says nothing of plain FTP.
    QVERIFY(E2e::visible(*window, QStringLiteral("#btn-ftp-forget")));
    QVERIFY(!E2e::visible(*window, QStringLiteral("#ftp-plain-note")));
    const QString port = value(QStringLiteral("#ftp-port"));
    // Typed key by key: "2", "22", "222", ... each a server of its own on the way.
    QVERIFY(type(QStringLiteral("#ftp-port"), port.left(2)));
    key(Qt::Key_Tab);
    QCOMPARE(E2e::readFile(path), entries);
    QVERIFY(type(QStringLiteral("#ftp-port"), port + QStringLiteral("1")));
    key(Qt::Key_Tab);
    QVERIFY(type(QStringLiteral("#ftp-host"), QStringLiteral("localhost")));
    key(Qt::Key_Tab);
    QCOMPARE(E2e::readFile(path), entries);
    QVERIFY(type(QStringLiteral("#ftp-host"), QStringLiteral("127.0.0.1")));
    key(Qt::Key_Tab);
    QVERIFY(type(QStringLiteral("#ftp-port"), port));
    key(Qt::Key_Tab);
    QCOMPARE(E2e::readFile(path), entries);
    QCOMPARE(storedFtpList().size(), 2);
    shot(QStringLiteral("03-edited-identity-kept-") + QString::fromLatin1(ssh ? "sftp" : "ftps"));

    // Plain FTP has no identity to forget, and its password travels unencrypted.
    QVERIFY(selectServer(QStringLiteral("ftp://dan@127.0.0.1:2121")));
    QVERIFY(!E2e::visible(*window, QStringLiteral("#btn-ftp-forget")));
    QVERIFY(E2e::visible(*window, QStringLiteral("#ftp-plain-note")));
    QVERIFY(E2e::text(*window, QStringLiteral("#ftp-plain-note")).contains(QStringLiteral("unencrypted")));
    shot(QStringLiteral("04-plain-ftp-note"));

    // Remove forgets the identity of the site's server, and only that one.
    QVERIFY(selectServer(label));
    QVERIFY(click(QStringLiteral("#btn-ftp-remove")));
    QVERIFY(E2e::visible(*window, QStringLiteral("#confirm")));
    QVERIFY(click(QStringLiteral("#btn-confirm-yes")));
    QCOMPARE(storedFtpList().size(), 1);
    const QByteArray left = E2e::readFile(path);
    QCOMPARE(left, ssh ? "[127.0.0.1]:22 " + sshKey + "\n" : QByteArray("[127.0.0.1]:99 sha256//BBBB\n"));
    key(Qt::Key_Escape);
    // The removal was confirmed: Escape does not bring the site back.
    QCOMPARE(storedFtpList().size(), 1);
}

void TestE2eInput::oneClickAfterTypingSelects_data()
{
    QTest::addColumn<bool>("servers");
    QTest::newRow("Pages list") << false;
    QTest::newRow("server list") << true;
}

// Leaving a field redraws the list under the mouse: the press that left the field
// and the release after it are still one click on the entry.
void TestE2eInput::oneClickAfterTypingSelects()
{
    QFETCH(bool, servers);
    if (!servers) {
        QVERIFY(E2e::eval(*window, QStringLiteral("qlrApp.currentSite().project.pages.length")).toInt() >= 2);
        QVERIFY(click(QStringLiteral("#page-list li:nth-child(1)")));
        QCOMPARE(E2e::eval(*window, QStringLiteral("qlrApp.currentSite().page")).toInt(), 0);
        QVERIFY(type(QStringLiteral("#page-title"), QStringLiteral("Typed, then left by a click")));
        QVERIFY(click(QStringLiteral("#page-list li:nth-child(2)")));
        QCOMPARE(E2e::eval(*window, QStringLiteral("qlrApp.currentSite().page")).toInt(), 1);
        QCOMPARE(E2e::eval(*window, QStringLiteral("document.querySelector('#page-list li:nth-child(2)').className"))
                         .toString(), QStringLiteral("current"));
        const QString second = E2e::eval(*window, QStringLiteral("qlrApp.currentSite().project.pages[1].title")).toString();
        QCOMPARE(value(QStringLiteral("#page-title")), second);
        // What was typed is kept with the page it was typed for.
        QCOMPARE(E2e::eval(*window, QStringLiteral("qlrApp.currentSite().project.pages[0].title")).toString(),
                 QStringLiteral("Typed, then left by a click"));
        shot(QStringLiteral("05-one-click-pages"));
        return;
    }
    storeSites({ QStringLiteral("ftp://eve:one@first.example:21"), QStringLiteral("ftp://fay:two@second.example:2121") });
    QVERIFY(openFtpTab());
    QVERIFY(selectServer(QStringLiteral("ftp://eve@first.example:21")));
    QVERIFY(type(QStringLiteral("#ftp-host"), QStringLiteral("edited.example")));
    QVERIFY(click(QStringLiteral("#ftp-list li:nth-child(2)")));
    QCOMPARE(E2e::text(*window, QStringLiteral("#ftp-list li.current")), QStringLiteral("ftp://fay@second.example:2121"));
    QCOMPARE(value(QStringLiteral("#ftp-host")), QStringLiteral("second.example"));
    QCOMPARE(value(QStringLiteral("#ftp-user")), QStringLiteral("fay"));
    // The edit reached the host before the other site was shown.
    QCOMPARE(storedFtpList().value(0), QStringLiteral("ftp://edited.example:21 user=eve password=one"));
    shot(QStringLiteral("06-one-click-servers"));
    key(Qt::Key_Escape);
}

// Where the focus is, as the test names it, and whether it shows: an outline or a
// ring drawn around the focused control.
QString TestE2eInput::focusState()
{
    return E2e::eval(*window, QStringLiteral(
            "(function () { var n = document.activeElement;"
            " if (!n || n === document.body) return 'body';"
            " var s = getComputedStyle(n);"
            " var shows = (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== 'none';"
            " var name = n.tagName === 'IFRAME' ? 'preview' : n.id ? '#' + n.id :"
            "   n.parentNode && n.parentNode.id ? '#' + n.parentNode.id + ' ' + n.getAttribute('data-index') : n.tagName;"
            " return name + (shows ? '' : ' (focus not shown)'); })()")).toString();
}

// Tab walks the page from its first control: each stop shows its focus, the preview
// is never one of them, every list is one stop whose arrows move.
void TestE2eInput::tabReachesListsAndArrowsMove()
{
    QVERIFY(E2e::eval(*window, QStringLiteral("qlrApp.currentSite().project.pages.length")).toInt() >= 3);
    QVERIFY(click(QStringLiteral("#page-list li:nth-child(1)")));
    E2e::eval(*window, QStringLiteral("document.activeElement.blur(); window.scrollTo(0, 0);"));
    QStringList stops;
    for (int i = 0; i < 30; ++i) {
        key(Qt::Key_Tab);
        stops << focusState();
    }
    const QString walked = stops.join(QStringLiteral(", "));
    QVERIFY2(!walked.contains(QStringLiteral("preview")), qPrintable(walked));
    QVERIFY2(!walked.contains(QStringLiteral("not shown")), qPrintable(walked));
    QVERIFY2(!walked.contains(QStringLiteral("body")), qPrintable(walked));
    // One stop per list, at its current entry.
    const QStringList pageStops = stops.filter(QStringLiteral("#page-list"));
    QVERIFY2(!pageStops.isEmpty(), qPrintable(walked));
    QCOMPARE(pageStops.count(QStringLiteral("#page-list 0")), pageStops.size());
    QVERIFY2(stops.filter(QStringLiteral("#recent-list")).size() >= 1, qPrintable(walked));

    // The arrows move through the pages, selecting each.
    for (int i = 0; i < 30 && focusState() != QLatin1String("#page-list 0"); ++i)
        key(Qt::Key_Tab);
    QCOMPARE(focusState(), QStringLiteral("#page-list 0"));
    key(Qt::Key_Down);
    QCOMPARE(focusState(), QStringLiteral("#page-list 1"));
    QCOMPARE(E2e::eval(*window, QStringLiteral("qlrApp.currentSite().page")).toInt(), 1);
    key(Qt::Key_End);
    const int last = E2e::eval(*window, QStringLiteral("qlrApp.currentSite().project.pages.length - 1")).toInt();
    QCOMPARE(E2e::eval(*window, QStringLiteral("qlrApp.currentSite().page")).toInt(), last);
    key(Qt::Key_Down);
    QCOMPARE(focusState(), QStringLiteral("#page-list %1").arg(last));
    key(Qt::Key_Home);
    key(Qt::Key_Up);
    QCOMPARE(E2e::eval(*window, QStringLiteral("qlrApp.currentSite().page")).toInt(), 0);
    QCOMPARE(focusState(), QStringLiteral("#page-list 0"));
    shot(QStringLiteral("07-pages-list-keyboard"));

    // Entered by a click, the preview takes Tab to its own links.
    const QVariantList inside = E2e::eval(*window, QStringLiteral(
            "(function(){ var f = document.getElementById('preview'), r = f.getBoundingClientRect();"
            " return [r.left + r.width / 2, r.bottom - 10]; })()")).toList();
    QCOMPARE(inside.size(), 2);
    const qreal zoom = E2e::webView(*window)->zoomFactor();
    QTest::mouseClick(E2e::webView(*window), Qt::LeftButton, Qt::NoModifier,
                      QPoint(qRound(inside.at(0).toDouble() * zoom), qRound(inside.at(1).toDouble() * zoom)));
    QTest::qWait(50);
    key(Qt::Key_Tab);
    QCOMPARE(focusState().left(7), QStringLiteral("preview"));
    QCOMPARE(E2e::eval(*window, QStringLiteral("document.getElementById('preview').contentDocument.activeElement.tagName"))
                     .toString(), QStringLiteral("A"));

    // In the site manager the arrows select the servers.
    storeSites({ QStringLiteral("ftp://gil:one@one.example:21"), QStringLiteral("sftp://hal:two@two.example:22") });
    QVERIFY(openFtpTab());
    QVERIFY(selectServer(QStringLiteral("ftp://gil@one.example:21")));
    QVERIFY(click(QStringLiteral("#ftp-host")));
    for (int i = 0; i < 30 && !focusState().startsWith(QLatin1String("#ftp-list")); ++i)
        key(Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(focusState(), QStringLiteral("#ftp-list 0"));
    key(Qt::Key_Down);
    QCOMPARE(focusState(), QStringLiteral("#ftp-list 1"));
    QCOMPARE(E2e::text(*window, QStringLiteral("#ftp-list li.current")), QStringLiteral("sftp://hal@two.example:22"));
    QCOMPARE(value(QStringLiteral("#ftp-host")), QStringLiteral("two.example"));
    shot(QStringLiteral("08-server-list-keyboard"));
    key(Qt::Key_Escape);
}

void TestE2eInput::focusShowsAfterOpenDialog_data()
{
    QTest::addColumn<bool>("fromList");
    QTest::newRow("Open button, cancelled") << false;
    QTest::newRow("Ctrl+O on a recent site, another site chosen") << true;
}

// The Open dialog is a window of its own: once it is closed and the editor's window
// is active again, the focus is where it was, and shows, also when a site was opened
// and the lists were drawn anew.
void TestE2eInput::focusShowsAfterOpenDialog()
{
    QFETCH(bool, fromList);
    const QString other = scratch.filePath(QStringLiteral("other-site"));
    QVERIFY(QDir(other).exists() || E2e::copyStarter(other));
    const QString project = other + QStringLiteral("/project.quillary");
    QString where;
    if (fromList) {
        for (int i = 0; i < 30 && !focusState().startsWith(QLatin1String("#recent-list")); ++i)
            key(Qt::Key_Tab);
        where = focusState();
        QVERIFY2(where.startsWith(QLatin1String("#recent-list")), qPrintable(where));
    }
    // Closes the dialog once it shows; a dialog that will not take the file is
    // cancelled, so the test never hangs in it.
    bool closed = false;
    QString chosen;
    int tries = 0;
    QTimer closer;
    closer.setInterval(100);
    connect(&closer, &QTimer::timeout, this, [&]() {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog) {
            if (++tries > 50)
                closer.stop();
            return;
        }
        closer.stop();
        if (fromList) {
            // Typed into its name field, as a user would.
            dialog->setDirectory(other);
            if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                name->setText(project);
            chosen = dialog->selectedFiles().value(0);
            QMetaObject::invokeMethod(dialog, "accept");
        }
        if (dialog->isVisible())
            dialog->reject();
        closed = true;
    });
    closer.start();
    // The dialog runs inside the key press or the click, until the timer closes it.
    if (fromList)
        key(Qt::Key_O, Qt::ControlModifier);
    else
        QVERIFY(click(QStringLiteral("#btn-open")));
    QTRY_VERIFY_WITH_TIMEOUT(closed, 5000);
    if (fromList)
        QCOMPARE(chosen, project);
    // As the desktop does when a dialog goes: the window it came from is active again.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    if (fromList) {
        QVERIFY(E2e::waitFor(*window, QStringLiteral("qlrApp.currentSite().file === %1")
                                              .arg(E2e::quoted(QUrl::fromLocalFile(project).toString())), 5000));
        QTest::qWait(100);
        const QString now = focusState();
        QVERIFY2(now.startsWith(QLatin1String("#recent-list")) && !now.contains(QLatin1String("not shown")), qPrintable(now));
    } else {
        QCOMPARE(focusState(), QStringLiteral("#btn-open"));
    }
    shot(QString::fromLatin1(fromList ? "10-focus-after-open-dialog-site-opened" : "09-focus-after-open-dialog-cancelled"));
    key(Qt::Key_Tab);
    QVERIFY2(!focusState().contains(QLatin1String("not shown")) && focusState() != QLatin1String("body"),
             qPrintable(focusState()));
}

void TestE2eInput::smallWindowDialogScrollsAsOne_data()
{
    QTest::addColumn<QString>("tab");
    QTest::addColumn<int>("sites");
    QTest::newRow("FTP tab, two servers") << "#tab-ftp" << 2;
    QTest::newRow("FTP tab, a full list of servers") << "#tab-ftp" << 11;
    QTest::newRow("local folder tab") << "#tab-local" << 2;
    QTest::newRow("GitHub tab") << "#tab-github" << 2;
}

// At 800 x 600, the window's size at first start, the publish dialog is at most one
// scroll area: no box inside it scrolls, its heading shows whole, and every control
// of the tab can be brought into view by scrolling the dialog alone.
void TestE2eInput::smallWindowDialogScrollsAsOne()
{
    QFETCH(QString, tab);
    QFETCH(int, sites);
    QStringList locations;
    for (int i = 0; i < sites; ++i)
        locations << QStringLiteral("sftp://user%1:pw@server-%1.example.org:22").arg(i);
    storeSites(locations);
    window->resize(800, 600);
    QTest::qWait(200);
    QCOMPARE(window->size(), QSize(800, 600));
    QVERIFY(click(QStringLiteral("#btn-publish")));
    QVERIFY(click(tab));
    if (tab == QLatin1String("#tab-ftp"))
        QVERIFY(selectServer(QStringLiteral("sftp://user0@server-0.example.org:22")));
    const QString name = QStringLiteral("11-small-window-") + QString(tab).remove(QLatin1Char('#'))
        + QStringLiteral("-") + QString::number(sites);
    shot(name);

    const QVariantMap r = E2e::eval(*window, QStringLiteral(
            "(function () {"
            " var d = document.querySelector('#publish-dialog .dialog');"
            " var scrolling = [];"
            " Array.prototype.forEach.call(d.querySelectorAll('*'), function (n) {"
            "   var s = getComputedStyle(n);"
            "   if (!n.getClientRects().length) return;"
            "   if (/auto|scroll/.test(s.overflowY + s.overflowX) || n.scrollHeight > n.clientHeight + 1 &&"
            "       s.overflowY !== 'visible' && n.tagName !== 'SELECT' && n.tagName !== 'INPUT')"
            "     scrolling.push((n.id || n.tagName + '.' + n.className) + ' ' + n.clientHeight + '/' + n.scrollHeight);"
            " });"
            " var box = d.getBoundingClientRect(), h = document.getElementById('publish-heading').getBoundingClientRect();"
            " return { scrolling: scrolling.join(', '),"
            "   inside: box.top >= 0 && box.left >= 0 && box.bottom <= window.innerHeight && box.right <= window.innerWidth,"
            "   heading: d.scrollTop === 0 && h.top >= box.top && h.bottom <= box.bottom && h.height > 10,"
            "   page: document.documentElement.scrollHeight <= window.innerHeight };"
            "})()")).toMap();
    QVERIFY2(r.value(QStringLiteral("scrolling")).toString().isEmpty(), qPrintable(r.value(QStringLiteral("scrolling")).toString()));
    QVERIFY(r.value(QStringLiteral("inside")).toBool());
    QVERIFY(r.value(QStringLiteral("heading")).toBool());
    QVERIFY(r.value(QStringLiteral("page")).toBool());

    // Each control of the tab, brought into view by scrolling the dialog, shows whole
    // inside it, wide enough to use.
    // Marks of an earlier row go first: a stale one would name a control of another tab.
    const QStringList controls = E2e::eval(*window, QStringLiteral(
            "Array.prototype.forEach.call(document.querySelectorAll('[data-probe]'),"
            " function (n) { n.removeAttribute('data-probe'); }),"
            "Array.prototype.map.call(document.querySelectorAll("
            " '#publish-dialog .dialog > h2, #publish-dialog .tab, #publish-dialog .pane:not([hidden]) input,"
            " #publish-dialog .pane:not([hidden]) select, #publish-dialog .pane:not([hidden]) button:not([hidden]),"
            " #opt-changes, #btn-publish-cancel, #btn-publish-go'),"
            " function (n, i) { n.setAttribute('data-probe', String(i)); return '[data-probe=\"' + i + '\"]'; })"))
            .toStringList();
    QVERIFY(controls.size() >= 6);
    for (const QString &c : controls) {
        const QVariantMap m = E2e::eval(*window, QStringLiteral(
                "(function () {"
                " var d = document.querySelector('#publish-dialog .dialog'), n = document.querySelector(%1);"
                " var b = n.getBoundingClientRect(), box = d.getBoundingClientRect();"
                " d.scrollTop += b.top < box.top ? b.top - box.top - 8 : b.bottom > box.bottom ? b.bottom - box.bottom + 8 : 0;"
                " b = n.getBoundingClientRect(); box = d.getBoundingClientRect();"
                " var p = n.parentNode.getBoundingClientRect();"
                " return { name: n.id || n.textContent.trim() || n.tagName, whole: b.top >= box.top && b.bottom <= box.bottom"
                "   && b.left >= box.left && b.right <= box.right && b.right <= p.right + 0.5, width: b.width,"
                "   typing: /^(text|password)$/.test(n.type) || n.tagName === 'SELECT',"
                "   page: window.scrollY === 0 && document.body.scrollTop === 0 };"
                "})()").arg(E2e::quoted(c))).toMap();
        const QString what = m.value(QStringLiteral("name")).toString();
        QVERIFY2(m.value(QStringLiteral("whole")).toBool(), qPrintable(what));
        // Room for a port number and more.
        if (m.value(QStringLiteral("typing")).toBool())
            QVERIFY2(m.value(QStringLiteral("width")).toDouble() >= 60, qPrintable(what));
        QVERIFY2(m.value(QStringLiteral("page")).toBool(), qPrintable(what));
    }
    if (tab == QLatin1String("#tab-ftp")) {
        // Reached by scrolling, "Test connection" takes a real click.
        E2e::eval(*window, QStringLiteral(
                "(function () { var d = document.querySelector('#publish-dialog .dialog');"
                " var b = document.getElementById('btn-ftp-test').getBoundingClientRect(), box = d.getBoundingClientRect();"
                " if (b.bottom > box.bottom) d.scrollTop += b.bottom - box.bottom + 8; })()"));
        shot(name + QStringLiteral("-scrolled"));
        E2e::eval(*window, QStringLiteral("window.testAsked = false; window.realTest = Bridge.testFtpLocation;"
                                          " Bridge.testFtpLocation = function (u, cb) { testAsked = true; cb(false); };"));
        QVERIFY(click(QStringLiteral("#btn-ftp-test")));
        const bool asked = E2e::waitFor(*window, QStringLiteral("window.testAsked"), 3000);
        E2e::eval(*window, QStringLiteral("Bridge.testFtpLocation = window.realTest;"));
        QVERIFY(asked);
    }
    key(Qt::Key_Escape);
}

// A site last published to a server opens the dialog on that tab, whose default
// button lies below the fold of the smallest window: the dialog still opens at its
// top, the heading shown, with the focus on a control in view.
void TestE2eInput::smallWindowDialogOpensAtItsTop()
{
    TestServer server(TestServer::PyFtp);
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    storeSites({});
    QVERIFY(openFtpTab());
    QVERIFY(click(QStringLiteral("#btn-ftp-add")));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("!document.getElementById('ftp-host').disabled"), 3000));
    for (const auto &f : { qMakePair(QStringLiteral("#ftp-host"), server.host()),
                           qMakePair(QStringLiteral("#ftp-port"), QString::number(server.port())),
                           qMakePair(QStringLiteral("#ftp-user"), server.user()),
                           qMakePair(QStringLiteral("#ftp-pass"), server.password()),
                           qMakePair(QStringLiteral("#ftp-folder"), QStringLiteral("www")) }) {
        QVERIFY(type(f.first, f.second));
        key(Qt::Key_Tab);
    }
    QVERIFY(click(QStringLiteral("#btn-publish-go")));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("!document.getElementById('progress').hidden"
                                                 " && !document.getElementById('progress-done').hidden"), 60000));
    QCOMPARE(E2e::eval(*window, QStringLiteral("document.getElementById('progress-done').getAttribute('data-outcome')"))
                     .toString(), QStringLiteral("published"));
    key(Qt::Key_Escape);
    // Publishing kept the server the dialog added.
    QCOMPARE(storedFtpList().size(), 1);

    window->resize(640, 420);
    QTest::qWait(200);
    QVERIFY(click(QStringLiteral("#btn-publish")));
    QVERIFY(E2e::visible(*window, QStringLiteral("#pane-ftp")));
    shot(QStringLiteral("12-smallest-window-dialog-opens-at-top"));
    const QVariantMap r = E2e::eval(*window, QStringLiteral(
            "(function () { var d = document.querySelector('#publish-dialog .dialog'), box = d.getBoundingClientRect();"
            " var h = document.getElementById('publish-heading').getBoundingClientRect();"
            " var f = document.activeElement.getBoundingClientRect();"
            " return { scrolls: d.scrollHeight > d.clientHeight, top: d.scrollTop, heading: h.top >= box.top,"
            "          focus: d.contains(document.activeElement) && f.top >= box.top && f.bottom <= box.bottom }; })()"))
            .toMap();
    QVERIFY(r.value(QStringLiteral("scrolls")).toBool());
    QCOMPARE(r.value(QStringLiteral("top")).toInt(), 0);
    QVERIFY(r.value(QStringLiteral("heading")).toBool());
    QVERIFY2(r.value(QStringLiteral("focus")).toBool(), qPrintable(focusState()));
    QVERIFY2(!focusState().contains(QLatin1String("not shown")), qPrintable(focusState()));
    key(Qt::Key_Escape);
}

QUILLARY_TEST_MAIN(TestE2eInput)
#include "tst_e2e_input.moc"
