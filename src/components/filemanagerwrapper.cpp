#include "filemanagerwrapper.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QSet>

#include "CURLFtp.h"
#include "filemanager.h"
#include "filemanagerwrapper_p.h"
#include "wrapperlisthandler.h"

namespace {

// Every wrapper that exists, for endAllRuns().
QMutex liveRunsMutex;
QSet<FileManagerWrapper *> liveRuns;
bool endsWithApplication = false;

WrapperTask makeTask(WrapperTask::Type type, const QString &dest = QString())
{
    WrapperTask task;
    task.type = type;
    task.dest = dest;
    return task;
}

} // namespace

FileManagerWrapper::FileManagerWrapper(const QString &path, QObject *parent)
    : QObject(parent)
    , queue(new RunQueue)
{
    {
        QMutexLocker locker(&liveRunsMutex);
        liveRuns.insert(this);
        // Called once per application object, from its destructor.
        if (!endsWithApplication) {
            endsWithApplication = true;
            qAddPostRoutine(&FileManagerWrapper::endAllRuns);
        }
    }
    qRegisterMetaType<Failure>("Failure");
    // The worker emits this wrapper's reporting signals from its thread; the
    // wrapper outlives it (see deleteWhenWorkerEnds).
    handler.reset(new WrapperListHandler(queue.data(), this, path));
    WrapperListHandler *worker = handler.data();
    connect(worker, &WrapperListHandler::close, this, &FileManagerWrapper::onClose);
    // From the worker, as the run ends: its thread stops once the handler has
    // let go of the destination.
    connect(worker, &WrapperListHandler::close, &thread, &QThread::quit, Qt::DirectConnection);
    connect(this, &FileManagerWrapper::listUpdated, worker, &WrapperListHandler::onListUpdate);
    // Emitted last on the worker thread itself, before a wait for it returns.
    connect(&thread, &QThread::finished, &CURLFtp::releaseThreadState);
    worker->moveToThread(&thread);
    thread.start(QThread::InheritPriority);
}

FileManagerWrapper::~FileManagerWrapper()
{
    stopWorker();
    handler.reset();
    QMutexLocker locker(&liveRunsMutex);
    liveRuns.remove(this);
}

void FileManagerWrapper::endAllRuns()
{
    QList<FileManagerWrapper *> runs;
    {
        QMutexLocker locker(&liveRunsMutex);
        runs = liveRuns.values();
        endsWithApplication = false;
    }
    // A program may end right at a run's last signal, before the wrapper's
    // deferred deletion comes round: its worker is ended and waited for here,
    // while the application still exists, and nothing is left running.
    for (FileManagerWrapper *run : runs)
        delete run;
}

QString FileManagerWrapper::scratchFolderName(const QDateTime &at)
{
    QString time = at.time().toString(QStringLiteral("HH:mm:ss"));
    time.replace(QLatin1Char(':'), QLatin1Char('-'));
    return QStringLiteral("tmpfm") + at.date().toString(Qt::ISODate) + QLatin1Char('_') + time;
}

FileManagerWrapper::RunState FileManagerWrapper::state() const
{
    QMutexLocker locker(&queue->mutex);
    return queue->state;
}

void FileManagerWrapper::uploadFile(QString destPath, QString srcPath)
{
    WrapperTask task = makeTask(WrapperTask::Type::UploadFile, destPath);
    task.src = srcPath;
    enqueueTask(task);
}

void FileManagerWrapper::uploadData(QString destPath, QByteArray data)
{
    WrapperTask task = makeTask(WrapperTask::Type::UploadData, destPath);
    task.data = data;
    enqueueTask(task);
}

void FileManagerWrapper::getFile(QString filename)
{
    enqueueTask(makeTask(WrapperTask::Type::GetFile, filename));
}

void FileManagerWrapper::destUrl(QString filename)
{
    enqueueTask(makeTask(WrapperTask::Type::DestUrl, filename));
}

void FileManagerWrapper::mkpath(QString path, QString forFile)
{
    WrapperTask task = makeTask(WrapperTask::Type::MakePath, path);
    task.file = forFile;
    enqueueTask(task);
}

void FileManagerWrapper::initWithPath(QString path)
{
    WrapperTask task;
    task.path = path;
    enqueueTask(task);
}

void FileManagerWrapper::close()
{
    enqueueTask(makeTask(WrapperTask::Type::Close));
}

void FileManagerWrapper::onClose(QString dest)
{
    if (closed)
        return;
    closed = true;
    emit finished(dest);
    deleteWhenWorkerEnds();
}

void FileManagerWrapper::discard()
{
    requestExit();
    // An idle worker has no pass to notice the exit in; this one ends the run.
    emit listUpdated();
    deleteWhenWorkerEnds();
}

void FileManagerWrapper::deleteWhenWorkerEnds()
{
    // The worker releases the destination (and its server connection) after
    // the close, then stops its thread; only then is waiting for it free.
    // Deferred: this may run from an event delivered to this very object.
    connect(&thread, &QThread::finished, this, &QObject::deleteLater, Qt::QueuedConnection);
    if (thread.isFinished())
        deleteLater();
}

void FileManagerWrapper::pause()
{
    QMutexLocker locker(&queue->mutex);
    if (queue->state != RunState::Exit)
        queue->state = RunState::Paused;
}

void FileManagerWrapper::resume()
{
    QMutexLocker locker(&queue->mutex);
    if (queue->state == RunState::Exit)
        return;
    queue->state = RunState::Running;
    queue->wake.wakeAll();
}

void FileManagerWrapper::exit()
{
    requestExit();
    // An idle worker has no pass to notice the exit in; this one ends the run.
    emit listUpdated();
}

void FileManagerWrapper::requestExit()
{
    QMutexLocker locker(&queue->mutex);
    queue->state = RunState::Exit;
    // The worker swaps its destination only with the lock held, so this one
    // stays alive for the call.
    if (queue->destination)
        queue->destination->abort();
    queue->wake.wakeAll();
}

void FileManagerWrapper::enqueueTask(const WrapperTask &task)
{
    {
        QMutexLocker locker(&queue->mutex);
        if (queue->state == RunState::Exit)
            return;
        queue->tasks.append(task);
        // A worker holding written files back waits a moment for the next task.
        queue->wake.wakeAll();
    }
    emit listUpdated();
}

void FileManagerWrapper::stopWorker()
{
    // A paused or busy worker must not keep the thread from ending.
    requestExit();
    thread.quit();
    thread.wait();
}
