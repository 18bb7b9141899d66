// Ownership of a POSIX file descriptor, so an exception never leaks one.
#pragma once
#include <string>
#include <utility>

namespace descriptor {
// Owns one descriptor (or none, -1) and closes it in its destructor. Move-only.
// Not shared between threads.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : _fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : _fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) replace(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { replace(-1); }

    int get() const { return _fd; }
    explicit operator bool() const { return _fd != -1; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(_fd, -1); }
    // Closes the owned descriptor (ignoring close errors) and takes `fd` instead.
    void replace(int fd) noexcept;
    void reset() noexcept { replace(-1); }
    // Closes now. Throws std::system_error naming `what` when close(2) fails; the
    // descriptor is released either way.
    void close(const std::string& what = "close");

  private:
    int _fd = -1;
};
}  // namespace descriptor
