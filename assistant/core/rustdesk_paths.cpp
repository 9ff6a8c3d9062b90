/*
 * Asks the desktop for the configuration folder and joins three parts into the download address.
 */
#include "rustdesk_paths.h"

#include "seams.h"
#include "settings.h"
#include "support_api.h"

namespace zq {

std::string configDir() { return desktop().rustDeskConfigDir(); }

std::string downloadURL() {
  std::string url(supportBase);
  url += supportapi::downloadPrefix;
  url += platformName;
  return url;
}

}  // namespace zq
