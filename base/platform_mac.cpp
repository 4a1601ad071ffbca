// The macOS side of the platform layer: where the running program lies.
// Everything else is shared with the other POSIX systems.
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "platform.h"

// The loader's answer: 0 with the path, or -1 with the size it needs.
extern "C" int _NSGetExecutablePath(char* buf, std::uint32_t* bufsize);

namespace vyn::platform {

std::filesystem::path program_path() {
  std::string buf(1024, '\0');
  auto size = static_cast<std::uint32_t>(buf.size());
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    buf.assign(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0)
      throw std::system_error(std::make_error_code(std::errc::value_too_large), "cannot learn the program's own path");
  }
  // The loader gives the path it was started by, links and ".." included.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(buf.c_str(), nullptr), std::free);
  if (!real) throw std::system_error(errno, std::generic_category(), "cannot learn the program's own path");
  return real.get();
}

}  // namespace vyn::platform
