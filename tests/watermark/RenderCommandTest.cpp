// qhost render, the command a person uses to see a page as a user sees it:
// a protected document whose licence carries the default profile, rendered
// for its reader, differs from the same page without protection exactly
// where the layout places the three markups, on screen and in print; and
// the command's usage and refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "PluginFixture.h"
#include "PngPixels.h"
#include "ProtectedDocuments.h"
#include "StateDir.h"
#include "WatermarkTestSupport.h"
#include "watermark/WatermarkMarkupParse.h"
#include "watermark/WatermarkTextAttri.h"
#include "shell/Helpers.h"
#include "win32/paths.h"
#include "win32/system.h"

namespace {

struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The command line host with these arguments; its output and error output apart.
CommandRun Qhost(const std::string& args, const std::string& folder) {
  const std::string errFile = folder + "/qhost.err";
  CommandRun run;
  const std::string command = std::string(QUELT_QHOST) + " " + args + " 2>'" + errFile + "'";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  run.err = rmstest::ReadFile(errFile);
  return run;
}

class RenderCommandTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    protecttest::StartServices("watermark-render");
    // The command's own process finds the licensing service as this one does.
    setenv("QUELT_MSIPC_SERVICE_DIR", protecttest::Services().rmsDir.c_str(), 1);
    setenv("QUELT_HOST_NAME", "localhost", 1);
  }
  static void TearDownTestSuite() { protecttest::Services().Stop(); }

  void SetUp() override {
    qtest::PluginTest::SetUp();
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  // A child protects two letter pages with the default profile into
  // "doc.pdf"; "doc-plain.pdf" stays as it was.
  void MakeProtected() {
    qtest::InFreshProcess([this] {
      protecttest::StartPlugin();
      rmstest::Licence licence;
      protecttest::MakeLicence({{u"Watermark Template", wmtest::DefaultProfile()}}, u"", licence);
      protecttest::MakePdf(Path("doc-plain.pdf"), protecttest::Letters(2));
      protecttest::Protect(qw::NativePathToWin(Path("doc-plain.pdf")), qw::NativePathToWin(Path("doc.pdf")), licence);
    });
  }

  // The default profile laid out for the reader on a letter page, now.
  std::vector<RectF> ExpectedBoxes() {
    wmtest::SamplePage page;
    CQSWatermarkMarkupParse markups(wmtest::DefaultProfile().c_str());
    wmtest::Values values;
    GetLocalTime(&values.time);
    wmtest::Values::Set(&values.data.dateText, u"");
    wmtest::Values::Set(&values.data.timeText, u"");
    FormatDate(&values.time, values.data.dateText);
    FormatTime(&values.time, values.data.timeText);
    wmtest::Values::Set(&values.data.currentUser, rmstest::kReader);
    std::vector<RectF> boxes;
    {
      CWatermarkTextAttri layout(page.doc, RectF{0, 0, 612, 792}, &markups, &values.data);
      for (int32_t i = 0; i < layout.GetRecordCount(); ++i) {
        const WatermarkTextRecord* record = layout.GetRecordAt(i);
        EXPECT_EQ(record->skipped, 0);
        // The glyphs are those of the face the mapper found, measured with the
        // standard font's height: they may reach a little beyond it.
        const float overshoot = 2 + record->fontSize * 0.15f;
        RectF box = record->placedBox;
        box = RectF{box.left - overshoot, box.bottom - overshoot, box.right + overshoot, box.top + overshoot};
        if (i == 1) box.left -= record->fontSize;  // the time may have gained a digit since
        boxes.push_back(box);
      }
    }
    DropWatermarkDefaultFonts(page.doc);
    return boxes;
  }

  // Every pixel that differs lies in a box (at 72 dots per inch, y from the
  // top), and every box has ink of its own.
  static void ExpectMarksOnlyInTheBoxes(const wmtest::Picture& marked, const wmtest::Picture& plain,
                                        const std::vector<RectF>& boxes) {
    ASSERT_TRUE(marked.ok());
    ASSERT_TRUE(plain.ok());
    ASSERT_EQ(marked.width, plain.width);
    ASSERT_EQ(marked.height, plain.height);
    const float margin = 0;
    std::vector<int> inked(boxes.size(), 0);
    int stray = 0;
    std::string where;
    for (int y = 0; y < marked.height; ++y) {
      for (int x = 0; x < marked.width; ++x) {
        if (!marked.Differs(plain, x, y)) continue;
        const float px = x + 0.5f, py = static_cast<float>(marked.height) - (y + 0.5f);
        bool inside = false;
        for (size_t i = 0; i < boxes.size(); ++i) {
          const RectF& b = boxes[i];
          if (px >= b.left - margin && px <= b.right + margin && py >= b.bottom - margin && py <= b.top + margin) {
            inside = true;
            ++inked[i];
          }
        }
        if (!inside && ++stray <= 8) where += " (" + std::to_string(x) + ", " + std::to_string(y) + ")";
      }
    }
    EXPECT_EQ(stray, 0) << "pixels marked outside every markup's box, at" << where;
    for (size_t i = 0; i < boxes.size(); ++i) EXPECT_GT(inked[i], 30) << "markup " << i << " left no ink";
  }

  std::string folder_;
};

TEST_F(RenderCommandTest, TheDefaultProfileMarksThePageWhereTheLayoutPutsIt) {
  MakeProtected();
  const std::vector<RectF> boxes = ExpectedBoxes();
  for (const bool print : {false, true}) {
    SCOPED_TRACE(print ? "print" : "screen");
    const std::string mode = print ? " --print" : "";
    const CommandRun marked = Qhost("render '" + Path("doc.pdf") + "' --page 2 --as reader@example.com --dpi 72" + mode +
                                 " -o '" + Path("marked.png") + "'",
                             folder_);
    ASSERT_EQ(marked.status, 0) << marked.out << marked.err;
    EXPECT_NE(marked.out.find("Rendered page 2 of"), std::string::npos) << marked.out;
    const CommandRun plain =
        Qhost("render '" + Path("doc-plain.pdf") + "' --page 2 --dpi 72" + mode + " -o '" + Path("plain.png") + "'",
              folder_);
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    const wmtest::Picture markedPicture = wmtest::ReadPng(Path("marked.png"));
    EXPECT_EQ(markedPicture.width, 612);
    EXPECT_EQ(markedPicture.height, 792);
    ExpectMarksOnlyInTheBoxes(markedPicture, wmtest::ReadPng(Path("plain.png")), boxes);
  }
  // A user without rights sees nothing of it, and no picture is written.
  const CommandRun refused = Qhost(
      "render '" + Path("doc.pdf") + "' --as stranger@example.com -o '" + Path("stranger.png") + "'", folder_);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("qhost: " + Path("doc.pdf") + ": "), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(Path("stranger.png")));
}

TEST_F(RenderCommandTest, UsageAndRefusals) {
  protecttest::MakePdf(Path("plain.pdf"), protecttest::Letters(2));
  const CommandRun help = Qhost("render --help", folder_);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: qhost render FILE", 0), 0u) << help.out;
  EXPECT_TRUE(help.err.empty());
  EXPECT_EQ(Qhost("render help", folder_).status, 0);
  struct Case {
    std::string args;
    int status;
    std::string err;
  };
  const std::string out = " -o '" + Path("out.png") + "'";
  const Case cases[] = {
      {"render" + out, 2, "qhost: render: FILE is missing (see `qhost render --help`)"},
      {"render '" + Path("plain.pdf") + "'", 2, "no output given"},
      {"render '" + Path("plain.pdf") + "' --dpi 5" + out, 2, "the resolution must be"},
      {"render '" + Path("plain.pdf") + "' --page 0" + out, 2, "qhost: 0: not a page number"},
      {"render '" + Path("plain.pdf") + "' --shiny" + out, 2, "qhost: --shiny: unknown option"},
      {"render '" + Path("missing.pdf") + "'" + out, 1, "qhost: " + Path("missing.pdf") + ": no such file"},
      {"render '" + Path("plain.pdf") + "' --page 3" + out, 1, ": has 2 pages, not 3"},
      {"render '" + Path("plain.pdf") + "' -o '" + Path("no/such/folder/out.png") + "'", 1,
       "qhost: " + Path("no/such/folder/out.png") + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandRun run = Qhost(c.args, folder_);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(Path("out.png")));
}

}  // namespace
