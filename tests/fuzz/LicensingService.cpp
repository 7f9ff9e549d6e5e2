/*
 * Builds the licensing service that the seed writer and the fuzz targets use, in an emptied
 * folder.
 */
#include <filesystem>

#include "Core.h"
#include "FuzzSupport.h"
#include "win32/text.h"

namespace fuzz {

bool MakeLicensingService(const std::string& folder, std::string* error) {
  msipc::Service service(folder);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  // Stops at the first step that fails.
  return service.Create(error) && service.SaveIssuers({{u"Live", kLicensingUrl, u""}}, error) &&
         service.SaveUsers({qw::Utf8ToWide(kAuthor), qw::Utf8ToWide(kReader)}, error);
}

}  // namespace fuzz
