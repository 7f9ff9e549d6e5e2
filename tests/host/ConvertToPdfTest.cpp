// The host's conversion to PDF (text and pictures into real PDFs, other
// kinds refused with their code, targets never half-written) and its
// progress windows with the user who watches and cancels them.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <string>

#include "HostEntryTestSupport.h"
#include "StateDir.h"
#include "host/host.h"
#include "win32/paths.h"
#include "win32/settings.h"

namespace {

namespace fs = std::filesystem;
using namespace qhost;
using hosttest::Get;

// Each test gets a freshly started host and a scratch directory named after itself. Convert writes
// a target through the host's entry and Pages reads it back with qpdf, so page counts and sizes
// are judged by a second library and not by the host's own word.
class ConvertToPdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::Instance().Start();
    dir_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Office documents need LibreOffice; these tests run as if it is absent.
    qw::SetSetting("HOST_OFFICE_PROGRAM", dir_ + "/no-office");
  }
  void TearDown() override { Host::Instance().Shutdown(); }

  // Returns the entry's code. The tests below pin down 0 for success, 1 for a kind the host does
  // not convert, 2 for a source that is missing or is not what its name says, and 3 for a target
  // that already exists. The converted paths are temporaries that live until the call has
  // returned.
  int32_t Convert(const std::string& source, const std::string& target) {
    return Get<entries::HostAppConvertToPdf>()(qw::NativePathToWin(source).c_str(),
                                               qw::NativePathToWin(target).c_str(), nullptr, 1, 0, 0);
  }

  // Pages of a PDF with their media boxes' widths and heights.
  static std::vector<std::pair<double, double>> Pages(const std::string& path) {
    QPDF pdf;
    // qpdf throws on a file it cannot read as a PDF, so a damaged target ends the test here.
    pdf.processFile(path.c_str());
    std::vector<std::pair<double, double>> pages;
    for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
      // Items 2 and 3 of the box are its right and top edges. They equal the width and height as
      // long as the box starts at 0 0.
      auto box = page.getObjectHandle().getKey("/MediaBox");
      pages.emplace_back(box.getArrayItem(2).getNumericValue(), box.getArrayItem(3).getNumericValue());
    }
    return pages;
  }

  // Returns void because ASSERT_TRUE needs that. A failed save leaves this helper only; the
  // calling test goes on.
  void WritePicture(const std::string& path, const char* type, int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    // The colour is red, green, blue, alpha from the high byte down. The picture has no alpha
    // channel, so the last byte has no effect.
    gdk_pixbuf_fill(pixbuf, 0x3366CCFF);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), type, nullptr, nullptr)) << type;
    g_object_unref(pixbuf);
  }

  std::string dir_;
};

TEST_F(ConvertToPdfTest, PlainTextBecomesPagesOfText) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t pages;
  };
  std::string longText;
  // With 62 lines a page, 130 lines fill two pages (124 lines) and put 6 on a third.
  for (int i = 0; i < 130; ++i) longText += "line " + std::to_string(i) + "\r\n";
  // The UTF-16 case gives its length, 6, because a zero byte would otherwise end the string. Its
  // literal is split after \xFE since A and B are hex digits and would be read into the escape.
  const Case cases[] = {
      {"short.txt", "Quarterly figures\nsecond line\n", 1},
      {"empty.text", "", 1},
      {"long.txt", longText, 3},                       // 62 lines a page
      {"feed.txt", "first page\fsecond page", 2},      // a form feed starts a page
      {"utf16.txt", std::string("\xFF\xFE" "A\0B\0", 6), 1},
      {"latin.txt", "caf\xE9 na\xEFve", 1},            // not UTF-8: read as Windows-1252
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir_ + "/" + c.name;
    // The target's name is built from the source's, so the cases do not meet each other's output,
    // which would be refused with code 3.
    const std::string target = source + ".pdf";
    hosttest::WriteFile(source, c.bytes);
    ASSERT_EQ(Convert(source, target), 0) << LastConversionError();
    EXPECT_EQ(Pages(target).size(), c.pages);
    // A4 in whole points. The empty file is held to this too: it still gives one page.
    EXPECT_EQ(Pages(target)[0], (std::pair<double, double>(595, 842)));
    EXPECT_EQ(hosttest::ReadFile(source), c.bytes) << "the source is only read";
  }
  const std::string text = hosttest::ReadFile(dir_ + "/short.txt.pdf");
  // qpdf also accepts a header that stands a little way into the file, so the loop above does not
  // prove that the PDF starts at byte 0.
  EXPECT_EQ(text.compare(0, 5, "%PDF-"), 0);
}

TEST_F(ConvertToPdfTest, APictureFillsOnePageOfItsSize) {
  WritePicture(dir_ + "/photo.png", "png", 96, 48);
  WritePicture(dir_ + "/photo.jpg", "jpeg", 192, 96);
  WritePicture(dir_ + "/photo.bmp", "bmp", 40, 80);
  WritePicture(dir_ + "/photo.tiff", "tiff", 20, 20);
  // GIF is read, not written, by the picture library: a 1 x 1 picture by hand.
  hosttest::WriteFile(dir_ + "/dot.gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\xFF\xFF\x00\x00\x00"
                                                     "!\xF9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00"
                                                     "\x00\x02\x02\x44\x01\x00;",
                                                     43));
  // A pixel becomes 0.75 points, that is 96 pixels to an inch: 96 x 48 gives 72 x 36, 40 x 80
  // gives 30 x 60, and the single GIF pixel 0.75 x 0.75.
  const std::pair<const char*, std::pair<double, double>> cases[] = {
      {"photo.png", {72, 36}}, {"photo.jpg", {144, 72}}, {"photo.bmp", {30, 60}},
      {"photo.tiff", {15, 15}}, {"dot.gif", {0.75, 0.75}}};
  for (const auto& [name, size] : cases) {
    SCOPED_TRACE(name);
    const std::string target = dir_ + "/" + name + ".pdf";
    ASSERT_EQ(Convert(dir_ + "/" + name, target), 0) << LastConversionError();
    const auto pages = Pages(target);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NEAR(pages[0].first, size.first, 0.01);
    EXPECT_NEAR(pages[0].second, size.second, 0.01);
  }
}

// Code 1 goes by the kind: the .docx is refused because no office program is there. Code 2 needs a
// look at the file: broken.png has a known ending but no picture in it, and missing.txt is never
// created. For exists.txt the source is good and the target's place is taken.
TEST_F(ConvertToPdfTest, WhatTheHostCannotConvertFailsWithItsCodeAndWritesNothing) {
  hosttest::WriteFile(dir_ + "/report.docx", "PK not really");
  hosttest::WriteFile(dir_ + "/page.html", "<html><body>hi</body></html>");
  hosttest::WriteFile(dir_ + "/archive.zip", "PK");
  hosttest::WriteFile(dir_ + "/broken.png", "this is no picture");
  hosttest::WriteFile(dir_ + "/binary.txt", std::string("\x01\x00\x02\x00", 4));
  hosttest::WriteFile(dir_ + "/exists.txt", "text");
  hosttest::WriteFile(dir_ + "/exists.txt.pdf", "keep me");
  const struct {
    const char* name;
    int32_t code;
  } cases[] = {{"report.docx", 1}, {"page.html", 1}, {"archive.zip", 1}, {"broken.png", 2},
               {"binary.txt", 2},  {"missing.txt", 2}, {"exists.txt", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_ + "/" + c.name + ".pdf";
    EXPECT_EQ(Convert(dir_ + "/" + c.name, target), c.code);
    EXPECT_FALSE(LastConversionError().empty());
    // With code 3 the target was there before the call and has to stay, which is checked by its
    // content after the loop.
    if (c.code != 3) {
      EXPECT_FALSE(fs::exists(target));
    }
  }
  EXPECT_EQ(hosttest::ReadFile(dir_ + "/exists.txt.pdf"), "keep me");
  // Nothing of a conversion is left beside the targets.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".converting"), std::string::npos) << entry.path();
  }
}

TEST_F(ConvertToPdfTest, TheWatchingUserSeesProgressAndCancelsAWindowWithACancelButton) {
  auto create = Get<entries::HostProgressCreate>();
  auto setRange = Get<entries::HostProgressSetRange>();
  auto setPos = Get<entries::HostProgressSetPos>();
  auto pump = Get<entries::HostProgressPump>();
  auto cancelled = Get<entries::HostProgressIsCancelled>();
  auto destroy = Get<entries::HostProgressDestroy>();
  std::vector<int32_t> seen;
  // The watcher's return value is the user's answer: true presses Cancel, here once a window's
  // position reaches 2.
  Host::Instance().SetProgressWatcher([&seen](const ProgressRecord& record) {
    seen.push_back(record.position);
    return record.position >= 2;
  });
  HostProgress withCancel = create(nullptr, 1);
  HostProgress without = create(nullptr, 0);
  setRange(withCancel, 0, 5);
  // Positions 0, 1 and 2 are set, with a pump before each. The cancel is in force at the check
  // after position 2, so the loop ends before a fourth pump; hence the position 2 and 3 pumps
  // expected below.
  for (int32_t pos = 0; pos < 4 && !cancelled(withCancel); ++pos) {
    pump(withCancel);
    setPos(withCancel, pos);
  }
  EXPECT_TRUE(cancelled(withCancel));
  // Position 3 is past the watcher's limit, so its answer would be to cancel. The missing button
  // alone keeps this window going.
  setPos(without, 3);
  pump(without);
  EXPECT_FALSE(cancelled(without)) << "a window without a Cancel button is not cancelled";
  destroy(withCancel);
  destroy(without);
  // The records outlive the windows: both are still listed after destroy, in the order of
  // creation, with open now false.
  const auto windows = Host::Instance().ProgressWindows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].high, 5);
  EXPECT_EQ(windows[0].position, 2);
  EXPECT_EQ(windows[0].pumps, 3);
  EXPECT_TRUE(windows[0].cancelled);
  EXPECT_FALSE(windows[0].open);
  EXPECT_FALSE(seen.empty());
  // The watcher refers to the local vector seen, so it is taken off before that vector goes.
  Host::Instance().SetProgressWatcher(nullptr);
}

}  // namespace
