#pragma once

// File work shared by the key-value store and the font cache: the storage folder,
// atomic replacement of files, serialised writes per file, and running blocking file
// work off the UI thread. Internal to the store; nothing outside services/ uses it.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel::store {

// "<APPDATA>/Korvel", else "<USERPROFILE>/Korvel", else the per-user application-data
// folder followed by "Korvel". A variable that is set but empty counts as unset.
QString storageDirectoryPath();

// Joins a folder and a name with "/" (Qt's separator on every platform).
QString joinPath(const QString& folder, const QString& name);

// Creates the folder with missing parents. On POSIX every folder created is 0700, and
// the folder itself is tightened to 0700 when it already exists (its parents are not
// the store's and stay as they are). Returns an empty text on success, else the file
// system's error.
QString ensurePrivateDirectory(const QString& path);

// Owner-only modes on POSIX (0700 for a folder, 0600 for a file), set only when the
// entry exists, is a real folder or regular file (never a link, never through one) and
// its mode differs; the mode is set on the opened entry itself. Nothing on Windows.
// Failures are ignored: the next start tries again.
void tightenFolder(const QString& path);
void tightenFile(const QString& path);
// The same for the folder and everything below it; links are not followed.
void tightenTree(const QString& folder);

// Where a replaced file's previous version is kept: "<path>.previous".
QString previousVersionPath(const QString& path);

// Replaces the file atomically: a new temporary file beside it, written, flushed to the
// disk (every write, the flush and the close checked), and only then renamed over it;
// then the folder is flushed so the rename itself survives a power cut. Whatever fails
// (a full disk included), the file keeps its old content and the error is returned. The
// entry at `path` is never followed: a link there is replaced, not written through. The
// folder is created first. On POSIX the file is 0600. With `keepPrevious` the file being
// replaced is first renamed to previousVersionPath (no bytes copied), so an older complete
// version always stays beside it. On POSIX the folder is opened once (a folder inside the
// store never through a link in its place) and every step is taken relative to it, so a
// link swapped in for the folder meanwhile gets nothing; the write then fails, as it does
// when the folder at its path is no longer the one written in. A write whose temporary or
// folder another writer took away meanwhile is made again; on Windows a failed rename is
// retried a few times with a short back-off. Empty text on success.
QString writeFileAtomically(const QString& path, const QByteArray& bytes, bool keepPrevious = false);

// Whether a file of `size` bytes can be written beside `path` now: a temporary is made
// there as an atomic write makes one (not flushed) and deleted at once. Empty text, or
// why not, in the terms of a failed write (storeFailureOf reads its cause).
QString checkWritable(const QString& path, qsizetype size = 4096);

// Replaces many files the way writeFileAtomically does, with one flush for the lot: each
// is written to a temporary beside it, then all of them are flushed to the disk at once,
// then each is renamed into place and each folder is flushed once. A kill at any point
// leaves every file as it was or complete (a temporary that removeStaleTemporaries
// deletes may be left). Returns one text per file: empty when it was written, else why not.
QStringList writeFilesAtomically(const QList<std::pair<QString, QByteArray>>& files);

// Flushes the entries of the store's folder and of each folder directly in it (never one
// that a link stands in for), so what the store changed in them besides its checked writes
// (a folder made, a file kept aside) is on the disk; the files' bytes are each write's own
// to flush. Empty text, or the first failure.
QString syncStoreFolders(const QString& root);

// Deletes the temporaries that a killed atomic write leaves beside a file in `folder`
// ("<name>.korvel-tmp-XXXXXX", a mark only the store writes), for the names `isOwnFile`
// accepts, and logs each. Anything else, whatever its name, is left alone. Call only
// before this process writes into the folder.
void removeStaleTemporaries(const QString& folder, const std::function<bool(const QString&)>& isOwnFile);

// Bytes this process has written into files through writeFileAtomically, for measuring
// what each store operation costs.
quint64 bytesWrittenSoFar();

// The text of a write that failed because the disk is full (no space or no quota left),
// naming the folder: "disk full: ..." for the log. isDiskFull tells such a text apart,
// and diskFullMessage is what the user is told.
QString diskFullText(const QString& folder);
bool isDiskFull(const QString& error);
QString diskFullMessage(const QString& folder);

// Why the store could not write, as far as the user is told: the failure texts of the
// file work carry a mark for each named cause. `unreadable` is a file that exists but
// could not be read, which the store never writes over.
enum class StoreFailure { diskFull, readOnly, noPermission, notFolder, unreadable, other };
StoreFailure storeFailureOf(const QString& error);
// A short Chinese sentence naming the folder (and the file, when given) and the cause, for
// the user.
QString storeFailureMessage(const QString& folder, StoreFailure cause, const QString& file = {});

// The whole content of a file, or why it could not be read (the file system's error:
// no permission, a folder in its place and the like). Reading is all the loader does
// with a file before it decides what the bytes are worth. Only a regular file is read,
// and never through a link, neither at the file nor at its folder inside the store (see
// openStoreFileForReading): a link, FIFO, device or socket at `path` is not opened at
// all (nothing can block) and is reported as `odd`; the caller keeps it aside.
struct FileContent {
    std::optional<QByteArray> bytes;
    QString error;
    bool odd = false;
};
FileContent readWholeFile(const QString& path);
// The same into `buffer`, whose memory is reused from call to call (a loader that only
// checks each file touches no fresh memory). Empty text on success, else the error;
// `odd` (when given) tells a link or special file as above.
QString readWholeFileInto(const QString& path, QByteArray& buffer, bool* odd = nullptr);

// Opens the store's file at `path` for reading into `file`, as readWholeFile reads it:
// its folder is opened first without following a link in its place (only the store's own
// folder may be one), and the file is looked at and opened relative to that folder,
// never through a link; only a regular file with no other name is opened, so a FIFO,
// device or socket is never opened (nothing can block). On failure `error` says why (in
// English, for the log) and `odd` tells a link or special file at the file from one that
// is merely unreadable or missing.
bool openStoreFileForReading(QFile& file, const QString& path, QString& error, bool& odd);

// Whether an entry of any kind stands at `path` (a link counts itself, not its target).
bool entryExists(const QString& path);

// Deletes the file when it exists. Empty text on success or when there was none; an
// error when a file stands where one of its folders belongs.
QString removeFileIfExists(const QString& path);

// Renames a file that could not be used to "<path>.corrupt-<UTC time>" (plus a counter
// when that name is taken), so nothing overwrites it and no loader picks it up again. A
// link is renamed itself, never its target; nothing is renamed through a link in the place
// of the file's folder inside the store. The folder is flushed before this returns.
// Returns the new path, or empty when the rename failed.
QString moveAside(const QString& path);

// A name for keeping a copy of unusable data next to `path`, as moveAside would name it.
QString asideName(const QString& path);

// One-shot completion that any number of coroutines can await. Waiters are resumed
// from the event loop, never inline inside succeed()/fail().
class Completion {
public:
    Completion();
    void succeed();
    void fail(std::exception_ptr error);
    bool isDone() const { return state_->done; }

    bool await_ready() const noexcept { return state_->done; }
    void await_suspend(std::coroutine_handle<> waiter) { state_->waiters.push_back(waiter); }
    void await_resume() const
    {
        if (state_->error)
            std::rethrow_exception(state_->error);
    }

private:
    struct State {
        bool done = false;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };
    void finish();
    std::shared_ptr<State> state_;
};

// The pool that runs blocking file work: the one of the file work in use.
QThreadPool& fileWorkPool();

// Lets go of `held`. When it alone holds a large buffer (32 MB or more), the buffer's
// memory goes back to the system a piece at a time, the processor given up between pieces: returning tens
// of megabytes in one call keeps a processor for tens of milliseconds, and the UI thread
// may be the one waiting for it. A buffer shared with another holder is only let go.
// Blocking: for the file-work pool.
void releaseInPieces(QByteArray& held);
void releaseInPieces(QString& held);

// Runs f() on the file-work pool. Awaiting the future resumes on the awaiting (UI)
// thread with f's result. (A plain function, not a coroutine: the callable is moved
// straight into the pool's job.)
template <typename F>
QFuture<std::invoke_result_t<F>> runFileWork(F&& f)
{
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    fileWorkPool().start([promise, work = std::forward<F>(f)]() mutable {
        promise->addResult(work());
        promise->finish();
    });
    return future;
}

// What a serialised write does to its file: replace it with bytes, or delete it. A file
// `withPrevious` keeps its previous version beside it: a replace renames the old file
// there first, a delete deletes that version as well. `skip` leaves the file as it is
// (the state the bytes would come from is gone).
struct FileOp {
    bool remove = false;
    QByteArray bytes;
    bool withPrevious = false;
    bool skip = false;
    // Runs on the file-work thread first; an error text stops the write with that error.
    std::function<QString()> before = {};
    // When set, makes the bytes to write on the file-work thread (in place of `bytes`), so
    // a large value is never encoded on the UI thread.
    std::function<QByteArray()> encode = {};
};

// The store's file work: the serialised write queue of each file and the pool of threads
// that runs the blocking work. One object owns both for the life of an open store, and
// its end is ordered: drain() finishes every queued write (the writes those queue in turn
// included, newest value last) while the event loop runs; close() drains, then refuses
// later writes. A write the end could not wait for completes at once with a failure
// (whether or not its bytes reach the disk later, it is not known to be written), and no
// work is started on the pool once it is closed.
class FileWork {
public:
    // The queues by path; shared with the writes under way, which may outlive a close
    // that timed out.
    struct Queues;

    FileWork();
    // Waits for the pool's threads when they are idle; a pool still running a write the
    // end gave up on is left to run out on its own (the process ends with it), never waited
    // for without a bound.
    ~FileWork();
    FileWork(const FileWork&) = delete;
    FileWork& operator=(const FileWork&) = delete;

    QThreadPool& pool() { return *pool_; }
    // See submitFileOp. After close() the write fails at once.
    Completion submit(const QString& path, std::function<FileOp()> produce);
    // Runs the event loop until no write is queued or running and the pool is idle, or
    // until the deadline. True when everything finished.
    bool drain(QDeadlineTimer deadline);
    bool drain(std::chrono::milliseconds timeout) { return drain(QDeadlineTimer(timeout)); }
    // Drains, then takes no more writes; every write still queued or running then fails.
    // True when everything finished in time.
    bool close(QDeadlineTimer deadline);
    bool close(std::chrono::milliseconds timeout) { return close(QDeadlineTimer(timeout)); }
    bool isClosed() const;

    // A write the store's own queue does not run (the picture cache's, on its own threads)
    // enters the file work for as long as it writes: the drain waits for it like for the
    // queued writes, and once the file work is closed none enters (an empty ticket: do
    // not write). Safe on any thread.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();
        explicit operator bool() const { return queues_ != nullptr; }

    private:
        friend class FileWork;
        std::shared_ptr<Queues> queues_;
    };
    Ticket enter();

    // The file work in use: the one installed; once an installed one has gone, a closed one
    // that refuses every write (nothing is written after the store's end); before any was
    // installed, one the process makes for tools and tests that open no store of their own.
    static FileWork& current();
    // Makes `work` the one in use; nullptr goes back to the process's own (tools and tests
    // that open a store again).
    static void install(FileWork* work);

private:
    std::shared_ptr<Queues> queues_;
    QThreadPool* pool_;
};

// Serialised writes per file, on the file work in use. At most one write of a path runs
// at a time; requests made while one runs coalesce: `produce` of the newest request is
// called when the next write starts, so the newest state always wins. The returned task
// completes when a write that started after this request has committed, and fails with
// ApiError when it failed. (Await the returned value as a named local: GCC 12 mishandles
// temporaries with destructors inside a co_await expression.)
Completion submitFileOp(const QString& path, std::function<FileOp()> produce);

namespace testing {
// Receives each durable step of the file work, on the thread that takes it: "write" (a
// temporary written, not flushed), "sync-file" (a file flushed to the disk), "commit" (a
// flushed temporary `other` renamed into place at `path`), "rename" (`path` to `other`),
// "remove", "sync-folder", "sync-all" (every file on the folder's disk). An empty
// function stops the log. Tests only.
using FileCallLog = std::function<void(const QString& call, const QString& path, const QString& other)>;
void setFileCallLog(FileCallLog log);
// Makes the writes of temporaries fail as the disk would: the function gets the path of
// the file being written and returns an error number (ENOSPC for a full disk), or 0 to
// write. For tests that cannot mount a small file system of their own. Tests only.
using WriteFault = std::function<int(const QString& path)>;
void setWriteFault(WriteFault fault);
// Makes the flush of a folder (after a rename or a deletion in it) fail: the function gets
// the folder and returns an error number, or 0 to flush. Tests only.
void setFolderSyncFault(WriteFault fault);
// Runs on the file-work thread after a write has opened the folder it writes in and
// before it makes its temporary there; gets the path of the file being written. Tests
// only (to change the folder at that moment).
using BeforeTemporary = std::function<void(const QString& path)>;
void setBeforeTemporary(BeforeTemporary hook);
} // namespace testing

} // namespace korvel::store
