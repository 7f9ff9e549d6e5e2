// What the tests of the watermark dialogs share: the plug-in with its
// translator, an empty watermark folder, every dialog answered by its
// script and no action refused, and how much of a preview is inked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "WatermarkTestSupport.h"
#include "shell/HostStrings.h"
#include "watermark/WatermarkProfiles.h"
#include "win32/dialog_user.h"
#include "win32/gdi.h"
#include "win32/paths.h"

namespace wmtest {

class WatermarkDialogTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    std::u16string folder;
    ASSERT_EQ(GetWatermarkFolder(&folder), S_OK);
    ASSERT_TRUE(qw::WinPathToNative(folder, &folder_));
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) std::filesystem::remove_all(entry.path());
    qw::ClearDialogRecords();
    host().ClearMessageBoxes();
  }
  void TearDown() override {
    for (const qw::DialogRecord& r : qw::DialogRecords()) {
      EXPECT_FALSE(r.unexpected) << r.templateId;
      EXPECT_TRUE(r.refused.empty()) << r.templateId << ": " << (r.refused.empty() ? "" : r.refused[0]);
    }
    EXPECT_EQ(qw::PendingDialogScripts(), 0u);
    qw::ClearDialogScripts();
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    PluginTest::TearDown();
  }
  void Write(const std::string& name, const std::u16string& text) const {
    std::ofstream(folder_ + "/" + name, std::ios::binary) << FileOf(text);
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The pixels of the preview control `id` that are not white, as the dialog shows them.
  static int PreviewInk(qw::DialogUser& user, int id) {
    const qw::Capture picture = qw::CaptureWindow(user.Dialog());
    RECT rect{};
    GetWindowRect(user.Item(id), &rect);
    RECT dialog{};
    GetWindowRect(user.Dialog(), &dialog);
    int ink = 0;
    for (LONG y = rect.top; y < rect.bottom; ++y) {
      for (LONG x = rect.left; x < rect.right; ++x) ink += picture.Color(x - dialog.left, y - dialog.top) != RGB(255, 255, 255);
    }
    return ink;
  }

  std::string folder_;
};

}  // namespace wmtest
