// The methods of the extended-policy service: one request document in, one
// answer document out. Requests and answers are
//   <QXRMSRightExt version="1.0"><WBSRVC_Request Method="..." .../></QXRMSRightExt>
//   <QXRMSRightExt version="1.0"><WBSRVC_Response Method="..." ... ErrorCode="0" Result="1"
//   ErrorDes=""/></QXRMSRightExt>
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "Keys.h"
#include "State.h"
#include "Xml.h"
#include "usagelog/UsageLog.h"

namespace extsvc {

// Codes the plug-in knows by number; every other failure is -1, whose
// description the plug-in shows as it stands.
constexpr int32_t kErrorDescribed = -1;
constexpr int32_t kErrorNotInDatabase = 11007;

class Service {
 public:
  using Logger = std::function<void(const std::string&)>;

  Service(StateStore& store, const SigningKey& key, Logger log);

  static bool IsMethod(std::string_view method);

  // The answer to the request text for the method the address named. Bad
  // requests get failure answers; only a state that cannot be read or
  // written gives a failure answer saying so.
  XmlElement Handle(const std::string& method, std::string_view requestText);

  // An answer with Result 0 and the code and description.
  static XmlElement Failure(const std::string& method, int32_t code, const std::string& description);

  // The declaration and the serialised document.
  static std::string AnswerText(const XmlElement& root);

  // The log settings of a server entry.
  static LogDatabase LogDatabaseOf(const ServerConfig& server);

 private:
  XmlElement Dispatch(const std::string& method, const XmlElement& request);
  void LogUserOperation(const XmlElement& request);

  StateStore& store_;
  const SigningKey& key_;
  Logger log_;
  UsageLog usageLog_;
};

}  // namespace extsvc
