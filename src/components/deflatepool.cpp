#include "deflatepool.h"

#include "qzip_p.h"

#include <QMutexLocker>
#include <QThread>

#include <zlib.h>

#include <cstring>

namespace Quillary {

namespace {

// Deflate looks back at most this far: the dictionary that primes a part.
constexpr int Window = 32 * 1024;

// One thread's compressor, made on its first part and reset for each next one.
class Compressor
{
public:
    ~Compressor()
    {
        if (ready)
            deflateEnd(&stream);
    }

    void compress(DeflatePart &part);

private:
    bool start();

    z_stream stream {};
    bool ready = false;
};

bool Compressor::start()
{
    if (ready)
        return deflateReset(&stream) == Z_OK;
    std::memset(&stream, 0, sizeof stream);
    stream.zalloc = qzipDeflateAllocator;
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    ready = true;
    return true;
}

void Compressor::compress(DeflatePart &part)
{
    const QByteArray &in = part.input;
    part.crc = quint32(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(in.constData()), uInt(in.size())));
    part.output.clear();
    // A compressor that cannot be made (no memory) leaves the choice to the caller.
    if (!start()) {
        part.result = Z_MEM_ERROR;
        return;
    }
    const QByteArray &before = part.previous;
    if (!before.isEmpty()) {
        const int length = qMin(before.size(), Window);
        const int rc = deflateSetDictionary(
                &stream, reinterpret_cast<const Bytef *>(before.constData() + before.size() - length), uInt(length));
        if (rc != Z_OK) {
            part.result = rc;
            return;
        }
    }
    const int flush = part.kind == DeflatePart::Inner ? Z_SYNC_FLUSH : Z_FINISH;
    // Room for the whole part (and the flush marker) in one call, but for
    // output that does not fit after all, which gets more room.
    qint64 room = qint64(deflateBound(&stream, uLong(in.size()))) + 16;
    part.output.resize(int(room));
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    stream.avail_in = uInt(in.size());
    qint64 produced = 0;
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef *>(part.output.data() + produced);
        stream.avail_out = uInt(room - produced);
        const int rc = deflate(&stream, flush);
        produced = room - stream.avail_out;
        if (rc == Z_STREAM_END)
            break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            part.output.clear();
            part.result = rc;
            return;
        }
        // A sync flush is complete once deflate leaves room unused.
        if (flush == Z_SYNC_FLUSH && stream.avail_in == 0 && stream.avail_out > 0)
            break;
        if (stream.avail_out == 0) {
            room += room / 2 + 64;
            part.output.resize(int(room));
        }
    }
    part.output.resize(int(produced));
    part.result = Z_OK;
}

} // namespace

DeflatePool::DeflatePool(int maxThreads) : threadLimit(qMax(1, maxThreads)) {}

DeflatePool::~DeflatePool()
{
    {
        QMutexLocker lock(&mutex);
        // Parts nobody waits for any more are not compressed.
        queue.clear();
        stopping = true;
        workToDo.wakeAll();
    }
    for (QThread *thread : qAsConst(threads)) {
        thread->wait();
        delete thread;
    }
}

void DeflatePool::submit(const QSharedPointer<DeflatePart> &part)
{
    QMutexLocker lock(&mutex);
    part->done = false;
    queue.enqueue(part);
    if (idle < queue.size() && threads.size() < threadLimit) {
        QThread *thread = QThread::create([this]() { work(); });
        threads.append(thread);
        thread->start();
        return;
    }
    workToDo.wakeOne();
}

bool DeflatePool::isDone(const QSharedPointer<DeflatePart> &part)
{
    QMutexLocker lock(&mutex);
    return part->done;
}

void DeflatePool::waitFor(const QSharedPointer<DeflatePart> &part)
{
    QMutexLocker lock(&mutex);
    while (!part->done)
        partDone.wait(&mutex);
}

void DeflatePool::work()
{
    Compressor compressor;
    QMutexLocker lock(&mutex);
    for (;;) {
        while (queue.isEmpty() && !stopping) {
            ++idle;
            workToDo.wait(&mutex);
            --idle;
        }
        if (queue.isEmpty())
            return;
        // Held until done: the part stays alive even when its caller lets go of it.
        const QSharedPointer<DeflatePart> part = queue.dequeue();
        lock.unlock();
        compressor.compress(*part);
        lock.relock();
        part->done = true;
        partDone.wakeAll();
    }
}

} // namespace Quillary
