// What a test that scripts dialogs checks at its end: every queued script
// was taken and every dialog was closed by its script. And a fixture for the
// plug-in's own dialogs: its strings loaded, a dialog run with its script in
// the plug-in's module state.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "PluginFixture.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/dialog_user.h"

namespace qtest {

inline void ExpectScriptedDialogsDone() {
  EXPECT_EQ(qw::PendingDialogScripts(), 0u);
  for (const auto& record : qw::DialogRecords()) {
    EXPECT_FALSE(record.unexpected) << record.templateId;
    EXPECT_FALSE(record.leftOpen) << record.templateId;
  }
}

class ScriptedDialogTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    qw::ClearDialogRecords();
  }
  void TearDown() override {
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    ExpectScriptedDialogsDone();
    PluginTest::TearDown();
  }
  // Shows the dialog (template `id`) to the script.
  template <class Dialog>
  static INT_PTR Run(Dialog& dialog, UINT id, std::function<void(qw::DialogUser&)> script) {
    qw::QueueDialogScript(id, std::move(script));
    theApp.EnterPluginModuleState();
    const INT_PTR result = dialog.DoModal();
    theApp.LeavePluginModuleState();
    return result;
  }
};

}  // namespace qtest
