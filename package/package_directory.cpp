/*
 * Turns a directory into a list of checked packages and a line for each file left out.
 * LoadPackagesWithKeys starts libsodium, reads the keys and passes them to LoadPackageDirectory,
 * which loads the files in name order and then drops packages that share a manifest name.
 * ChooseFor runs the choice over the packages that remain.
 */
#include "package/package_directory.h"

#include <dirent.h>

#include <algorithm>
#include <map>
#include <set>

#include "package/bounded_file.h"
#include "package/minisign.h"
#include "package/package_limits.h"

namespace torv::package {

// Compares the manifest's name, not the file's. The pointer returned is borrowed: it is valid only
// while some shared_ptr still holds the package.
const Package* PackageDirectory::FindByName(std::string_view name) const {
  const auto it = std::find_if(packages.begin(), packages.end(),
                               [&](const auto& package) { return package->manifest.name == name; });
  return it == packages.end() ? nullptr : it->get();
}

bool LoadPackageDirectory(const std::string& dir, const KeyRing& keys, UnsignedPackages unsignedPackages,
                          PackageDirectory& result, std::string& error) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    error = ShownPath(dir) + ": the packages directory cannot be read";
    return false;
  }
  std::vector<std::string> names;
  std::set<std::string> signatures;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    // This also skips the "." and ".." entries.
    if (name.empty() || name[0] == '.') continue;
    if (name.ends_with(SIGNATURE_SUFFIX)) {
      signatures.insert(name);
    } else {
      names.push_back(name);
    }
  }
  ::closedir(stream);
  // readdir promises no order. Sorting makes both the package order and the choice of files beyond
  // MAX_PACKAGES repeatable.
  std::sort(names.begin(), names.end());

  const std::string prefix = dir + (dir.ends_with('/') ? "" : "/");
  PackageDirectory loaded;
  std::vector<std::shared_ptr<const Package>> valid;
  for (const std::string& name : names) {
    // Done before the limit test, so that a package left out by the limit does not have its
    // signature reported as an orphan as well. Whatever remains in the set after the loop has no
    // package.
    signatures.erase(name + std::string(SIGNATURE_SUFFIX));
    // Refused files count too, which bounds the files read and not just those accepted. After 256
    // files the 257th is left out, and its own refusal line keeps the test true for the rest.
    if (valid.size() + loaded.refusals.size() >= MAX_PACKAGES) {
      loaded.refusals.push_back(ShownPath(prefix + name) + ": left out: a station reads at most " +
                                std::to_string(MAX_PACKAGES) + " package files");
      continue;
    }
    auto package = std::make_shared<Package>();
    std::string refusal;
    if (LoadPackage(prefix + name, keys, unsignedPackages, *package, refusal)) {
      valid.push_back(std::move(package));
    } else {
      loaded.refusals.push_back(std::move(refusal));
    }
  }
  for (const std::string& orphan : signatures) {
    loaded.refusals.push_back(ShownPath(prefix + orphan) + ": a signature without its package");
  }
  // Names are counted in full before any package is dropped, so every holder of a shared name
  // goes: of A, A and B only B stays. Keeping the first would let file names decide.
  std::map<std::string, int> nameCount;
  for (const auto& package : valid) ++nameCount[package->manifest.name];
  for (auto& package : valid) {
    if (nameCount[package->manifest.name] > 1) {
      loaded.refusals.push_back(ShownPath(package->path) +
                                ": another package in the directory has the name " + package->manifest.name);
    } else {
      loaded.packages.push_back(std::move(package));
    }
  }
  result = std::move(loaded);
  return true;
}

bool LoadPackagesWithKeys(const std::string& packagesDir, const std::string& keysDir,
                          UnsignedPackages unsignedPackages, PackageDirectory& result,
                          std::vector<std::string>& refusals, std::string& error) {
  if (!InitSodium()) {
    error = "the signature library (libsodium) cannot start: no package can be checked";
    return false;
  }
  KeyRing keys;
  // An empty keysDir leaves the ring empty, so there is no key for a signed package to match.
  if (!keysDir.empty() && !LoadKeyDirectory(keysDir, keys, error)) {
    error = "keys: " + error;
    return false;
  }
  if (!LoadPackageDirectory(packagesDir, keys, unsignedPackages, result, error)) {
    error = "packages: " + error;
    return false;
  }
  // Assignment replaces whatever the caller's list held; on the failures above the list is left
  // alone.
  refusals = keys.refusals;
  refusals.insert(refusals.end(), result.refusals.begin(), result.refusals.end());
  return true;
}

PackageChoice ChooseFor(const PackageDirectory& directory, const UnitFacts& facts) {
  // Entry i points to the manifest of directory.packages[i]. The choice's index is used on
  // packages below, so no package may be skipped here.
  std::vector<const Manifest*> manifests;
  manifests.reserve(directory.packages.size());
  for (const auto& package : directory.packages) manifests.push_back(&package->manifest);
  PackageChoice result;
  result.choice = ChoosePackage(manifests, facts);
  if (result.choice.outcome == ChoiceOutcome::kChosen) {
    // Copying the shared_ptr keeps the package alive after the directory is replaced. For the
    // other outcomes package stays null.
    result.package = directory.packages[result.choice.index];
  }
  return result;
}

}  // namespace torv::package
