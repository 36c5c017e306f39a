#pragma once

// The base of the end-to-end test classes that drive one real window with real
// input: the window, a scratch folder for sites and destinations, and the input
// helpers bound to the window, so that a test reads as the steps a user takes.

#include <QMap>
#include <QTemporaryDir>

#include "e2einput.h"

class E2eWindowTest : public QObject
{
protected:
    // For initTestCase: the scratch folder and the real window, active.
    bool openWindow()
    {
        if (!scratch.isValid())
            return false;
        window = E2e::openActiveWindow();
        return window != nullptr;
    }

    QWebView *view() const { return E2e::webView(*window); }
    bool clickAt(const QString &selector) { return E2e::clickAt(*window, selector); }
    void key(int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) { E2e::key(*window, k, modifiers); }
    bool typeInto(const QString &selector, const QString &text) { return E2e::typeInto(*window, selector, text); }
    QString activeId() { return E2e::activeId(*window); }
    QString outcome() { return E2e::outcome(*window); }
    void shot(const QString &name) { E2e::shot(*window, name); }
    QString makeSite(const QString &folder, const QString &title) { return E2e::makeSite(folder, title); }
    bool openSite(const QString &file) { return E2e::openSite(*window, file); }
    bool waitDone(int timeoutMs = 20000) { return E2e::waitDone(*window, timeoutMs); }
    // Opens the publish dialog and adds the server there.
    bool addServer(const TestServer &server, const QString &password, const QString &folder)
    {
        return clickAt(QStringLiteral("#btn-publish")) && E2e::addServer(*window, server, password, folder);
    }
    QMap<QString, QByteArray> expectedNow() { return E2e::expectedUpload(*window); }
    // The stored server list as the host exports it.
    QStringList ftpLocations()
    {
        return window->bridge()->regExportData().value(QStringLiteral("ftpData")).toMap()
                .value(QStringLiteral("location")).toStringList();
    }

    MainWindow *window = nullptr;
    QTemporaryDir scratch;
};
