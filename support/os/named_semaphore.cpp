#include "support/os/named_semaphore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zyl::os {

void share_named_semaphore(const std::string& name) {
    // Where the C library keeps named semaphores. /dev/shm is writable by
    // everyone, so never follow a planted link and touch only our own file.
    const std::string path = "/dev/shm/sem." + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    constexpr mode_t everyone = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & everyone) != everyone)
        ::fchmod(fd, everyone);
    ::close(fd);
}

}  // namespace zyl::os
