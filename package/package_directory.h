// A directory of packages as a station reads it: every package checked, the valid ones held in
// memory, one line for each file refused. The station calls LoadPackageDirectory at start and again
// when the directory changes, and ChooseFor per unit; a package in use is held by its shared_ptr, so
// a reload never changes one under an update.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "package/package.h"
#include "package/package_choice.h"

namespace torv::package {

struct PackageDirectory {
  std::vector<std::shared_ptr<const Package>> packages;  // in the order of their file names
  std::vector<std::string> refusals;                     // "FILE: reason", one per file not taken

  const Package* FindByName(std::string_view name) const;
};

// Reads every package file of dir: each regular file whose name neither starts with '.' (a copy in
// progress) nor ends in ".minisig", at most MAX_PACKAGES. A file that fails its checks is refused; so
// are two packages of one name (a ports file pins a slot by name, which must be unambiguous). A
// signature file without its package is named too. False, with `error`, only when the directory
// itself cannot be read.
bool LoadPackageDirectory(const std::string& dir, const KeyRing& keys, UnsignedPackages unsignedPackages,
                          PackageDirectory& result, std::string& error);

// What a station does at start and at each change of its directory: starts libsodium, reads the
// trusted keys of keysDir (none when it is empty), then the packages of packagesDir. False with
// `error` ("keys: ...", "packages: ...", or that libsodium cannot start) when a directory cannot be
// read; otherwise `refusals` holds one line per key or package file not taken, the keys' first.
bool LoadPackagesWithKeys(const std::string& packagesDir, const std::string& keysDir,
                          UnsignedPackages unsignedPackages, PackageDirectory& result,
                          std::vector<std::string>& refusals, std::string& error);

struct PackageChoice {
  std::shared_ptr<const Package> package;  // set when choice.outcome is kChosen
  Choice choice;
};

// ChoosePackage over the directory's packages.
PackageChoice ChooseFor(const PackageDirectory& directory, const UnitFacts& facts);

}  // namespace torv::package
