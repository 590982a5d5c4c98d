// Recognising the pipe through which an MSYS or Cygwin pseudo-terminal
// (mintty's) is connected: to Windows it is a named pipe like any other, and
// only its name says that a terminal is at the other end.
#pragma once

#include <string_view>

namespace testrun {

// Whether `name`, as GetFileInformationByHandleEx gives a pipe's name, is one
// such pipe: "\msys-" or "\cygwin-", hexadecimal digits, "-pty", a decimal
// number, then "-to-master" or "-from-master", and nothing more.
bool is_msys_pty_name(std::string_view name);

}  // namespace testrun
