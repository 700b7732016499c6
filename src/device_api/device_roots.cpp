#include "device_api/device_roots.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.hpp"

namespace halcyte {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

FileAccess FileAccess::system() {
  FileAccess access;
  access.probe_open = [](const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return last_error();
    ::close(fd);
    return std::error_code();
  };
  access.read_text = [](const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = last_error();
      return text;
    }
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = last_error();
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!error && utf8_lossy(text) != text) error = std::make_error_code(std::errc::illegal_byte_sequence);
    if (error) text.clear();
    return text;
  };
  return access;
}

}  // namespace halcyte
