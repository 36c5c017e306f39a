#pragma once

#include <QList>
#include <QMutex>
#include <QSharedPointer>
#include <QWaitCondition>

#include "filemanagerwrapper.h"
#include "wrappertask.h"

class FileManager;

// What the two sides of one run share, under one lock: the tasks the GUI side
// queues, the run's state it steers, and the destination the worker writes
// to. The worker waits on `wake` while paused, and for the next task while it
// holds written files back.
struct RunQueue
{
    QMutex mutex;
    QWaitCondition wake;
    QList<WrapperTask> tasks;
    FileManagerWrapper::RunState state = FileManagerWrapper::RunState::Running;
    // Replaced by the worker only with the lock held, so that an exit from the
    // GUI side can break off a running transfer through it.
    QSharedPointer<FileManager> destination;
};
