// The three thread-less timers and their shared procedure: what each stored
// id reaches, the revocation timer's watch of its context, restarts, and the
// re-probe of the known log servers against the real service program.
#include "shell/Timers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ExtServiceTestSupport.h"
#include "LiveService.h"
#include "PluginFixture.h"
#include "extpolicy/ServiceClient.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsSecurityContext.h"
#include "shell/HostHft.h"
#include "shell/QIPCPlgApp.h"
#include "win32/diagnostics.h"
#include "win32/window.h"

namespace {

// Refuses connections: a log server that no longer answers.
constexpr char16_t kSilentServer[] = u"http://127.0.0.1:1/qxrmsext/qxrmsextservice.asmx";
// An id that none of the three timers is expected to have; a tick with it must do no work.
constexpr UINT_PTR kForeignId = 0x7FFFFFF0;

// The arguments of one call to the completion hook, kept so that tests can check what was passed
// on.
struct CompletionCall {
  HWND window;
  UINT message;
  UINT_PTR id;
  DWORD time;
};
// Global because the hook is a plain function that cannot carry a fixture. SetUp empties it, as
// does each round of the first test.
std::vector<CompletionCall> g_completions;
void RecordCompletion(HWND window, UINT message, UINT_PTR id, DWORD time) {
  g_completions.push_back({window, message, id, time});
}

void ForgetAllKnownLogServers() {
  // Takes the first entry until none is left. The name is copied into a string of its own, so the
  // argument does not depend on the entry being removed.
  while (theApp.GetKnownLogServerCount() > 0) {
    const std::u16string server = theApp.GetKnownLogServer(0);
    theApp.RemoveKnownLogServer(server.c_str());
  }
}

// A snapshot in the application's own order, so one comparison checks both content and order.
std::vector<std::u16string> KnownLogServers() {
  std::vector<std::u16string> servers;
  for (int32_t i = 0; i < theApp.GetKnownLogServerCount(); ++i) servers.push_back(theApp.GetKnownLogServer(i));
  return servers;
}

// Fixture with a hand-driven timer clock, a recording completion hook and document contexts that
// it owns. Its timer counts are relative to the number found at the start.
class TimersTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    // Time moves only when a test calls AdvanceTimerClock, so intervals of up to 50 seconds are
    // tested exactly and without waiting.
    qw::UseManualTimerClock();
    timersBefore_ = qw::TimerCount();
    // An array that already exists is used and left alone; one made here is noted, so that
    // TearDown destroys it.
    if (!theApp.m_docContexts) {
      theApp.m_docContexts = HostPtrArrayNew();
      ownsContextArray_ = true;
    }
    ForgetAllKnownLogServers();
    g_completions.clear();
    SetCompletePendingRevocationHook(&RecordCompletion);
  }
  void TearDown() override {
    // Timers and the watched context go first, before the contexts are freed, so no timer is left
    // with a pointer to a freed one.
    theApp.StopRevocationTimer();
    theApp.StopDeferredRevocationTimer();
    theApp.StopLogServerCheckTimer();
    theApp.SetRevocationTimerContext(nullptr);
    theApp.m_printing = 0;
    SetCompletePendingRevocationHook(nullptr);
    // The application's array holds plain pointers, so each context leaves it before clear()
    // deletes the object.
    for (auto& context : contexts_) Vanish(context.get());
    contexts_.clear();
    if (ownsContextArray_) {
      HostPtrArrayDestroy(theApp.m_docContexts);
      theApp.m_docContexts = nullptr;
    }
    ForgetAllKnownLogServers();
    // Checked after the three timers were stopped, so a higher count means a restart lost track of
    // an earlier timer.
    EXPECT_EQ(qw::TimerCount(), timersBefore_) << "a timer outlived its test";
    qw::UseRealTimerClock();
    qtest::PluginTest::TearDown();
  }

  // An open document's context with its security context.
  RmsDocContext* AddContext(uint32_t interval = kDefaultRevocationCheckInterval, std::u16string serviceUrl = u"") {
    auto context = std::make_unique<RmsDocContext>();
    context->securityContext = new RmsSecurityContext;
    context->securityContext->SetRevocationCheckInterval(interval);
    context->securityContext->SetServiceUrl(std::move(serviceUrl));
    // Gives the context requests to send, so a tick on a live context has something to ask about.
    context->securityContext->SetRevocationRequests(u"<content/>", u"<user/>");
    HostPtrArrayAdd(theApp.m_docContexts, context.get());
    // Moving the unique_ptr does not move the context, so the pointer in the application's array
    // and the one returned stay valid as the vector grows.
    contexts_.push_back(std::move(context));
    return contexts_.back().get();
  }
  // Takes the context out of the application object's array, as a closed
  // document's is, without telling the timer.
  static void Vanish(RmsDocContext* context) {
    // Runs backwards, so removing an entry does not shift those still to be visited.
    for (int32_t i = HostPtrArrayGetSize(theApp.m_docContexts) - 1; i >= 0; --i)
      if (HostPtrArrayGetAt(theApp.m_docContexts, i) == context) HostPtrArrayRemoveAt(theApp.m_docContexts, i, 1);
  }
  // Calls the shared procedure directly, without clock or message loop. The fixed time 1234 must
  // turn up unchanged in the recorded completion.
  static void Tick(UINT_PTR id) { PluginTimerProc(nullptr, WM_TIMER, id, 1234); }
  static bool Running(UINT_PTR id) { return id != kTimerNotRunning; }

  size_t timersBefore_ = 0;
  bool ownsContextArray_ = false;
  std::vector<std::unique_ptr<RmsDocContext>> contexts_;
};

TEST_F(TimersTest, EachStoredIdReachesOnlyItsOwnWork) {
  // The work of each timer made visible: the revocation check stops a timer
  // whose context has vanished, the deferred revocation calls its
  // completion, the log-server check forgets a server that does not answer.
  enum Which { kRevocation, kDeferred, kLogServers, kNone };
  // A round starts all three timers, ticks one id and checks that the work of the other two has
  // not happened. The last round uses an id that belongs to none.
  for (Which which : {kRevocation, kDeferred, kLogServers, kNone}) {
    SCOPED_TRACE(static_cast<int>(which));
    RmsDocContext* context = AddContext();
    theApp.SetRevocationTimerContext(context);
    theApp.StartRevocationTimer();
    theApp.StartDeferredRevocationTimer();
    theApp.StartLogServerCheckTimer();
    ASSERT_TRUE(Running(theApp.m_revocationTimer));
    ASSERT_TRUE(Running(theApp.m_deferredRevocationTimer));
    ASSERT_TRUE(Running(theApp.GetLogServerCheckTimer()));
    theApp.AddKnownLogServer(kSilentServer);
    // Removed from the array but still owned by the fixture. The revocation tick finds it gone and
    // stops its timer; the pointer remains good for the comparison below.
    Vanish(context);
    g_completions.clear();

    // The order must follow the enum, since the round's value is the index. The ids are saved
    // before the tick because a timer that stops loses its stored id.
    const UINT_PTR ids[] = {theApp.m_revocationTimer, theApp.m_deferredRevocationTimer, theApp.GetLogServerCheckTimer(),
                            kForeignId};
    Tick(ids[which]);

    EXPECT_EQ(Running(theApp.m_revocationTimer), which != kRevocation);
    // Stopping itself also drops the watch; in the other rounds the vanished context is still the
    // watched one, as nothing has looked at it yet.
    EXPECT_EQ(theApp.GetRevocationTimerContext(), which == kRevocation ? nullptr : context);
    ASSERT_EQ(g_completions.size(), which == kDeferred ? 1u : 0u);
    if (which == kDeferred) {
      EXPECT_EQ(g_completions[0].window, nullptr);
      EXPECT_EQ(g_completions[0].message, WM_TIMER);
      EXPECT_EQ(g_completions[0].id, ids[kDeferred]);
      EXPECT_EQ(g_completions[0].time, 1234u);
    }
    EXPECT_EQ(theApp.IsKnownLogServer(kSilentServer) != 0, which != kLogServers);
    // The deferred timer is stopped by its completion, never by the tick.
    EXPECT_EQ(theApp.m_deferredRevocationTimer, ids[kDeferred]);
    EXPECT_EQ(theApp.GetLogServerCheckTimer(), ids[kLogServers]);

    // Everything is stopped and forgotten, so the next round starts from the same state.
    theApp.StopRevocationTimer();
    theApp.StopDeferredRevocationTimer();
    theApp.StopLogServerCheckTimer();
    ForgetAllKnownLogServers();
  }
}

TEST_F(TimersTest, TimersFireThroughTheProcedureAtTheirIntervals) {
  RmsDocContext* context = AddContext(5000);
  theApp.SetRevocationTimerContext(context);
  theApp.StartRevocationTimer();
  theApp.StartDeferredRevocationTimer();
  theApp.StartLogServerCheckTimer();
  theApp.AddKnownLogServer(kSilentServer);
  Vanish(context);

  // The deferred timer is due at 100 ms: nothing at 99, one call at 100. Advancing the clock only
  // makes a timer due; pumping the messages runs the procedure.
  qw::AdvanceTimerClock(99);
  qw::PumpMessages();
  EXPECT_TRUE(g_completions.empty());
  qw::AdvanceTimerClock(1);
  qw::PumpMessages();
  ASSERT_EQ(g_completions.size(), 1u);
  EXPECT_EQ(g_completions[0].id, theApp.m_deferredRevocationTimer);
  // Stopped by hand, as the recording hook does not do it. Left running, it would fire again
  // during the longer steps below.
  theApp.StopDeferredRevocationTimer();

  // 100 + 4899 is 4999 ms, one short of the interval given to AddContext; the next step reaches
  // 5000.
  qw::AdvanceTimerClock(4899);
  qw::PumpMessages();
  EXPECT_TRUE(Running(theApp.m_revocationTimer)) << "the watched document's interval is 5000 ms";
  qw::AdvanceTimerClock(1);
  qw::PumpMessages();
  EXPECT_FALSE(Running(theApp.m_revocationTimer)) << "the context it watched is gone";

  // The clock stands at 5000, so this moves it to 49999; one more millisecond reaches the
  // log-server check's 50000.
  qw::AdvanceTimerClock(49999 - 5000);
  qw::PumpMessages();
  EXPECT_TRUE(theApp.IsKnownLogServer(kSilentServer));
  qw::AdvanceTimerClock(1);
  qw::PumpMessages();
  EXPECT_FALSE(theApp.IsKnownLogServer(kSilentServer));
  EXPECT_TRUE(Running(theApp.GetLogServerCheckTimer())) << "it runs until Unload";
}

// The extended-configuration refresher, a worker, may be the first to find
// a server that logs: the timer it asks for still belongs to the thread of
// the message window, whose loop fires it (a worker has none).
TEST_F(TimersTest, ALogServerCheckAskedForOnAWorkerRunsOnTheMessageWindowsThread) {
  // Created on the test's thread, which therefore becomes the one that has to own the timer.
  theApp.CreateMessageWindow();
  ASSERT_NE(theApp.m_messageWindow, nullptr);
  theApp.AddKnownLogServer(kSilentServer);
  std::thread worker([] { theApp.StartLogServerCheckTimer(); });
  // Joined before the checks, so the worker's request has already been made when they run.
  worker.join();
  EXPECT_FALSE(Running(theApp.GetLogServerCheckTimer())) << "not a timer of the worker";
  EXPECT_EQ(qw::TimerCount(), timersBefore_);
  qw::PumpMessages();  // the window's thread takes the request
  ASSERT_TRUE(Running(theApp.GetLogServerCheckTimer()));
  qw::AdvanceTimerClock(50000);
  qw::PumpMessages();
  EXPECT_FALSE(theApp.IsKnownLogServer(kSilentServer)) << "the check ran on this thread";
  // Stopped while the message window still exists.
  theApp.StopLogServerCheckTimer();
  theApp.DestroyMessageWindow();
}

TEST_F(TimersTest, RevocationTimerNeverOutlivesTheContextItWatches) {
  EXPECT_EQ(theApp.GetRevocationTimerContext(), nullptr);
  theApp.StartRevocationTimer();
  EXPECT_FALSE(Running(theApp.m_revocationTimer)) << "nothing to watch";

  RmsDocContext* watched = AddContext();
  RmsDocContext* other = AddContext();
  theApp.SetRevocationTimerContext(watched);
  theApp.StartRevocationTimer();
  ASSERT_TRUE(Running(theApp.m_revocationTimer));

  // Forgetting another context, or null, must not disturb the watch.
  theApp.ForgetRevocationTimerContext(other);
  theApp.ForgetRevocationTimerContext(nullptr);
  EXPECT_TRUE(Running(theApp.m_revocationTimer));
  EXPECT_EQ(theApp.GetRevocationTimerContext(), watched);

  // Forgetting the watched context stops the timer as well, so no tick can reach a context that is
  // about to go.
  theApp.ForgetRevocationTimerContext(watched);
  EXPECT_FALSE(Running(theApp.m_revocationTimer));
  EXPECT_EQ(theApp.GetRevocationTimerContext(), nullptr);
  EXPECT_EQ(qw::TimerCount(), timersBefore_);

  // A watch whose timer is not running is dropped all the same.
  theApp.SetRevocationTimerContext(other);
  theApp.ForgetRevocationTimerContext(other);
  EXPECT_EQ(theApp.GetRevocationTimerContext(), nullptr);

  // A context without its security context has nothing to check.
  RmsDocContext* bare = AddContext();
  // Deleted and set to null while the context itself stays in the array, so the missing security
  // context alone must make the tick stop the timer.
  delete bare->securityContext;
  bare->securityContext = nullptr;
  theApp.SetRevocationTimerContext(bare);
  theApp.StartRevocationTimer();
  ASSERT_TRUE(Running(theApp.m_revocationTimer));
  Tick(theApp.m_revocationTimer);
  EXPECT_FALSE(Running(theApp.m_revocationTimer));
}

TEST_F(TimersTest, StartingARunningTimerReplacesIt) {
  RmsDocContext* context = AddContext();
  theApp.SetRevocationTimerContext(context);

  theApp.StartRevocationTimer();
  theApp.StartRevocationTimer();
  // Two starts add one timer, so the second start removed the first timer instead of leaving it
  // running without a stored id.
  EXPECT_EQ(qw::TimerCount(), timersBefore_ + 1);
  EXPECT_EQ(theApp.GetRevocationTimerContext(), context) << "a restart keeps the watch";

  theApp.StartDeferredRevocationTimer();
  theApp.StartDeferredRevocationTimer();
  EXPECT_EQ(qw::TimerCount(), timersBefore_ + 2);

  theApp.StartLogServerCheckTimer();
  // The log-server timer behaves differently from the other two: a second start keeps the running
  // timer and its id, so its interval is not begun anew.
  const UINT_PTR logServerTimer = theApp.GetLogServerCheckTimer();
  theApp.StartLogServerCheckTimer();
  EXPECT_EQ(theApp.GetLogServerCheckTimer(), logServerTimer) << "started only when not running";
  EXPECT_EQ(qw::TimerCount(), timersBefore_ + 3);

  // What Unload does: every timer stops, and stopping twice is harmless.
  for (int round = 0; round < 2; ++round) {
    theApp.StopRevocationTimer();
    theApp.StopDeferredRevocationTimer();
    theApp.StopLogServerCheckTimer();
  }
  EXPECT_EQ(qw::TimerCount(), timersBefore_);
  EXPECT_EQ(theApp.m_revocationTimer, kTimerNotRunning);
  EXPECT_EQ(theApp.m_deferredRevocationTimer, kTimerNotRunning);
  EXPECT_EQ(theApp.GetLogServerCheckTimer(), kTimerNotRunning);
  // Stopping the revocation timer clears the watch too, while starting it again, as above, keeps
  // it.
  EXPECT_EQ(theApp.GetRevocationTimerContext(), nullptr);
}

// Against the real service program through the built transport.
class LiveTimersTest : public TimersTest {
 protected:
  static void SetUpTestSuite() {
    // The loopback is never reached through a proxy.
    setenv("no_proxy", "127.0.0.0/8,localhost", 1);
    // Both spellings are set because clients differ in which one they read.
    setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
  }
  void SetUp() override {
    TimersTest::SetUp();
    ASSERT_TRUE(theApp.LoadWebServiceLibrary()) << "the transport library is not in the plugins folder";
    std::string name = std::string("timers_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The test's name becomes part of a folder name, so anything but letters and digits is
    // replaced.
    for (char& c : name)
      if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    dirs_ = exttest::MakeTestDirs(name);
    // Same rule as for the context array: made only when missing, and destroyed only by the
    // fixture that made it.
    if (!theApp.m_cancelEvents) {
      theApp.m_cancelEvents = HostPtrArrayNew();
      ownsCancelEvents_ = true;
    }
  }
  void TearDown() override {
    // Services stop before the base class takes down the state the calls rely on.
    for (auto& service : services_) service->Stop();
    if (ownsCancelEvents_) {
      HostPtrArrayDestroy(theApp.m_cancelEvents);
      theApp.m_cancelEvents = nullptr;
    }
    TimersTest::TearDown();
  }
  itest::LiveService& Start(const std::string& stateDir) {
    // Held by pointer, so a reference returned earlier stays valid when a later Start makes the
    // vector grow.
    services_.push_back(std::make_unique<itest::LiveService>(stateDir));
    EXPECT_TRUE(services_.back()->Started()) << services_.back()->ReadyLine();
    return *services_.back();
  }
  void LogUsage(const std::string& stateDir) {
    // Uses the command-line tool to turn on usage logging in this state folder. The last argument
    // is handed over separately, as the password option reads from standard input.
    const exttest::ToolRun run = exttest::RunTool(
        {"server", "--log-status", "1", "--log-server", "db01.example.com", "--log-database", "RmsLog", "--log-table",
         "Usage", "--log-user", "rmslog", "--log-password-stdin", "--state", stateDir},
        "S3cret");
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  exttest::TestDirs dirs_;
  bool ownsCancelEvents_ = false;
  std::vector<std::unique_ptr<itest::LiveService>> services_;
};

TEST_F(LiveTimersTest, LogServerCheckKeepsOnlyTheServersThatStillAnswer) {
  // A answered once and has stopped; B never listens; C logs usage.
  itest::LiveService& a = Start(dirs_.state);
  // Copied before the service stops, since the address is needed after that.
  const std::u16string serverA = a.Url();
  a.Stop();
  const exttest::TestDirs cDirs = exttest::MakeTestDirs("timers_log_server_c");
  // Logging is configured before the service on this folder starts.
  LogUsage(cDirs.state);
  const std::u16string serverC = Start(cDirs.state).Url();
  // Makes sure that C really reports logging; otherwise its staying in the list would prove
  // nothing.
  ASSERT_TRUE(CallGetLogInfoCount(serverC.c_str()));

  theApp.StartLogServerCheckTimer();
  qw::AdvanceTimerClock(50000);
  qw::PumpMessages();
  EXPECT_TRUE(KnownLogServers().empty()) << "a tick with no known servers does nothing";

  // The two dead servers stand next to each other. A check that removed one and then stepped past
  // the entry moving into its place would leave the second.
  for (const std::u16string& server : {serverA, std::u16string(kSilentServer), serverC})
    theApp.AddKnownLogServer(server.c_str());
  // The timer started above is still running after its empty tick, so another 50000 ms brings the
  // next check.
  qw::AdvanceTimerClock(50000);
  qw::PumpMessages();
  EXPECT_EQ(KnownLogServers(), std::vector<std::u16string>{serverC});
  EXPECT_EQ(HostPtrArrayGetSize(theApp.m_cancelEvents), 0) << "each probe removed its cancel event";
}

TEST_F(LiveTimersTest, RevocationTickWhilePrintingAsksNothing) {
  itest::LiveService& service = Start(dirs_.state);
  RmsDocContext* context = AddContext(kDefaultRevocationCheckInterval, service.Url());
  theApp.SetRevocationTimerContext(context);
  theApp.StartRevocationTimer();

  theApp.m_printing = 1;
  // The tick is dropped but not the watch: timer and context stay, so checks resume once printing
  // has ended.
  Tick(theApp.m_revocationTimer);
  EXPECT_TRUE(Running(theApp.m_revocationTimer));
  EXPECT_EQ(theApp.GetRevocationTimerContext(), context);
  // The calls block until answered, so an asked service has logged by now.
  EXPECT_EQ(service.Log().find("IsContentRevoked"), std::string::npos) << service.Log();
  theApp.m_printing = 0;

  // The counterpart: with a document active and the printing mark cleared, the same tick does
  // reach the service. It also shows that the log search above would have found a call.
  HostDocument document = host().OpenDocumentForTest(u"Z:\\tmp\\Watched.pdf");
  host().SetActiveDocument(document);
  Tick(theApp.m_revocationTimer);
  EXPECT_NE(service.Log().find("IsContentRevoked"), std::string::npos) << service.Log();
  host().CloseDocument(document);
}

}  // namespace
