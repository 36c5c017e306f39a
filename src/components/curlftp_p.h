#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <curl/curl.h>

class QIODevice;

// What CURLFtp hands the library during a transfer, and the callbacks it
// gives it: not part of the client's interface, but for it and its tests.

// An upload in progress: the array, how much of it was handed over, and the
// most handed over per call (FTP's piece; SFTP takes all the room).
struct CurlUpload
{
    QByteArray *data = nullptr;
    int offset = 0;
    size_t piece = 8096;
};

// A download in progress: the target, what arrived, and the most it may hold.
struct CurlDownload
{
    QIODevice *device = nullptr;
    qint64 received = 0;
    qint64 limit = 0;
    bool tooLarge = false;
};

// The callbacks, with the library's signatures; each one's user data is
// named beside it.
class CURLFtpCallbacks
{
public:
    // Listings (a non-null pointer): their bytes are not kept.
    static size_t writer_(char *data, size_t size, size_t count, void *user);
    // A CurlDownload.
    static size_t deviceWriter_(char *data, size_t size, size_t count, void *user);
    // The QString that receives the home path.
    static size_t headerWriter_(char *data, size_t size, size_t count, void *user);
    // A CurlUpload.
    static size_t reader_(char *data, size_t size, size_t count, void *user);
    // The CURLFtp: stalls, aborts and the watchdog's signs of life.
    static int progress_(void *user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
    // The CURLFtp: the SSH log-in methods offered, and the trace when asked for.
    static int debug_(CURL *, curl_infotype type, char *data, size_t size, void *user);
};
