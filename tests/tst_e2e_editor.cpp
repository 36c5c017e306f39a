/*
 * Drives the editor window the way a user does and checks the results both on the page and on
 * disk. initTestCase opens one window and creates site A, which several tests open again. init and
 * cleanup reset the window size and close any dialog between tests. Each test acts through clicks,
 * typing or keys, then waits on a script condition in the page, then reads page state through eval
 * or text and file state through readFile. goneRecentSiteCanBeRemoved relies on sites opened
 * earlier appearing in the recent list.
 */
#include "testmain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "e2ewindowtest.h"

// The editor window as a user drives it, with real mouse and key events sent to
// the web view at the places the page shows its controls: Ctrl+S saves or says
// why not, the title bar stays tidy in the smallest window, links in the preview
// stay inside it, and a recent site whose folder is gone can be removed.
class TestE2eEditor : public E2eWindowTest
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { delete window; }
    // smallWindowKeepsHeaderTidy shrinks the window, so every test starts again from the stored
    // size.
    void init() { QVERIFY(E2e::restoreSize(*window)); }
    // A failed step must not leave a dialog over the next test's controls.
    void cleanup() { E2e::closeDialogs(*window); }
    void ctrlSSaves();
    void smallWindowKeepsHeaderTidy();
    void previewLinksStayInside();
    void goneRecentSiteCanBeRemoved();

private:
    // Path of site A's project file: it is parsed as JSON, and its folder comes from
    // QFileInfo::path. An empty value means makeSite failed.
    QString siteA;
};

void TestE2eEditor::initTestCase()
{
    QVERIFY(openWindow());
    siteA = makeSite(scratch.filePath(QStringLiteral("site-a")), QStringLiteral("Alpha Bakery"));
    QVERIFY(!siteA.isEmpty());
}

void TestE2eEditor::ctrlSSaves()
{
    QVERIFY(openSite(siteA));
    QVERIFY(typeInto(QStringLiteral("#page-title"), QStringLiteral("Typed and saved")));
    // Ctrl+S in the field: the page saves what stands in it, and says so.
    key(Qt::Key_S, Qt::ControlModifier);
    QVERIFY(E2e::waitFor(*window, QStringLiteral("document.getElementById('status').textContent === 'Saved'"), 3000));
    shot(QStringLiteral("honest-12-saved"));
    // The title is read back from the saved file rather than from the page, so this proves the
    // write reached disk.
    const QJsonObject project = QJsonDocument::fromJson(E2e::readFile(siteA)).object();
    QCOMPARE(project.value(QStringLiteral("pages")).toArray().first().toObject().value(QStringLiteral("title")).toString(),
             QStringLiteral("Typed and saved"));
    // Saving must leave keyboard focus in the field the user was typing in.
    QCOMPARE(activeId(), QStringLiteral("page-title"));

    // A project file that cannot be written: the error, not "Saved".
    const QString folder = QFileInfo(siteA).path();
    // The file loses its write bit and the folder does too, so neither overwriting the file nor
    // creating a replacement beside it can succeed.
    QVERIFY(QFile::setPermissions(siteA, QFileDevice::ReadOwner));
    QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    key(Qt::Key_S, Qt::ControlModifier);
    const bool told = E2e::waitFor(*window, QStringLiteral("!document.getElementById('message').hidden"), 3000);
    shot(QStringLiteral("honest-13-not-saved"));
    // Permissions are restored before QVERIFY(told), because a failed QVERIFY returns at once and
    // would leave the folder unwritable for later tests.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::setPermissions(siteA, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QVERIFY(told);
    QVERIFY(E2e::text(*window, QStringLiteral("#status")).startsWith(QStringLiteral("Not saved")));
    // The error message takes focus on its OK button; Return closes it and focus goes back to the
    // title field.
    QCOMPARE(activeId(), QStringLiteral("btn-message-ok"));
    key(Qt::Key_Return);
    QVERIFY(!E2e::visible(*window, QStringLiteral("#message")));
    QCOMPARE(activeId(), QStringLiteral("page-title"));
}

void TestE2eEditor::smallWindowKeepsHeaderTidy()
{
    window->resize(480, 360);
    QTest::qWait(200);
    QVERIFY(window->width() >= 640 && window->height() >= 420);
    shot(QStringLiteral("honest-14-smallest-window"));
    // Every title-bar button is inside the window and none overlaps the site's name.
    const QVariantMap r = E2e::eval(*window, QStringLiteral(
            "(function(){ function box(s){ var r = document.querySelector(s).getBoundingClientRect();"
            " return {l: r.left, r: r.right, t: r.top, b: r.bottom}; }"
            " var t = box('#site-title'), a = box('#topbar .actions'), w = document.documentElement.clientWidth;"
            " var title = document.getElementById('page-title').getBoundingClientRect();"
            " return { overlap: !(t.r <= a.l || t.b <= a.t || a.b <= t.t), inside: a.r <= w + 0.5,"
            "          titleWidth: title.width, wide: document.documentElement.scrollWidth > w }; })()")).toMap();
    QVERIFY(!r.value(QStringLiteral("wide")).toBool());
    QVERIFY(!r.value(QStringLiteral("overlap")).toBool());
    // inside allows half a pixel past the viewport width for fractional layout.
    QVERIFY(r.value(QStringLiteral("inside")).toBool());
    // On failure, the message prints the measured width.
    QVERIFY2(r.value(QStringLiteral("titleWidth")).toDouble() >= 150, qPrintable(r.value(QStringLiteral("titleWidth")).toString()));
    // The publish dialog keeps its size from tab to tab.
    QVERIFY(clickAt(QStringLiteral("#btn-publish")));
    // The first tab's height is the reference for the other two.
    QList<int> heights;
    for (const char *tab : { "#tab-local", "#tab-ftp", "#tab-github" }) {
        QVERIFY(clickAt(QString::fromLatin1(tab)));
        heights << E2e::eval(*window, QStringLiteral("document.querySelector('#publish-dialog .dialog').offsetHeight")).toInt();
    }
    shot(QStringLiteral("honest-15-small-dialog"));
    QCOMPARE(heights.at(1), heights.at(0));
    QCOMPARE(heights.at(2), heights.at(0));
    // Escape closes the publish dialog so it does not cover the next test.
    key(Qt::Key_Escape);
}

void TestE2eEditor::previewLinksStayInside()
{
    QVERIFY(openSite(siteA));
    // Page 0 is shown so the preview's menu holds the link to about.html.
    E2e::eval(*window, QStringLiteral("qlrApp.selectPage(0)"));
    // The menu link to the About page, clicked inside the preview.
    const QVariantList at = E2e::eval(*window, QStringLiteral(
            "(function(){ var f = document.getElementById('preview'), fr = f.getBoundingClientRect();"
            " var a = Array.prototype.filter.call(f.contentDocument.querySelectorAll('nav a'),"
            "   function (n) { return n.getAttribute('href') === 'about.html'; })[0];"
            " if (!a) return []; var r = a.getBoundingClientRect();"
            " return [fr.left + r.left + r.width / 2, fr.top + r.top + r.height / 2]; })()")).toList();
    // An empty list means no menu link with that href was found.
    QCOMPARE(at.size(), 2);
    // The script returns CSS pixels, while the click needs widget pixels. At zoom 1.25, a point at
    // x 100 is clicked at x 125.
    const qreal zoom = view()->zoomFactor();
    QTest::mouseClick(view(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(qRound(at.at(0).toDouble() * zoom), qRound(at.at(1).toDouble() * zoom)));
    // Page index 1 is the About page; the click must switch the editor to it, not only the frame.
    QVERIFY(E2e::waitFor(*window, QStringLiteral("qlrApp.currentSite().page === 1"), 5000));
    QVERIFY(E2e::waitFor(*window, QStringLiteral(
            "document.getElementById('preview').contentDocument.body.textContent.indexOf('About us') >= 0"), 5000));
    QCOMPARE(E2e::text(*window, QStringLiteral("#page-file")), QStringLiteral("about.html"));
    // The preview's own error text would mean the link was followed outside the editor's page
    // loading.
    QVERIFY(!E2e::eval(*window, QStringLiteral("document.getElementById('preview').contentDocument.body.textContent"))
                     .toString().contains(QStringLiteral("Error opening")));
    shot(QStringLiteral("honest-16-preview-link"));
}

void TestE2eEditor::goneRecentSiteCanBeRemoved()
{
    // The gone site is opened first and site A after it, so the gone site sits in the recent list
    // without being the current site when its folder is deleted.
    const QString gone = makeSite(scratch.filePath(QStringLiteral("site-gone")), QStringLiteral("Gone Gallery"));
    QVERIFY(openSite(gone));
    QVERIFY(openSite(siteA));
    QVERIFY(QDir(QFileInfo(gone).path()).removeRecursively());
    // Matches the list item whose title ends with the gone site's project path.
    const QString item = QStringLiteral("#recent-list li[title$='site-gone/project.quillary']");
    QVERIFY(E2e::waitFor(*window, QStringLiteral("!!document.querySelector(%1)").arg(E2e::quoted(item)), 3000));
    QVERIFY(clickAt(item));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("!document.getElementById('confirm').hidden"), 3000));
    QVERIFY(E2e::text(*window, QStringLiteral("#confirm-text")).contains(QStringLiteral("no longer holds this site")));
    shot(QStringLiteral("honest-19-gone-recent-site"));
    QVERIFY(clickAt(QStringLiteral("#btn-confirm-yes")));
    QVERIFY(E2e::waitFor(*window, QStringLiteral("!document.querySelector(%1)").arg(E2e::quoted(item)), 3000));
    // Removing the entry leaves the open site unchanged.
    QCOMPARE(E2e::text(*window, QStringLiteral("#site-title")), QStringLiteral("Alpha Bakery"));
    // The removal is also written to the recents file on disk.
    QVERIFY(!E2e::readFile(E2e::dataFolder() + QStringLiteral("/recents.list")).contains("site-gone"));
}

QUILLARY_TEST_MAIN(TestE2eEditor)
#include "tst_e2e_editor.moc"
