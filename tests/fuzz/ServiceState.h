// The extended-policy service's state that the request target and the
// seeds' answers start from: a document with counts of its own and for a
// reader, a revoked user, and a server's extended configuration.
#pragma once

#include "State.h"

namespace fuzz {

inline extsvc::State ServiceState() {
  extsvc::State state;
  extsvc::Document doc;
  doc.id = "{5A1E0001-0000-4000-8000-000000000001}";
  doc.templateName = "Board papers";
  doc.creator = "author@example.com";
  doc.fileName = "board.pdf";
  doc.created = "2026-12-28 10:00:00";
  doc.openTimes = 3;
  doc.printTimes = 1;
  doc.revocationFlag = 1;
  doc.users["reader@example.com"] = {"Reader@example.com", 2, 0};
  state.documents[doc.id] = doc;
  state.revokedUsers["gone@example.com"] = "gone@example.com";
  extsvc::ServerConfig server;
  server.dynamicRevocation = 1;
  server.extendedRights = 1;
  server.logStatus = 1;
  server.logServer = "db01";
  server.logDatabase = "RmsLog";
  server.logTable = "UsageLog";
  server.logUser = "rmslog";
  server.printerLimit = 1;
  server.printers = {"Office Laser", "Plotter"};
  server.wrapperStatus = 1;
  server.wrapperFileData = "Q292ZXI=";
  state.servers.push_back(server);
  return state;
}

}  // namespace fuzz
