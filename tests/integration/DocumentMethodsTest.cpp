// The document, count and revocation methods: requests built from a
// document's record, sent through the real transport, answered by the real
// service from its state.
#include <gtest/gtest.h>

#include <string>

#include "RoundTripFixture.h"
#include "extpolicy/RightsExtension.h"
#include "extpolicy/ServiceClient.h"

namespace itest {
namespace {

// Runs the client's document, count and revocation calls against the live service and checks both
// the returned values and what the user is shown. Each helper fills a RightsExtension with just
// the fields its request needs, has RequestText render it, and hands the text to the matching Call
// function at url_. The state under test lives in the service: Admin or Save writes it and later
// calls read it back, so the order of steps inside a test matters. Where a call should fail,
// AnswerNextBox comes before it and ExpectOneBox after it; an empty Boxes() shows that the other
// calls stayed silent.
constexpr char16_t kDocument[] = u"{6F1C2A10-DOC-0001}";
constexpr char kDocumentId[] = "{6F1C2A10-DOC-0001}";

class DocumentMethodsTest : public RoundTripTest {
 protected:
  // What the service keeps of a document, as its `show` command lists it.
  std::string Shown() { return AdminOutput({"show"}); }

  // The count a user has left; -99 when the call failed.
  int32_t OpensLeft(const WCHAR* user, const WCHAR* id = kDocument) {
    // The arguments are document, template, user and file name; a reader's request carries only
    // the document and the user.
    RightsExtension reader(id, nullptr, user, nullptr);
    // -99 stands for failure because -1 is a real answer: it means unlimited.
    int32_t count = -99;
    if (CallGetDocOpenTimes(RequestText(reader, RightsExtension::kGetDocOpenTimes).c_str(), url_.c_str(), nullptr,
                            &count) != 0)
      return -99;
    return count;
  }
  // Follows the same convention as OpensLeft: -1 is unlimited and -99 is a failed call.
  int32_t PrintsLeft(const WCHAR* user, const WCHAR* id = kDocument) {
    RightsExtension reader(id, nullptr, user, nullptr);
    int32_t count = -99;
    if (CallGetDocPrintTimes(RequestText(reader, RightsExtension::kGetDocPrintTimes).c_str(), url_.c_str(), nullptr,
                             &count) != 0)
      return -99;
    return count;
  }
  // Passes the call's own result on: 0 when an open was taken, 1 when the service refused. It is
  // fixed to kDocument, so a test for another document must build its own record.
  int32_t DecreaseOpens(const WCHAR* user) {
    RightsExtension reader(kDocument, nullptr, user, nullptr);
    return CallDecreaseOpenTimes(RequestText(reader, RightsExtension::kDecreaseOpenTimes).c_str(), url_.c_str());
  }
  int32_t DecreasePrints(const WCHAR* user) {
    RightsExtension reader(kDocument, nullptr, user, nullptr);
    return CallDecreasePrintTimes(RequestText(reader, RightsExtension::kDecreasePrintTimes).c_str(), url_.c_str());
  }
  int32_t Save(const WCHAR* creator, int32_t opens, int32_t prints) {
    RightsExtension author(kDocument, u"Confidential", creator, u"Plan \u00e9t\u00e9.pdf");
    author.SetOpenTimes(opens);
    author.SetPrintTimes(prints);
    // SYSTEMTIME puts the day of the week between month and day, so this is Thursday (4), 7 March
    // 2024, 09:05:00. The service lists it without leading zeros, as "2024-3-7 9:5:0".
    const SYSTEMTIME built{2024, 3, 4, 7, 9, 5, 0, 0};
    return CallSaveDocInfo(RequestText(author, RightsExtension::kSaveDocInfo, url_.c_str(), &built).c_str(),
                           url_.c_str());
  }
};

TEST_F(DocumentMethodsTest, SaveDocInfoRegistersTheDocumentAsTheAuthorDescribedIt) {
  EXPECT_EQ(Save(u"alice@example.com", 3, 1), 0);
  EXPECT_TRUE(Boxes().empty());
  const std::string shown = Shown();
  EXPECT_NE(shown.find(std::string("[document]\nid = ") + kDocumentId +
                       "\ntemplate = Confidential\ncreator = alice@example.com\nfile = Plan \xc3\xa9t\xc3\xa9.pdf\n"
                       "created = 2024-3-7 9:5:0\nopen_times = 3\nprint_times = 1\nrevocation_flag = 0\n"),
            std::string::npos)
      << shown;
  // Every reader starts with the document's allowance.
  EXPECT_EQ(OpensLeft(u"bob@example.com"), 3);
  EXPECT_EQ(PrintsLeft(u"bob@example.com"), 1);
}

TEST_F(DocumentMethodsTest, RegisteringAgainIsForTheAuthorAloneAndStartsTheCountsAfresh) {
  ASSERT_EQ(Save(u"alice@example.com", 2, 2), 0);
  ASSERT_EQ(DecreaseOpens(u"bob@example.com"), 0);
  // Bob now has 2 - 1 = 1, a value that differs from the allowance, so any reset of his count
  // would show below.
  ASSERT_EQ(OpensLeft(u"bob@example.com"), 1);

  AnswerNextBox();
  // Had this been accepted, both counts would be unlimited; that Bob still has 1 afterwards proves
  // the refused request changed nothing.
  EXPECT_EQ(Save(u"mallory@example.com", -1, -1), 1);
  ExpectOneBox(std::u16string(u"The document ") + kDocument + u" is registered by another user.", kErrorIcon);
  EXPECT_EQ(OpensLeft(u"bob@example.com"), 1);

  EXPECT_EQ(Save(u"ALICE@example.com", 5, -1), 0);  // the author, whatever the letter case
  // The new allowance replaces Bob's count outright: 5, not 5 less the open he used before.
  EXPECT_EQ(OpensLeft(u"bob@example.com"), 5);
  EXPECT_EQ(PrintsLeft(u"bob@example.com"), -1);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(DocumentMethodsTest, DecreasesCountForOneUserUntilNoneAreLeft) {
  // Sets the document up through the service's command line, so this test does not depend on
  // SaveDocInfo.
  Admin({"document", "--id", kDocumentId, "--open", "2", "--print", "1", "--creator", "alice@example.com"});

  EXPECT_EQ(DecreaseOpens(u"bob@example.com"), 0);
  EXPECT_EQ(OpensLeft(u"bob@example.com"), 1);
  EXPECT_EQ(OpensLeft(u"BOB@Example.com"), 1);  // users are compared without letter case
  // Carol still has the full allowance of 2, since Bob's open was charged to him alone.
  EXPECT_EQ(OpensLeft(u"carol@example.com"), 2);
  EXPECT_EQ(DecreaseOpens(u"bob@example.com"), 0);
  EXPECT_EQ(OpensLeft(u"bob@example.com"), 0);
  EXPECT_TRUE(Boxes().empty());

  // None left: the service's own description reaches the user.
  AnswerNextBox();
  EXPECT_EQ(DecreaseOpens(u"bob@example.com"), 1);
  ExpectOneBox(std::u16string(u"No opens of the document ") + kDocument + u" are left for bob@example.com.",
               kErrorIcon);

  // Opens and prints are separate counts. Carol's one print goes from 1 to 0, while her 2 opens
  // and Bob's 1 print stay as they were.
  EXPECT_EQ(DecreasePrints(u"carol@example.com"), 0);
  EXPECT_EQ(PrintsLeft(u"carol@example.com"), 0);
  EXPECT_EQ(PrintsLeft(u"bob@example.com"), 1);
  EXPECT_EQ(OpensLeft(u"carol@example.com"), 2);
  AnswerNextBox();
  EXPECT_EQ(DecreasePrints(u"carol@example.com"), 1);
  ExpectOneBox(std::u16string(u"No prints of the document ") + kDocument + u" are left for carol@example.com.",
               kErrorIcon);
}

TEST_F(DocumentMethodsTest, UnlimitedCountsStayUnlimited) {
  Admin({"document", "--id", kDocumentId, "--open", "-1", "--print", "-1"});
  // If -1 were treated as an ordinary number, three decreases would leave -4; it must stay -1 and
  // never be refused as used up.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(DecreaseOpens(u"bob@example.com"), 0);
    EXPECT_EQ(DecreasePrints(u"bob@example.com"), 0);
  }
  EXPECT_EQ(OpensLeft(u"bob@example.com"), -1);
  EXPECT_EQ(PrintsLeft(u"bob@example.com"), -1);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(DocumentMethodsTest, CountsOfAnUnknownDocumentNameTheDocument) {
  // The document's file name stands in the text; the client has none for a
  // document the host has not given it.
  AnswerNextBox();
  // The failed call leaves no count to report, so the helper gives -99. ExpectOneBox then checks
  // that the inserted name is empty.
  EXPECT_EQ(OpensLeft(u"bob@example.com", u"{NOT-REGISTERED}"), -99);
  ExpectOneBox(NotInDatabaseText(u""), kErrorIcon);
  AnswerNextBox();
  EXPECT_EQ(PrintsLeft(u"bob@example.com", u"{NOT-REGISTERED}"), -99);
  ExpectOneBox(NotInDatabaseText(u""), kErrorIcon);
  // Decreasing names no document: the service's description is shown.
  AnswerNextBox();
  // Built by hand because DecreaseOpens always names kDocument.
  RightsExtension reader(u"{NOT-REGISTERED}", nullptr, u"bob@example.com", nullptr);
  EXPECT_EQ(CallDecreaseOpenTimes(RequestText(reader, RightsExtension::kDecreaseOpenTimes).c_str(), url_.c_str()), 1);
  ExpectOneBox(NotInDatabaseText(u"The document {NOT-REGISTERED} does not exist."), kErrorIcon);
}

TEST_F(DocumentMethodsTest, RevocationIntervalComesInMilliseconds) {
  // The interval belongs to the service as a whole, so an empty record is enough to build the
  // request.
  const RightsExtension none;
  const std::u16string request = RequestText(none, RightsExtension::kGetRevocationIntervalTime);
  int32_t interval = 0;
  EXPECT_EQ(CallGetRevocationIntervalTime(request.c_str(), url_.c_str(), &interval), 0);
  // 300 seconds, the value in force before the test sets one, arrives as 300 * 1000 milliseconds.
  EXPECT_EQ(interval, 300000);
  // The running service reads the changed state.
  Admin({"interval", "600"});
  // The same request text is sent again, so only the service's state can account for the new
  // answer: 600 * 1000 = 600000.
  EXPECT_EQ(CallGetRevocationIntervalTime(request.c_str(), url_.c_str(), &interval), 0);
  EXPECT_EQ(interval, 600000);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(DocumentMethodsTest, RevocationChecksFollowTheServicesRevocations) {
  Admin({"document", "--id", kDocumentId, "--open", "-1", "--print", "-1"});
  // Gives 0 or 1 as the service answered and -99 when the call failed, so "not revoked" cannot be
  // confused with "no answer".
  auto contentRevoked = [&](const WCHAR* id) {
    RightsExtension record(id, nullptr, nullptr, nullptr);
    int32_t revoked = -99;
    const int32_t failed = CallIsContentRevoked(RequestText(record, RightsExtension::kIsContentRevoked).c_str(),
                                                url_.c_str(), nullptr, &revoked, FALSE);
    return failed ? -99 : revoked;
  };
  // Only the user is filled in; a user's revocation is asked without naming a document.
  auto userRevoked = [&](const WCHAR* user) {
    RightsExtension record(nullptr, nullptr, user, nullptr);
    int32_t revoked = -99;
    const int32_t failed =
        CallIsUserRevoked(RequestText(record, RightsExtension::kIsUserRevoked).c_str(), url_.c_str(), &revoked, FALSE);
    return failed ? -99 : revoked;
  };

  EXPECT_EQ(contentRevoked(kDocument), 0);
  EXPECT_EQ(userRevoked(u"eve@example.com"), 0);

  Admin({"revoke", "--content", kDocumentId, "--user", "eve@example.com"});
  // An ID can be revoked without being registered, and the check must then answer 1 instead of
  // failing as it does for an ID that is neither.
  Admin({"revoke", "--content", "{NEVER-REGISTERED}"});
  EXPECT_EQ(contentRevoked(kDocument), 1);
  EXPECT_EQ(contentRevoked(u"{NEVER-REGISTERED}"), 1);
  EXPECT_EQ(userRevoked(u"eve@example.com"), 1);
  EXPECT_EQ(userRevoked(u"EVE@Example.COM"), 1);
  EXPECT_EQ(userRevoked(u"bob@example.com"), 0);
  EXPECT_TRUE(Boxes().empty());

  Admin({"unrevoke", "--content", kDocumentId});
  // Lifting the revocation brings back 0, an ordinary answer, because the document itself is still
  // registered.
  EXPECT_EQ(contentRevoked(kDocument), 0);

  // A content ID the service does not know at all.
  AnswerNextBox();
  EXPECT_EQ(contentRevoked(u"{UNKNOWN}"), -99);
  ExpectOneBox(NotInDatabaseText(u""), kErrorIcon);
}

}  // namespace
}  // namespace itest
