/*
 * Drives wrappers in rmsclient against recording fakes to check how the client's functions are
 * bound by name and what an unbound one returns. AllCalls pairs every function name with its fake,
 * a wrapper call with fixed arguments and a check of what the fake received. A test puts names
 * into g_known and binds through ResolveKnown; ExpectBoundExactly then runs the whole table and
 * sorts the calls that arrive from those that fail. The fakes, g_known and the bindings are
 * process-wide, so the fixture resets all three before and after each test.
 */
#include "rms/RmsClientApi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// A stand-in for one client function: the type of the wrapper W gives the
// signature; it records its calls and arguments and returns its own result.
template <auto W, typename F = decltype(W)>
struct FakeClientFunction;

// Matches only functions that return HRESULT; for anything else the primary template stays
// undefined and MakeCall does not compile. The statics belong to W and not to its signature, so
// IpcProtectWindow and IpcUnprotectWindow count separately although both take one HWND.
template <auto W, typename... A>
struct FakeClientFunction<W, HRESULT (*)(A...)> {
  using Args = std::tuple<A...>;
  static inline int calls = 0;
  static inline Args lastArgs{};
  static inline HRESULT result = S_OK;

  // Being static, it has a plain function address that MakeCall can turn into a void*. It stores
  // the arguments but never follows a pointer among them, which is why invented handles are fine
  // here.
  static HRESULT Call(A... args) {
    ++calls;
    lastArgs = Args(args...);
    return result;
  }
};

// One client function as the tests drive it.
struct ClientCall {
  std::string name;                     // the exported name, as the client documents it
  void* fake;                           // what a resolver hands out for that name
  HRESULT fakeResult;                   // what the fake returns
  std::function<HRESULT()> call;        // calls the wrapper with this case's arguments
  std::function<int()> fakeCalls;       // times the fake ran
  std::function<bool()> fakeSawArgs;    // the fake received exactly this case's arguments
  std::function<void()> resetFake;
};

// The tuple takes its types from W's parameters, so the values are converted once, and the wrapper
// call and the later comparison use equal copies. Pointers, texts included, are compared by
// address and not by content.
template <auto W, typename... V>
ClientCall MakeCall(const char* name, V... values) {
  using Fake = FakeClientFunction<W>;
  static DWORD nextResult = 0x8004F100u;
  // Each fake fails with its own code, so a result also shows that the
  // wrapper passes the client's failures through unchanged.
  Fake::result = static_cast<HRESULT>(nextResult++);
  const typename Fake::Args args{values...};
  return ClientCall{
      name,
      reinterpret_cast<void*>(&Fake::Call),
      Fake::result,
      [args] { return std::apply(W, args); },
      [] { return Fake::calls; },
      [args] { return Fake::lastArgs == args; },
      [] {
        // result stays as it is: MakeCall sets it once and copies it into fakeResult, so clearing
        // it here would make every later comparison with fakeResult fail.
        Fake::calls = 0;
        Fake::lastArgs = {};
      },
  };
}

template <typename H>
H FakeHandle(uintptr_t n) {
  // Gives distinct values that are not null, such as 0x100 for 1 and 0x500 for 5. They name no
  // real object and must not be dereferenced.
  return reinterpret_cast<H>(n * 0x100);
}

// Distinct values for the arguments, so a wrapper that swaps two of the same
// type is caught.
IPC_CONNECTION_INFO g_connection;
// These objects count only by their addresses. Where a call takes two arguments of one type, as
// with g_qword and g_qword2, it needs two objects, or a swap would go unnoticed.
IPC_PROMPT_CONTEXT g_prompt;
IPC_TEMPLATE_ISSUER g_issuer;
IPC_BUFFER g_license;
IPC_TEMPLATE_ISSUER_LIST* g_issuerList;
IPC_TEMPLATE_LIST* g_templateList;
IPC_LICENSE_HANDLE g_licenseOut;
IPC_KEY_HANDLE g_keyOut;
IPC_FILE_HANDLE g_fileOut;
IPC_BUFFER* g_bufferOut;
LPVOID g_valueOut;
LPWSTR g_textOut;
BOOL g_granted;
DWORD g_dword;
DWORD g_dword2;
ULONGLONG g_qword;
ULONGLONG g_qword2;
BYTE g_in[16];
BYTE g_out[32];
const WCHAR kText[] = u"text";
// A second text because IpcfEncryptFile takes two, and the same pointer twice would hide an
// exchange.
const WCHAR kText2[] = u"text2";

const IPC_KEY_HANDLE kKey = FakeHandle<IPC_KEY_HANDLE>(1);
const IPC_LICENSE_HANDLE kLicense = FakeHandle<IPC_LICENSE_HANDLE>(2);
const IPC_FILE_HANDLE kFile = FakeHandle<IPC_FILE_HANDLE>(3);
const HWND kWindow = FakeHandle<HWND>(4);
const HANDLE kSystemFile = FakeHandle<HANDLE>(5);

// Every client function; the names are written out as the client exports
// them, independently of the binding code.
const std::vector<ClientCall>& AllCalls() {
  // Built once, on first use, and shared by all tests. The read offset 0x100000000 needs 33 bits:
  // a wrapper that cut it to a DWORD would pass 0 and fail the argument check. A new client
  // function needs a row here, otherwise the name comparison with RmsClientExportNames fails.
  static const std::vector<ClientCall> calls = {
      MakeCall<&rmsclient::IpcGetTemplateIssuerList>("IpcGetTemplateIssuerList", &g_connection, DWORD{3},
                                          &g_prompt, &g_issuerList),
      MakeCall<&rmsclient::IpcGetTemplateList>("IpcGetTemplateList", &g_connection, DWORD{1}, LCID{1033},
                                    &g_prompt, &g_templateList),
      MakeCall<&rmsclient::IpcCreateLicenseFromScratch>("IpcCreateLicenseFromScratch", &g_issuer, DWORD{5},
                                             &g_licenseOut),
      MakeCall<&rmsclient::IpcCreateLicenseFromTemplateID>("IpcCreateLicenseFromTemplateID", kText, DWORD{6},
                                                &g_licenseOut),
      MakeCall<&rmsclient::IpcSetLicenseProperty>("IpcSetLicenseProperty", kLicense, DWORD{4}, BOOL{TRUE},
                                       static_cast<LPCVOID>(&g_dword)),
      MakeCall<&rmsclient::IpcGetLicenseProperty>("IpcGetLicenseProperty", kLicense, DWORD{8}, LCID{1031},
                                       &g_valueOut),
      MakeCall<&rmsclient::IpcGetSerializedLicenseProperty>("IpcGetSerializedLicenseProperty", &g_license,
                                                 DWORD{7}, kKey, LCID{1036}, &g_valueOut),
      MakeCall<&rmsclient::IpcSerializeLicense>("IpcSerializeLicense", static_cast<LPCVOID>(kLicense),
                                     DWORD{2}, DWORD{8}, &g_prompt, &g_keyOut, &g_bufferOut),
      MakeCall<&rmsclient::IpcGetKey>("IpcGetKey", &g_license, DWORD{9}, &g_prompt,
                           static_cast<LPVOID>(&g_dword), &g_keyOut),
      MakeCall<&rmsclient::IpcGetKeyProperty>("IpcGetKeyProperty", kKey, DWORD{2}, LCID{1041}, &g_valueOut),
      MakeCall<&rmsclient::IpcAccessCheck>("IpcAccessCheck", kKey, kText, &g_granted),
      MakeCall<&rmsclient::IpcEncrypt>("IpcEncrypt", kKey, DWORD{11}, BOOL{TRUE}, +g_in, DWORD{13}, +g_out,
                            DWORD{29}, &g_dword),
      MakeCall<&rmsclient::IpcDecrypt>("IpcDecrypt", kKey, DWORD{17}, BOOL{FALSE}, +g_in, DWORD{19}, +g_out,
                            DWORD{31}, &g_dword2),
      MakeCall<&rmsclient::IpcProtectWindow>("IpcProtectWindow", kWindow),
      MakeCall<&rmsclient::IpcUnprotectWindow>("IpcUnprotectWindow", kWindow),
      MakeCall<&rmsclient::IpcfIsFileEncrypted>("IpcfIsFileEncrypted", kText, &g_dword),
      MakeCall<&rmsclient::IpcfGetSerializedLicenseFromFile>("IpcfGetSerializedLicenseFromFile", kText,
                                                  &g_bufferOut),
      MakeCall<&rmsclient::IpcfOpenFileOnHandle>("IpcfOpenFileOnHandle", kSystemFile, &g_prompt, DWORD{23},
                                      &g_fileOut),
      MakeCall<&rmsclient::IpcfReadFile>("IpcfReadFile", kFile, ULONGLONG{0x100000000}, DWORD{9},
                              static_cast<LPVOID>(g_out), &g_dword),
      MakeCall<&rmsclient::IpcfWriteFile>("IpcfWriteFile", kFile, ULONGLONG{0x6400000}, DWORD{37},
                               static_cast<LPCVOID>(g_in), &g_dword2),
      MakeCall<&rmsclient::IpcfSetEndOfFile>("IpcfSetEndOfFile", kFile, ULONGLONG{41}),
      MakeCall<&rmsclient::IpcfLogicalFileRangeToRawFileRange>("IpcfLogicalFileRangeToRawFileRange", kFile,
                                                    ULONGLONG{43}, ULONGLONG{47}, &g_qword,
                                                    &g_qword2),
      MakeCall<&rmsclient::IpcfEncryptFile>("IpcfEncryptFile", kText, static_cast<LPCVOID>(kLicense),
                                 DWORD{1}, DWORD{32}, &g_prompt, kText2, &g_textOut),
      MakeCall<&rmsclient::IpcSetGlobalProperty>("IpcSetGlobalProperty", DWORD{5},
                                      static_cast<LPCVOID>(&g_dword)),
      MakeCall<&rmsclient::IpcGetErrorMessageText>("IpcGetErrorMessageText", IPC_E_SERVER_UNREACHABLE,
                                        DWORD{53}, &g_textOut),
      MakeCall<&rmsclient::IpcFreeMemory>("IpcFreeMemory", static_cast<LPVOID>(&g_dword)),
      MakeCall<&rmsclient::IpcCloseHandle>("IpcCloseHandle", static_cast<IPC_HANDLE>(kKey)),
  };
  return calls;
}

// The names the resolver of the current test knows.
std::set<std::string> g_known;

// A plain function has no state of its own, so the test's choice reaches it through g_known. A
// null return is how it tells the binder that the client lacks the export.
void* ResolveKnown(const char* name) {
  if (!g_known.contains(name)) {
    return nullptr;
  }
  for (const ClientCall& c : AllCalls()) {
    if (c.name == name) {
      return c.fake;
    }
  }
  // Reached only when g_known holds a name that has no row in AllCalls.
  return nullptr;
}

std::set<std::string> AllNames() {
  std::set<std::string> names;
  for (const ClientCall& c : AllCalls()) {
    names.insert(c.name);
  }
  return names;
}

class RmsClientApiTest : public ::testing::Test {
 protected:
  // The bindings outlive a test, so they are cleared on both sides: here against whatever ran
  // earlier, in TearDown for whatever runs next.
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }

  static void Reset() {
    UnbindRmsClientApi();
    g_known.clear();
    for (const ClientCall& c : AllCalls()) {
      c.resetFake();
    }
  }

  // g_known has to be filled before the bind, because the resolver reads it while binding. The
  // result is the number of functions bound. Nothing is unbound first, so repeated calls also test
  // that old bindings go away.
  size_t BindKnowing(std::set<std::string> names) {
    g_known = std::move(names);
    return BindRmsClientApi(&ResolveKnown);
  }

  // Every function the resolver knew reaches its fake with its arguments and
  // returns the fake's result; every other one fails without calling out.
  static void ExpectBoundExactly(const std::set<std::string>& bound) {
    for (const ClientCall& c : AllCalls()) {
      SCOPED_TRACE(c.name);
      // Without this reset the count of 1 below would hold only for the first pass; several tests
      // run this loop more than once.
      c.resetFake();
      const HRESULT hr = c.call();
      if (bound.contains(c.name)) {
        EXPECT_EQ(hr, c.fakeResult);
        EXPECT_EQ(c.fakeCalls(), 1);
        // The count alone would also accept a wrapper that reaches its own fake with two arguments
        // exchanged.
        EXPECT_TRUE(c.fakeSawArgs());
      } else {
        EXPECT_EQ(hr, RMS_E_CLIENT_NOT_BOUND);
        EXPECT_EQ(c.fakeCalls(), 0);
      }
    }
  }
};

TEST(RmsClientApiNames, TableHoldsEveryDocumentedClientFunctionOnce) {
  const auto exported = RmsClientExportNames();
  const std::set<std::string> unique(exported.begin(), exported.end());
  // The set drops duplicates, so only the sizes can reveal a name listed twice. The next check
  // compares both ways and catches missing names as well as extra ones.
  EXPECT_EQ(unique.size(), exported.size()) << "an exported name is listed twice";
  EXPECT_EQ(unique, AllNames());
}

// A call of a function the client did not export fails as the system's
// missing export does, and touches none of its outputs.
TEST_F(RmsClientApiTest, AnUnboundCallFailsAsAMissingExportAndWritesNothing) {
  // One function is bound on purpose, so the failures below come from the single missing names and
  // not from an empty table.
  BindKnowing({"IpcFreeMemory"});
  // A pointer that is not null, so a wrapper that cleared its output on failure would be noticed;
  // the 77 below does the same for a number.
  LPWSTR text = reinterpret_cast<LPWSTR>(&g_dword);
  // Spelled out from the system error instead of RMS_E_CLIENT_NOT_BOUND, which pins the value that
  // ExpectBoundExactly only uses by name.
  EXPECT_EQ(rmsclient::IpcGetErrorMessageText(IPC_E_SERVER_UNREACHABLE, 0, &text),
            HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(text, reinterpret_cast<LPWSTR>(&g_dword)) << "the output is left as it was";
  DWORD status = 77;
  const HRESULT hr = rmsclient::IpcfIsFileEncrypted(u"C:\\x.pdf", &status);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(status, 77u);
}

TEST_F(RmsClientApiTest, EveryFunctionFailsWhileUnbound) {
  ExpectBoundExactly({});
}

TEST_F(RmsClientApiTest, EachNameBindsOnlyItsOwnFunction) {
  for (const std::string& name : AllNames()) {
    SCOPED_TRACE(name);
    // Each round must also drop the name bound in the round before. With 27 rows this makes 27
    // binds and 27 calls after each, 729 in all, so a name wired to the wrong function shows up.
    EXPECT_EQ(BindKnowing({name}), 1u);
    ExpectBoundExactly({name});
  }
}

TEST_F(RmsClientApiTest, ResolverKnowingSomeNamesBindsThoseAndLeavesTheRestFailing) {
  const std::set<std::string> some = {"IpcGetKey", "IpcEncrypt", "IpcfReadFile", "IpcFreeMemory"};
  EXPECT_EQ(BindKnowing(some), some.size());
  ExpectBoundExactly(some);
}

TEST_F(RmsClientApiTest, RebindingReplacesEarlierBindings) {
  EXPECT_EQ(BindKnowing(AllNames()), AllCalls().size());
  const std::set<std::string> fewer = {"IpcProtectWindow", "IpcCloseHandle"};
  // Going from all 27 functions to 2 must leave the other 25 failing again, not bound to their old
  // addresses.
  EXPECT_EQ(BindKnowing(fewer), fewer.size());
  ExpectBoundExactly(fewer);
}

TEST_F(RmsClientApiTest, UnbindResetsEveryFunction) {
  EXPECT_EQ(BindKnowing(AllNames()), AllCalls().size());
  ExpectBoundExactly(AllNames());

  UnbindRmsClientApi();
  ExpectBoundExactly({});

  BindKnowing(AllNames());
  // Binding with no resolver is valid: it binds nothing and clears what the line above had bound,
  // just as UnbindRmsClientApi does.
  EXPECT_EQ(BindRmsClientApi(nullptr), 0u);
  ExpectBoundExactly({});
}

}  // namespace
