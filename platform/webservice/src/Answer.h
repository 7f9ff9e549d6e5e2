// The answer document of the service,
//   <?xml version="1.0" encoding="utf-8"?><string xmlns="http://tempuri.org/">TEXT</string>
// exactly as the service writes it.
#pragma once

#include <string>
#include <string_view>

namespace webservice {

// The text of the answer document, as an XML reader gives it: references
// resolved, line ends normalised to LF. False for anything but the document.
bool ReadAnswer(std::string_view body, std::u16string& text);

}  // namespace webservice
