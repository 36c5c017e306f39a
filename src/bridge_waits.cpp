#include "bridge.h"

#include <QDebug>
#include <QEventLoop>
#include <QScopedPointer>
#include <QThread>

#include "ftpcall.h"

Bridge::NestedWait::NestedWait(Bridge *bridge, bool longCall)
    : bridge(bridge)
    , longCall(longCall)
{
    ++bridge->nestedWaits;
    if (longCall)
        ++bridge->longWaits;
}

Bridge::NestedWait::~NestedWait()
{
    if (longCall)
        --bridge->longWaits;
    if (--bridge->nestedWaits == 0 && bridge->reloadHeldBack) {
        // Queued: the main window rebuilds the page once the script that
        // waited has returned (and again holds it back should another wait
        // have begun by then).
        bridge->reloadHeldBack = false;
        emit bridge->needReload();
    }
}

bool Bridge::reloadMustWait()
{
    if (nestedWaits == 0)
        return false;
    reloadHeldBack = true;
    return true;
}

bool Bridge::refuseSecondLongCall()
{
    if (longWaits == 0)
        return false;
    errorText = archiveWaits > 0
            ? tr("An archive is still being made or unpacked. Try again once it has ended.")
            : tr("Another server call is still waiting for its answer. Try again once it has ended.");
    errorKindName = Failure::kindName(Failure::Kind::Other);
    errorIdentityShown.clear();
    qDebug().noquote() << "long call refused:" << errorText;
    return true;
}

bool Bridge::runFtpCall(FtpCall &call, const std::function<bool()> &job)
{
    if (refuseSecondLongCall())
        return false;
    NestedWait wait(this, true);
    runningCall = &call;
    const bool ok = job();
    runningCall = nullptr;
    errorText = ok ? QString() : call.errorString();
    errorKindName = ok ? QString() : Failure::kindName(call.errorKind());
    errorIdentityShown = ok ? QVariantMap() : call.errorIdentity();
    return ok;
}

QString Bridge::errorKind()
{
    return errorKindName;
}

QVariantMap Bridge::errorIdentity()
{
    return errorIdentityShown;
}

bool Bridge::cancelFtpCall()
{
    if (!runningCall)
        return false;
    runningCall->cancel();
    return true;
}

bool Bridge::runArchiveWork(const std::function<bool(const std::atomic<bool> &, QString *)> &work)
{
    if (refuseSecondLongCall())
        return false;
    NestedWait wait(this, true);
    ++archiveWaits;
    std::atomic<bool> stop(false);
    bool ok = false;
    QString reason;
    QScopedPointer<QThread> worker(QThread::create([&]() { ok = work(stop, &reason); }));
    QEventLoop loop;
    connect(worker.data(), &QThread::finished, &loop, &QEventLoop::quit);
    // A close request ends the work, so that the page can save and close.
    const QMetaObject::Connection closing = connect(this, &Bridge::onClose, &loop, [&stop]() { stop = true; });
    worker->start();
    if (!worker->isFinished())
        loop.exec();
    disconnect(closing);
    // Not finished: the application is quitting and ended every event loop.
    if (!worker->isFinished())
        stop = true;
    // The work looks at the flag between pieces of a few hundred KiB: it ends soon.
    worker->wait();
    --archiveWaits;
    if (!ok && reason.isEmpty())
        reason = tr("The archive could not be made or unpacked.");
    errorText = ok ? QString() : reason;
    if (!ok)
        qDebug().noquote() << "archive work failed:" << reason;
    return ok;
}
