// The application name: the running program file's name without its extension. It is the title of
// every message box that has no caption of its own. The file is the one the kernel runs
// (/proc/self/exe), whatever argv[0] says (a symbolic link's name, `exec -a`, a relative path).
#pragma once
#include <string>
#include <string_view>

namespace torv {

// The last path element less its last extension: "/opt/acme-updater.bin" -> "acme-updater". A file
// replaced while it runs reads as "... (deleted)"; that mark is not part of the name.
std::string ProgramNameOfPath(std::string_view path);

// ProgramNameOfPath of /proc/self/exe; empty when it cannot be read.
std::string RunningProgramName();

}  // namespace torv
