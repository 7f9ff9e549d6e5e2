// The protection commands' entry points to the custom-template manager,
// wizard and editor, run in the plug-in's module state.

#include "commands/RestrictPolicy.h"
#include "policyui/PolicyTemplateManagerDlg.h"
#include "policyui/RightsTemplate.h"
#include "policyui/TemplateSheets.h"
#include "policyui/TemplateStore.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"

namespace {

constexpr UINT kEditCaptionString = 1123;

// The module state for the scope.
class PluginState {
 public:
  PluginState() { theApp.EnterPluginModuleState(); }
  ~PluginState() { theApp.LeavePluginModuleState(); }
  PluginState(const PluginState&) = delete;
  PluginState& operator=(const PluginState&) = delete;
};

}  // namespace

int32_t RunCreatePolicyTemplateWizard(std::u16string* outPath, HWND parent, const IPC_TEMPLATE_ISSUER* issuer) {
  if (!outPath || !issuer) return 1;
  PluginState state;
  CPolicyTemplateCreateSheet sheet(u"Create Policy Template Wizard", CWnd::FromHandle(parent), 0);
  sheet.AddPages();
  sheet.m_psh.dwFlags |= PSH_WIZARD;
  if (sheet.DoModal() != ID_WIZFINISH) return 1;
  return static_cast<int32_t>(sheet.SaveTemplate(outPath, parent, issuer));
}

int32_t RunEditPolicyTemplateSheet(TemplateRecord* record, std::u16string* outPath, HWND owner,
                                   const IPC_TEMPLATE_ISSUER* issuer) {
  if (!record || !outPath || !issuer) return 1;
  PluginState state;
  CPolicyTemplateEditSheet sheet(LoadResText(kEditCaptionString).c_str(), nullptr, 0);
  sheet.m_psh.dwFlags |= PSH_NOAPPLYNOW;
  sheet.m_record = record;
  const WCHAR* path = HostWideStringGetBuffer(record->path);
  sheet.m_path = path ? path : u"";
  // A file that cannot be read is not edited: saving empty pages over it
  // would lose the template.
  RightsTemplateRecord tpl;
  if (tpl.LoadFromFile(sheet.m_path.c_str()) != S_OK) return static_cast<int32_t>(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  sheet.LoadTemplate(&tpl);
  if (sheet.DoModal() != IDOK) return 1;
  return static_cast<int32_t>(sheet.SaveTemplate(outPath, owner, issuer));
}

int32_t RunTemplateManager() {
  PluginState state;
  return static_cast<int32_t>(ShowTemplateManager(HostAppGetMainWindow()));
}
