/*
 * Picks the working folder's path and creates that folder on request.
 */
#include "app_dir.h"

#include <string_view>

#include "paths.h"
#include "seams.h"

namespace zq {

namespace {
constexpr std::string_view appFolderName = "RIReravir";
}

std::string appDir() {
  Desktop& d = desktop();
  return joinPath(firstNonEmpty({d.localDataDir(), d.tempDir()}), appFolderName);
}

Error makeAppDir() {
  Desktop& d = desktop();
  // With both folders empty appDir() is relative, so this stops before a folder is made under the
  // current directory.
  if (firstNonEmpty({d.localDataDir(), d.tempDir()}).empty()) {
    return Error("er is geen persoonlijke map gevonden om de bestanden in te bewaren");
  }
  return d.makeOwnFolder(appDir());
}

}  // namespace zq
