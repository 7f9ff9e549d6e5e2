// Removal of the open-action watermark script: which actions carry the
// marker, which of the two places is looked at, and what stays.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <string>

#include "PluginFixture.h"
#include "StateDir.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "watermark/JavaScriptWatermark.h"
#include "win32/paths.h"

namespace {

// A one-page PDF whose catalog gets `openAction` (objects 4 and 5 are free
// for the actions, given in `objects`).
void MakePdf(const std::string& path, const std::string& openAction, const std::string& objects) {
  // The text has no cross-reference table. qpdf's recovery finds the objects by scanning, which
  // spares the fixture from computing offsets, and the writer then produces a regular file for the
  // host to open.
  std::string pdf = "%PDF-1.7\n";
  std::string body = "1 0 obj\n<< /Type /Catalog /Pages 2 0 R" + openAction + " >>\nendobj\n"
                     "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                     "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>\nendobj\n" + objects;
  pdf += body + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
  QPDF reader;
  reader.setAttemptRecovery(true);
  reader.setSuppressWarnings(true);
  reader.processMemoryFile("fixture", pdf.data(), pdf.size());
  QPDFWriter writer(reader, path.c_str());
  // A fixed file ID keeps the output the same from run to run.
  writer.setStaticID(true);
  writer.write();
}

// The catalog's open action after the removal and a save, as qpdf reads it.
std::string OpenActionAfter(const std::string& folder, const std::string& openAction, const std::string& objects) {
  // The result is a short text the tests can compare: a placeholder in angle brackets, the number
  // of items of a destination, or the action's script, with " then " and the next action's script
  // when there is one. Both in.pdf and out.pdf are overwritten by each call, and out.pdf stays
  // behind for further checks.
  MakePdf(folder + "/in.pdf", openAction, objects);
  HostDocument doc = HostDocOpen(qw::NativePathToWin(folder + "/in.pdf").c_str(), nullptr, FALSE, FALSE);
  EXPECT_NE(doc, nullptr);
  if (!doc) return "<no document>";
  // The removal changes the open document, so it has to come before the save for out.pdf to show
  // it.
  RemoveJavaScriptWatermark(HostDocGetPdfDoc(doc));
  CHostWideString out(qw::NativePathToWin(folder + "/out.pdf").c_str(), -1);
  EXPECT_EQ(HostDocSaveAs(doc, out, nullptr, nullptr, 0, 0), 0);
  HostDocClose(doc, 0, 0, 0);
  QPDF saved;
  saved.processFile((folder + "/out.pdf").c_str());
  QPDFObjectHandle catalog = saved.getRoot();
  if (!catalog.hasKey("/OpenAction")) return "<none>";
  QPDFObjectHandle action = catalog.getKey("/OpenAction");
  if (action.isArray()) return "a destination of " + std::to_string(action.getArrayNItems()) + " items";
  // An action without a script is given as raw PDF syntax, so an unexpected result still shows up
  // readably in the failure message.
  std::string text = action.isDictionary() && action.hasKey("/JS") ? action.getKey("/JS").getUTF8Value() : action.unparse();
  if (action.isDictionary() && action.hasKey("/Next")) {
    QPDFObjectHandle next = action.getKey("/Next");
    text += " then " + (next.isDictionary() && next.hasKey("/JS") ? next.getKey("/JS").getUTF8Value() : next.unparse());
  }
  return text;
}

class JavaScriptWatermarkTest : public qtest::PluginTest {};

// The table expects a marked open action to go when nothing follows it, and a marked next action
// to go from behind an unmarked one. A marked action with an unmarked successor stays, and so does
// one whose marker is not exactly the string "true".
TEST_F(JavaScriptWatermarkTest, OnlyTheMarkedActionInItsPlaceGoes) {
  const std::string folder = qtest::MakeScratchDir("javascript-watermark");
  // Both use object 4, so a case includes one or the other and its catalog entry refers to 4 0 R.
  const std::string marked = "4 0 obj\n<< /S /JavaScript /JS (stamp) /rms_watermark (true) >>\nendobj\n";
  const std::string plain = "4 0 obj\n<< /S /JavaScript /JS (greet) >>\nendobj\n";
  struct Case {
    const char* what;
    std::string openAction;
    std::string objects;
    std::string after;
  };
  // In the case of a next action with its own next, object 4 leads to 5 and 5 to 6. Dropping the
  // link from 4 takes the whole rest of the chain along: "more" is not joined to "greet", and the
  // result is "greet" alone.
  const Case cases[] = {
      {"a destination array", " /OpenAction [3 0 R /Fit]", "", "a destination of 2 items"},
      {"a marked action alone", " /OpenAction 4 0 R", marked, "<none>"},
      {"a marked action written in place", " /OpenAction << /S /JavaScript /JS (x) /rms_watermark (true) >>", "",
       "<none>"},
      {"an unmarked action", " /OpenAction 4 0 R", plain, "greet"},
      {"an unmarked action followed by a marked one", " /OpenAction 4 0 R",
       "4 0 obj\n<< /S /JavaScript /JS (greet) /Next 5 0 R >>\nendobj\n"
       "5 0 obj\n<< /S /JavaScript /JS (stamp) /rms_watermark (true) >>\nendobj\n",
       "greet"},
      {"a marked action followed by an unmarked one", " /OpenAction 4 0 R",
       "4 0 obj\n<< /S /JavaScript /JS (stamp) /rms_watermark (true) /Next 5 0 R >>\nendobj\n"
       "5 0 obj\n<< /S /JavaScript /JS (greet) >>\nendobj\n",
       "stamp then greet"},
      {"a marker in capitals", " /OpenAction 4 0 R",
       "4 0 obj\n<< /S /JavaScript /JS (stamp) /rms_watermark (TRUE) >>\nendobj\n", "stamp"},
      {"a marker saying false", " /OpenAction 4 0 R",
       "4 0 obj\n<< /S /JavaScript /JS (stamp) /rms_watermark (false) >>\nendobj\n", "stamp"},
      {"a marker that is a boolean", " /OpenAction 4 0 R",
       "4 0 obj\n<< /S /JavaScript /JS (stamp) /rms_watermark true >>\nendobj\n", "stamp"},
      {"a marked next action with its own next", " /OpenAction 4 0 R",
       "4 0 obj\n<< /S /JavaScript /JS (greet) /Next 5 0 R >>\nendobj\n"
       "5 0 obj\n<< /S /JavaScript /JS (stamp) /rms_watermark (true) /Next 6 0 R >>\nendobj\n"
       "6 0 obj\n<< /S /JavaScript /JS (more) >>\nendobj\n",
       "greet"},
      {"no open action", "", "", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OpenActionAfter(folder, c.openAction, c.objects), c.after);
  }
  // Passing null has to return quietly; there is no result to compare.
  RemoveJavaScriptWatermark(nullptr);
}

// OpenActionAfter follows links from the catalog, so it would not notice an action that is
// unlinked but still stored. This test looks through the saved file's objects instead, where
// neither "stamp" nor "chained" may remain.
TEST_F(JavaScriptWatermarkTest, TheRemovedActionsObjectsLeaveTheFile) {
  const std::string folder = qtest::MakeScratchDir("javascript-watermark-objects");
  // The returned text is not needed here; the call is made for the out.pdf it leaves in the
  // folder.
  OpenActionAfter(folder, " /OpenAction 4 0 R",
                  "4 0 obj\n<< /S /JavaScript /JS (greet) /Next 5 0 R >>\nendobj\n"
                  "5 0 obj\n<< /S /JavaScript /JS (stamp) /rms_watermark (true) /Next 6 0 R >>\nendobj\n"
                  "6 0 obj\n<< /S /JavaScript /JS (chained) >>\nendobj\n");
  QPDF saved;
  saved.processFile((folder + "/out.pdf").c_str());
  for (QPDFObjectHandle object : saved.getAllObjects()) {
    if (object.isDictionary() && object.hasKey("/JS")) {
      EXPECT_EQ(object.getKey("/JS").getUTF8Value(), "greet");
    }
  }
}

}  // namespace
