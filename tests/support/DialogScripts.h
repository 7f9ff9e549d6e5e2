// What a test that scripts dialogs checks at its end: every queued script
// was taken and every dialog was closed by its script.
#pragma once

#include <gtest/gtest.h>

#include "win32/dialog_user.h"

namespace qtest {

inline void ExpectScriptedDialogsDone() {
  EXPECT_EQ(qw::PendingDialogScripts(), 0u);
  for (const auto& record : qw::DialogRecords()) {
    EXPECT_FALSE(record.unexpected) << record.templateId;
    EXPECT_FALSE(record.leftOpen) << record.templateId;
  }
}

}  // namespace qtest
