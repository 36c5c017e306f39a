#pragma once

// Runs a shell script as root inside tests/rootsandbox.sh: a mount namespace
// in which /etc, /usr, /var and /home are overlays of the machine's, so the
// accounts, packages and services the script changes are changed there only.

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include "testenv.h"

namespace RootSandbox {

struct Result
{
    bool ran = false;
    int exitCode = -1;
    QString output;
    QString errors;
};

// False, with the reason, when this test run cannot make a sandbox (not
// started as root, or no mount namespaces here).
inline bool available(QString *reason)
{
    TestEnv::RootScope root;
    if (!root.ok()) {
        *reason = QStringLiteral("a sandbox needs a test run started as root");
        return false;
    }
    QProcess probe;
    probe.start(QStringLiteral("unshare"), { QStringLiteral("--mount"), QStringLiteral("true") });
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        *reason = QStringLiteral("unshare --mount does not work here, so the machine could not be kept unchanged");
        return false;
    }
    return true;
}

// Runs "bash -c script" with the environment given; freshDpkg gives the
// script an empty package database. The sandbox's files go when it returns.
inline Result run(const QString &script, const QProcessEnvironment &environment, bool freshDpkg = false)
{
    Result result;
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/sandbox-XXXXXX"));
    if (!scratch.isValid())
        return result;
    QStringList args { QStringLiteral(QUILLARY_SOURCE_DIR "/tests/rootsandbox.sh"), scratch.path() };
    if (freshDpkg)
        args << QStringLiteral("--fresh-dpkg");
    args << QStringLiteral("--") << QStringLiteral("/bin/bash") << QStringLiteral("-c") << script;
    QProcess process;
    process.setProcessEnvironment(environment);
    TestEnv::RootScope root;
    process.start(QStringLiteral("/bin/bash"), args);
    result.ran = process.waitForFinished(300000) && process.exitStatus() == QProcess::NormalExit;
    if (!result.ran)
        process.kill();
    process.waitForFinished(5000);
    result.exitCode = process.exitCode();
    result.output = QString::fromUtf8(process.readAllStandardOutput());
    result.errors = QString::fromUtf8(process.readAllStandardError());
    // The overlays' upper folders belong to root.
    scratch.remove();
    return result;
}

} // namespace RootSandbox
