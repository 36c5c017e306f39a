#include "wrapperlisthandler.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

#include "filemanagerwrapper.h"
#include "filemanagerwrapper_p.h"
#include "filemanager.h"
#include "miscutils.h"

using RunState = FileManagerWrapper::RunState;
using Type = WrapperTask::Type;

WrapperListHandler::WrapperListHandler(RunQueue *queue, FileManagerWrapper *run, const QString &defaultPath)
    : QObject(nullptr)
    , queue(queue)
    , run(run)
    , defaultPath(defaultPath)
{
}

WrapperListHandler::~WrapperListHandler() = default;

void WrapperListHandler::onListUpdate()
{
    if (busy || closed)
        return;
    handleList();
}

namespace {

// Written files are held back, made durable together and reported once in
// place: when the list runs dry for this long, before the worker waits while
// paused, before a task that must see them, and at the latest after maxBatchAge,
// so that the progress the page shows keeps moving.
constexpr int idleWait = 50;
constexpr qint64 maxBatchAge = 1000;

bool seesWrites(Type type)
{
    return type == Type::Init || type == Type::GetFile || type == Type::DestUrl || type == Type::Close;
}

} // namespace

bool WrapperListHandler::ending() const
{
    // Once the destination is lost every remaining task would fail the same
    // way: the one error stands for them all, and whatever the page answers
    // ends the run, as a cancel does, with none of them started.
    return queue->state == RunState::Exit || (destinationLost && queue->state == RunState::Running);
}

void WrapperListHandler::handleList()
{
    busy = true;
    bool idle = false;   // the list stayed empty for a moment with files held back
    QList<WrapperTask> &tasks = queue->tasks;
    while (!closed) {
        queue->mutex.lock();
        if (!pending.isEmpty() && !ending()
            && (idle || (queue->state == RunState::Paused && !tasks.isEmpty())
                || (!tasks.isEmpty() && seesWrites(tasks.first().type)) || batchAge.hasExpired(maxBatchAge))) {
            queue->mutex.unlock();
            commitPending();
            idle = false;
            continue;
        }
        while (queue->state == RunState::Paused && !tasks.isEmpty())
            queue->wake.wait(&queue->mutex);
        if (ending()) {
            tasks.clear();
            queue->mutex.unlock();
            // A cancel puts nothing more in place: what was not reported stays as it was.
            discardPending();
            endRun(QString());
            break;
        }
        if (tasks.isEmpty()) {
            if (pending.isEmpty()) {
                queue->mutex.unlock();
                break;
            }
            // The page hands files over in bursts: the next one keeps the batch together.
            queue->wake.wait(&queue->mutex, idleWait);
            idle = tasks.isEmpty();
            queue->mutex.unlock();
            continue;
        }
        idle = false;
        const WrapperTask task = tasks.takeFirst();
        queue->mutex.unlock();
        if (!runTask(task))
            break;
    }
    busy = false;
}

void WrapperListHandler::announce(const Pending &file)
{
    if (file.data)
        emit run->dataUploadStarted(file.dest);
    else
        emit run->fileUploadStarted(file.dest, file.src);
}

void WrapperListHandler::written(const Pending &file, int stagedBefore)
{
    const bool staged = queue->destination->stagedWrites() > stagedBefore;
    if (!staged && pending.isEmpty()) {
        if (file.data)
            emit run->dataUploadFinished(file.dest);
        else
            emit run->fileUploadFinished(file.dest);
        return;
    }
    if (pending.isEmpty())
        batchAge.start();
    pending.append(file);
    pending.last().staged = staged;
}

void WrapperListHandler::commitPending()
{
    if (pending.isEmpty())
        return;
    const QVector<Failure> results = queue->destination ? queue->destination->commitWrites() : QVector<Failure>();
    const QVector<Pending> done = pending;
    pending.clear();
    int next = 0;
    for (const Pending &file : done) {
        Failure result;
        if (file.staged) {
            // A file the destination gave no answer for is not known to be there.
            result = next < results.size()
                    ? results.at(next)
                    : Failure(Failure::Kind::Write, FileManager::htmlError(tr("Error writing to file"), file.dest));
            ++next;
        }
        if (!result.text.isEmpty()) {
            qDebug().noquote() << "error on upload : " + file.dest + " with error :" + result.text;
            result.file = file.dest;
            failed(result);
        } else if (file.data) {
            emit run->dataUploadFinished(file.dest);
        } else {
            emit run->fileUploadFinished(file.dest);
        }
    }
}

void WrapperListHandler::discardPending()
{
    if (queue->destination)
        queue->destination->discardWrites();
    pending.clear();
}

bool WrapperListHandler::runTask(const WrapperTask &task)
{
    if (task.type == Type::Init)
        return init(task.path);
    // A file at the top of a remote destination needs the destination folder
    // itself, which no folder task names; the first empty one makes it. Locally
    // the upload makes missing folders by itself.
    if (task.type == Type::MakePath && task.dest.isEmpty() && (!remote || rootMade || !queue->destination))
        return true;
    if (!queue->destination) {
        // Nothing to write to: the run cannot go on, so it ends here.
        emit run->error(Failure(Failure::Kind::Destination,
                                FileManager::htmlError(tr("No destination was chosen for this publishing run"), task.dest),
                                task.type == Type::MakePath ? task.file : task.dest));
        endRun(QString());
        return false;
    }

    switch (task.type) {
    case Type::UploadFile:
    case Type::UploadData: {
        const bool data = task.type == Type::UploadData;
        const Pending file { task.dest, task.src, data, false };
        announce(file);
        const int before = queue->destination->stagedWrites();
        if (data ? queue->destination->putdata(task.dest, task.data) : queue->destination->putfile(task.dest, task.src)) {
            written(file, before);
        } else {
            const Failure failure = destinationFailure(task.dest);
            // The bytes themselves may be large; the destination names them well enough.
            qDebug().noquote() << "error on upload : " + (data ? task.dest : task.src) + " with error :" + failure.text;
            // What was written before it is reported first, as it happened.
            commitPending();
            failed(failure);
        }
        break;
    }
    case Type::MakePath:
        if (queue->destination->mkpath(task.dest)) {
            rootMade = true;
        } else {
            // About the file the folder is made for.
            const Failure failure = destinationFailure(task.file);
            commitPending();
            failed(failure);
        }
        break;
    case Type::GetFile: {
        const QSharedPointer<QIODevice> device = queue->destination->getfile(task.dest);
        // The page gets the bytes as one Base64 text: a larger file is
        // refused before it is read into memory.
        if (device && device->isOpen() && device->size() > MaxReadSize) {
            failed(Failure(Failure::Kind::Other, FileManager::htmlError(tr("File too large to read back"), task.dest),
                           task.dest));
            break;
        }
        result = device && device->isOpen() ? device->readAll() : QByteArray();
        if (result.isEmpty()) {
            Failure failure = destinationFailure(task.dest);
            if (failure.text.isEmpty())
                failure = Failure(Failure::Kind::Other, FileManager::htmlError(tr("Can't read file"), task.dest), task.dest);
            errorText = failure.text;
            failed(failure);
        } else {
            emit run->resultReady(result);
        }
        break;
    }
    case Type::DestUrl: {
        const QString name = task.dest.isEmpty() ? QStringLiteral("index.html") : task.dest;
        const QString url = queue->destination->url() + QLatin1Char('/') + name;
        if (!remote)
            emit run->destUrlProcessed(url);
        break;
    }
    case Type::Init:
        break;
    case Type::Close:
        endRun(queue->destination->destinationUrl());
        return false;
    }
    return true;
}

bool WrapperListHandler::init(const QString &path)
{
    // Without a destination of its own the run writes into its scratch folder.
    const QString destination = path.isEmpty() ? localPathToUrl(defaultPath) : path;
    QString refusal;
    const QSharedPointer<FileManager> chosen = FileManager::create(destination, &refusal);
    if (!chosen) {
        emit run->error(Failure(Failure::Kind::Destination, refusal));
        endRun(QString());
        return false;
    }
    initData record;
    const bool isRemote = FileManager::readDestination(destination, &record) == FileManager::Destination::Remote;
    chosen->setBatchedWrites(true);
    {
        QMutexLocker locker(&queue->mutex);
        queue->destination = chosen;
        remote = isRemote;
        rootMade = false;
    }
    if (!path.isEmpty())
        emit run->initialized(queue->destination->url());
    return true;
}

Failure WrapperListHandler::destinationFailure(const QString &file) const
{
    return Failure(queue->destination->errorKind(), queue->destination->errorString(), file);
}

void WrapperListHandler::failed(const Failure &failure)
{
    const bool lost = queue->destination && queue->destination->isDestinationLost();
    {
        QMutexLocker locker(&queue->mutex);
        // A transfer broken off by the exit is no error to report, and exit stays final.
        if (queue->state == RunState::Exit)
            return;
        queue->state = RunState::Paused;
        destinationLost = destinationLost || lost;
    }
    emit run->error(failure);
}

void WrapperListHandler::endRun(const QString &destUrl)
{
    QSharedPointer<FileManager> released;
    {
        QMutexLocker locker(&queue->mutex);
        queue->state = RunState::Exit;
        queue->tasks.clear();
        released.swap(queue->destination);
    }
    closed = true;
    busy = false;
    // The owner may end the program at this signal: from here on nothing of
    // the application may be touched (the wrapper's thread ends its loop on
    // it by itself).
    emit close(destUrl);
    // Here, on the worker thread: saying good-bye to a server that stopped
    // answering takes time, which must never be the window's.
    released.reset();
}
