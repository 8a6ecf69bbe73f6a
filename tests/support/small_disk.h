#pragma once

// A small file system of its own on a folder, for tests of what a full disk does: a tmpfs
// of a few hundred kilobytes mounted over the folder (tests run as root on Linux), which a
// filler file then fills to the last page. Unmounted when the object ends. Where the
// mount is refused, mounted() is false and the test fakes the full disk instead.

#include <QByteArray>
#include <QFile>
#include <QString>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace korvel::testing {

class SmallDisk {
public:
    SmallDisk(const QString& folder, int kilobytes) : folder_(folder)
    {
#ifdef Q_OS_LINUX
        // KORVEL_TEST_NO_MOUNT=1 tries the tests' other way on a machine that could mount.
        if (qEnvironmentVariableIntValue("KORVEL_TEST_NO_MOUNT") == 1)
            return;
        const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k,mode=0700";
        mounted_ = ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                           options.constData())
                   == 0;
#else
        Q_UNUSED(kilobytes);
#endif
    }
    ~SmallDisk()
    {
#ifdef Q_OS_LINUX
        if (mounted_)
            ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
#endif
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }

    // Takes every page left with a file of its own; true when the disk is then full.
    bool fill()
    {
#ifdef Q_OS_LINUX
        const int fd = ::open(QFile::encodeName(fillerPath()).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const QByteArray page(4096, 'f');
        int error = 0;
        for (int i = 0; i < 1 << 20 && error == 0; ++i) {
            if (::write(fd, page.constData(), static_cast<size_t>(page.size())) < 0)
                error = errno;
        }
        for (int i = 0; i < 4096 && error == ENOSPC; ++i) {
            if (::write(fd, "f", 1) < 0 && errno != ENOSPC)
                error = errno;
        }
        ::close(fd);
        return error == ENOSPC;
#else
        return false;
#endif
    }
    // Gives the filler's pages back.
    void release() { QFile::remove(fillerPath()); }
    // Gives the file system another size.
    bool resize(int kilobytes)
    {
#ifdef Q_OS_LINUX
        const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k";
        return mounted_
               && ::mount(nullptr, QFile::encodeName(folder_).constData(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV,
                          options.constData())
                      == 0;
#else
        Q_UNUSED(kilobytes);
        return false;
#endif
    }

private:
    QString fillerPath() const { return folder_ + QStringLiteral("/filler.bin"); }
    QString folder_;
    bool mounted_ = false;
};

} // namespace korvel::testing
