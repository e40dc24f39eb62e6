// The package a program carries: its built-in image and the identity it was built for, read from
// its own program record. A station without a packages directory has this one package, so that the
// choice per unit and the records work the same either way.
#pragma once
#include <string>
#include <string_view>

#include "package/package.h"

namespace torv::package {

// Named "built-in", with the program's version; unsigned, without a file (path and key ID empty,
// fileSha256 that of the image). customerId is the one the image carries. False with the reason
// in `error` when the built-in image has no firmware tag, or the build's identity is not one a
// package could have.
bool BuiltInPackage(std::string_view programVersion, Package& package, std::string& error);

}  // namespace torv::package
