#include "descriptor.h"

#include <cerrno>
#include <system_error>

#include <unistd.h>

namespace descriptor {
void Descriptor::replace(int fd) noexcept {
    // A close error here has nowhere to go: callers that care use close().
    if (_fd != -1) (void)::close(_fd);
    _fd = fd;
}

void Descriptor::close(const std::string& what) {
    const int fd = release();
    if (fd != -1 && ::close(fd) == -1)
        throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace descriptor
