// The "PPDF File" save-as type and the redaction command gate, through the
// host's Save As offers and command checks with the plug-in's two tables
// registered as Init registers them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FreshProcess.h"
#include "PluginFixture.h"
#include "rms/DocumentRecords.h"
#include "rms/EncryptionDict.h"
#include "rms/PpdfSaveType.h"
#include "rms/RmsSecurityContext.h"
#include "shell/CallbackTables.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"

namespace {

// Puts documents into chosen protection states and checks what the plug-in's callbacks answer,
// partly through the host's offers and command checks and partly by direct calls. SetUp fills and
// registers the two tables; each test then opens documents through Document, which attaches a
// context to theApp's shared list, and queries them. TearDown undoes this per document, so no
// context outlives its test.
class PpdfSaveTypeTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    if (!theApp.m_docContexts) theApp.m_docContexts = HostPtrArrayNew();
    saveAs_ = std::make_unique<SaveAsTypeCallbacks>();
    saveAs_->header.size = sizeof(SaveAsTypeCallbacks);
    FillPpdfSaveAsType(saveAs_.get());
    HostAppRegisterSaveAsType(saveAs_.get());
    gate_ = std::make_unique<CommandGateCallbacks>();
    gate_->header.size = sizeof(CommandGateCallbacks);
    FillRedactionCommandGate(gate_.get());
    gateHandle_ = HostAppRegisterCommandGate(gate_.get());
  }
  void TearDown() override {
    // The handle starts null, and gtest runs TearDown even after a fatal failure in SetUp, so
    // there may be no registration to undo.
    if (gateHandle_) HostAppUnregisterCommandGate(gateHandle_);
    for (HostDocument doc : docs_) {
      // The context is looked up by document handle, so it goes before the close; documents opened
      // without a context pass through here as well.
      theApp.RemoveDocContext(doc);
      host().CloseDocument(doc);
    }
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    qtest::PluginTest::TearDown();
  }

  // A document with a context: ".ppdf" or not, protection removed or not,
  // redaction-protected or not; no context at all with `protectedDoc` false.
  HostDocument Document(const std::u16string& path, bool protectedDoc, bool ppdf, bool removed, bool redaction) {
    HostDocument doc = host().OpenDocumentForTest(path);
    // Recorded before the early return below, so that unprotected documents are closed in TearDown
    // too.
    docs_.push_back(doc);
    if (!protectedDoc) return doc;
    auto* context = new RmsDocContext(ppdf ? 1 : 0);
    context->document = doc;
    context->protectionRemoved = removed ? 1 : 0;
    context->securityContext = new RmsSecurityContext;
    RmsSecurityData data;
    CHostByteString licence(reinterpret_cast<const uint8_t*>("licence"), 7);
    data.SetLicense(licence);
    data.SetV(5);
    data.SetIrmVersion(2);
    PdfDict dict = HostPdfDictNew();
    // Redaction protection is not set on the context directly. The module-wide mode is raised only
    // while the dictionary is written, and LoadSecurityData then reads the result back from it.
    // Without the reset to 0, the mode would carry over to later documents.
    theApp.m_redactionMode = redaction ? 1 : 0;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void; a
    // failed write is reported and the function carries on.
    EXPECT_EQ(data.WriteEncryptDict(&dict, 1, nullptr), 0);
    theApp.m_redactionMode = 0;
    context->securityContext->LoadSecurityData(nullptr, dict);
    EXPECT_EQ(context->securityContext->IsRedactionProtected(), redaction);
    EXPECT_EQ(theApp.AddDocContext(context), 0);
    return doc;
  }

  std::unique_ptr<SaveAsTypeCallbacks> saveAs_;
  std::unique_ptr<CommandGateCallbacks> gate_;
  void* gateHandle_ = nullptr;
  std::vector<HostDocument> docs_;
};

TEST_F(PpdfSaveTypeTest, OfferedOnlyForAStillProtectedPpdfDocument) {
  // The accepted flag is module-wide and never cleared: a fresh process.
  qtest::InFreshProcess([&] {
    CHostWideString filter;
    // Before any document was accepted the filter is answered but not given.
    EXPECT_EQ(PpdfSaveTypeGetFilter(nullptr, "PPDF File", filter), 1);
    EXPECT_TRUE(HostWideStringIsEmpty(filter));

    struct Case {
      const char* name;
      bool protectedDoc, ppdf, removed;
      bool offered;
    };
    // The offered case stays last: once a document is accepted the flag stays set, so the refusals
    // before it run while it is still clear.
    const Case cases[] = {
        {"plain PDF", false, false, false, false},
        {"protected PDF", true, false, false, false},
        {"ppdf, protection removed", true, true, true, false},
        {"ppdf", true, true, false, true},
    };
    // Gives each case its own path, d0.pdf to d3.pdf; the single digit is enough for ten cases.
    // All end in .pdf, so the ppdf cases differ by their context and not by file name.
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      HostDocument doc =
          Document(u"C:\\docs\\d" + std::u16string(1, static_cast<char16_t>(u'0' + n++)) + u".pdf", c.protectedDoc,
                   c.ppdf, c.removed, false);
      const auto offers = host().SaveAsTypesFor(doc);
      if (!c.offered) {
        EXPECT_TRUE(offers.empty());
        continue;
      }
      // Fatal, since offers[0] below needs an element; it leaves only the lambda.
      ASSERT_EQ(offers.size(), 1u);
      EXPECT_EQ(offers[0].name, "PPDF File");
      EXPECT_EQ(offers[0].filter, u"PPDF Files (*.ppdf)|*.ppdf");
      EXPECT_EQ(offers[0].extension, u".ppdf");
    }
    EXPECT_EQ(PpdfSaveTypeAccepted(), 1);
  });
}

TEST_F(PpdfSaveTypeTest, TypeNamesCompareExactly) {
  // Wrong case, a trailing space, a missing letter and an empty name must all be turned down. Both
  // calls share one output, so the single emptiness check covers the two of them.
  for (const char* name : {"ppdf file", "PPDF FILE", "PPDF File ", "PDF File", ""}) {
    SCOPED_TRACE(name);
    CHostWideString out;
    EXPECT_EQ(PpdfSaveTypeGetFilter(nullptr, name, out), 0);
    EXPECT_EQ(PpdfSaveTypeGetExtension(nullptr, name, out), 0);
    EXPECT_TRUE(HostWideStringIsEmpty(out));
  }
  // The output is null as well, so the name has to be rejected before anything is written.
  EXPECT_EQ(PpdfSaveTypeGetExtension(nullptr, nullptr, nullptr), 0);
  CHostWideString extension;
  EXPECT_EQ(PpdfSaveTypeGetExtension(nullptr, "PPDF File", extension), 1);
  EXPECT_EQ(std::u16string(extension.Text()), u".ppdf");
  EXPECT_EQ(PpdfSaveTypeSlot6Default(nullptr), 0);
  EXPECT_EQ(PpdfSaveTypeSlot7Default(nullptr), 1);
  EXPECT_EQ(PpdfSaveTypeSlot15Default(nullptr), 0);
}

TEST_F(PpdfSaveTypeTest, RedactionCommandsAreDisabledOnlyOnRedactionProtectedDocuments) {
  struct Case {
    const char* name;
    bool protectedDoc, redaction;
    bool disabled;
  };
  const Case cases[] = {
      {"unprotected", false, false, false},
      {"protected without redaction protection", true, false, false},
      {"redaction-protected", true, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostDocument doc = Document(u"C:\\docs\\g" + std::u16string(1, static_cast<char16_t>(u'0' + n++)) + u".pdf",
                                c.protectedDoc, false, false, c.redaction);
    // The command query names no document, so the active one decides the answer.
    host().SetActiveDocument(doc);
    // The lower-case spelling shows that command names match regardless of case, unlike the save
    // type's name.
    for (const char* command : {"Protect_Redaction_Mark", "Protect_Redaction_MarkPages", "protect_redaction_mark"}) {
      EXPECT_EQ(host().QueryCommandEnabled(command), !c.disabled) << command;
    }
    // Other commands are never the gate's.
    EXPECT_TRUE(host().QueryCommandEnabled("Protect_Redaction_Apply"));
    // One extra character is enough to miss: the gate compares whole names, not prefixes.
    EXPECT_TRUE(host().QueryCommandEnabled("Protect_Redaction_Mark_"));
  }
}

// A state other than the host's query leaves the command alone.
TEST_F(PpdfSaveTypeTest, OnlyTheQueryStateIsActedOn) {
  // Redaction-protected on purpose, so that a command left alone below can only be due to the
  // state or the name.
  HostDocument doc = Document(u"C:\\docs\\state.pdf", true, false, false, true);
  host().SetActiveDocument(doc);
  // Keeps every SetEnabled call, which tells a command never touched from one set to the value it
  // already had.
  struct Recorder : HostCommand {
    void SetEnabled(int32_t enabled) override { calls.push_back(enabled); }
    std::vector<int32_t> calls;
  } command;
  EXPECT_EQ(GateRedactionCommands(nullptr, "Protect_Redaction_Mark", 0, &command), 0);
  EXPECT_EQ(GateRedactionCommands(nullptr, "Protect_Redaction_Mark", 1, &command), 0);
  EXPECT_TRUE(command.calls.empty());
  // State -1 is the query: the gate answers 1 and calls SetEnabled exactly once, with 0.
  EXPECT_EQ(GateRedactionCommands(nullptr, "PROTECT_REDACTION_MARKPAGES", -1, &command), 1);
  EXPECT_EQ(command.calls, std::vector<int32_t>{0});
  EXPECT_EQ(GateRedactionCommands(nullptr, nullptr, -1, &command), 0);
}

}  // namespace
