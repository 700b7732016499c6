#pragma once
// Where discovery looks for devices, and how it touches the files there.
//
// The device-file root (normally /dev) and the sysfs root (normally /sys) are
// parameters so that tests and the simulated NPU can point them at a folder.
// The two file operations that discovery performs on single files can be
// replaced, so that what a root process cannot produce (a refused access, an
// unreadable attribute, a busy device) can still be tested.

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace halcyte {

struct FileAccess {
  // Opens the file for reading and writing and closes it at once; returns the
  // error of the open (EBUSY for a device core held by another process).
  std::function<std::error_code(const std::filesystem::path&)> probe_open;
  // Reads a whole file as text; sets `error` when it cannot (text that is not
  // valid UTF-8 is an error as well).
  std::function<std::string(const std::filesystem::path&, std::error_code& error)> read_text;

  // The operating system's operations.
  static FileAccess system();
};

struct DeviceRoots {
  std::filesystem::path devfs = "/dev";
  std::filesystem::path sysfs = "/sys";
  FileAccess files = FileAccess::system();
};

}  // namespace halcyte
